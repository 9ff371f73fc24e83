// Giving up a blocking wait early. A thread that waits in wait_on (see
// net/runtime.h) while a WaitInterrupt is alive on it wakes every
// kInterruptSlice and asks the check whether to go on; when the check says
// stop, the task is cancelled and abandoned, and the wait fails as
// interrupted. The Python shell installs one around every call that leaves
// the interpreter lock, so Ctrl-C reaches a call stuck on a silent server.
//
// Kept free of Asio so that the shell can include it cheaply.
#ifndef TAVRIN_NET_INTERRUPT_H_
#define TAVRIN_NET_INTERRUPT_H_

#include <chrono>
#include <functional>

namespace tavrin::net {

inline constexpr std::chrono::milliseconds kInterruptSlice{50};

class WaitInterrupt {
 public:
  // check runs on the waiting thread; true means stop.
  explicit WaitInterrupt(std::function<bool()> check);
  ~WaitInterrupt();
  WaitInterrupt(const WaitInterrupt&) = delete;
  WaitInterrupt& operator=(const WaitInterrupt&) = delete;

  // The innermost one alive on this thread, or nullptr.
  static WaitInterrupt* current();

  // Runs the check. Once it has said stop it keeps saying so without running
  // again: the caller is unwinding and the rest of its waits are moot.
  bool stop_requested();
  bool fired() const { return fired_; }

 private:
  std::function<bool()> check_;
  WaitInterrupt* outer_;
  bool fired_ = false;
};

}  // namespace tavrin::net

#endif  // TAVRIN_NET_INTERRUPT_H_
