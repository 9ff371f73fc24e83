// The network side of the relay: one port for WebSocket rooms, the blob
// store, health, metrics and the admin API.
#ifndef TAVRIN_RELAY_SERVER_H_
#define TAVRIN_RELAY_SERVER_H_

#include "relay/relay.h"

namespace tavrin::relay {

// Listens and serves until SIGINT or SIGTERM. Returns the process exit code:
// 0 after a signal, 1 when the relay could not start.
int serve(Relay& relay);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_SERVER_H_
