// What one client may hold of the relay, so that no single client can use
// up the limits every client shares.
//
// A client is named by its address (the host of its connection) and, on a
// relay with an API key file, also by its API key; each name holds its own
// share and a member counts against all of its names. On an open relay a
// key costs nothing to make up, so only the address counts there. The
// shares are far above what an honest deployment needs (a room of a
// thousand members behind one key and one address fits), and small enough
// that one client filling all of its share leaves the shared limits to the
// others. Shares are counted per relay process, as the limits they protect
// are: in a cluster of N relays one client may hold N shares, one on each.
#ifndef TAVRIN_RELAY_SHARE_H_
#define TAVRIN_RELAY_SHARE_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/metrics.h"

namespace tavrin::relay {

struct ShareLimits {
  size_t connections = 1280;  // open connections from one address
  size_t rooms = 64;        // rooms in which the client holds a seat
  size_t members = 1280;    // seats it holds, all rooms together
  size_t notices = 16384;   // notice records it started that are still kept
};

// The names a member counts under: "address HOST" and, where keys are
// checked, "key " and the first 16 hex digits of the key's SHA-256.
using Clients = std::vector<std::string>;

// The name of the client at "host:port" or "[v6]:port".
std::string address_client(std::string_view address);
// The name of the client holding an API key.
std::string key_client(std::string_view api_key);

class Shares {
 public:
  explicit Shares(ShareLimits limits) : limits_(limits) {}

  // Why a seat in `room` is refused to these names (kRoomShare,
  // kMemberShare), or nothing.
  std::optional<Refusal> admit(const Clients& clients, std::string_view room) const;
  void seat(const Clients& clients, const std::string& room);
  void unseat(const Clients& clients, std::string_view room);

  // Connections, counted by address alone: the key is not known before the
  // hello. False when the address holds its whole share already.
  bool connect(const std::string& address_client);
  void disconnect(const std::string& address_client);

  // Whether these names may start another notice record.
  bool may_start(const Clients& clients) const;
  void started(const Clients& clients, size_t records);
  void released(const std::string& client, size_t records);

  // Names that hold anything; a name holding nothing is forgotten.
  size_t tracked() const { return held_.size(); }

 private:
  struct Held {
    size_t connections = 0;
    size_t seats = 0;
    std::map<std::string, size_t, std::less<>> rooms;  // seats per room
    size_t notices = 0;
  };
  void forget_if_empty(std::map<std::string, Held, std::less<>>::iterator it);

  ShareLimits limits_;
  std::map<std::string, Held, std::less<>> held_;
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_SHARE_H_
