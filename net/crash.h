// What happens to an exception that escapes a spawned coroutine. co_spawn
// hands it to the completion handler, and asio::detached drops it: a
// connection would then end without a word in any log. Every co_spawn in the
// network code and in the relay passes a CrashReport instead, which names the
// coroutine and the exception on the program's own diagnostic output (the
// relay's log, the library's "tavrin:" lines). The exception ends that
// coroutine only; the others run on.
//
// Header-only and free of Asio: the relay uses it without linking the
// network library.
#ifndef TAVRIN_NET_CRASH_H_
#define TAVRIN_NET_CRASH_H_

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace tavrin::net {

// The text of an exception: what() for a standard exception, a fixed phrase
// for anything else. Empty for no exception.
inline std::string describe_exception(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The completion handler of a co_spawn: nothing when the coroutine returned,
// "<task> ended by an internal error: <what>" to the sink when it threw.
class CrashReport {
 public:
  using Sink = std::function<void(const std::string& line)>;

  CrashReport(std::string task, Sink sink) : task_(std::move(task)), sink_(std::move(sink)) {}

  void operator()(std::exception_ptr e) const {
    if (!e || !sink_) return;
    sink_(task_ + " ended by an internal error: " + describe_exception(e));
  }

 private:
  std::string task_;
  Sink sink_;
};

}  // namespace tavrin::net

#endif  // TAVRIN_NET_CRASH_H_
