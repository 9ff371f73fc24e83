// How a Board call fails, kept apart from the Board (and free of Asio) so
// that the Python shell can map failures onto exceptions cheaply.
#ifndef TAVRIN_NET_FAILURE_H_
#define TAVRIN_NET_FAILURE_H_

#include <string>
#include <vector>

namespace tavrin::net {

struct Failure {
  enum Kind {
    kRefused,  // the system's own error, reported to the caller as is
    kFault,    // an internal fault: poisoned state lock, runtime that cannot start
    // The thread's WaitInterrupt stopped a wait: nothing was changed, and the
    // interrupt's own report (a pending KeyboardInterrupt) is the error.
    kInterrupted,
  };
  Kind kind = kRefused;
  std::string message;
  // Context beside the fixed message (URL, the server's reply, a hint).
  std::vector<std::string> notes = {};
};

}  // namespace tavrin::net

#endif  // TAVRIN_NET_FAILURE_H_
