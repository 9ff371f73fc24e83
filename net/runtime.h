// The process runtime: one Boost.Asio io_context per process served by one
// worker thread per core (threads named "tavrin-rt"), created on first use and
// never shut down.
#ifndef TAVRIN_NET_RUNTIME_H_
#define TAVRIN_NET_RUNTIME_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrin::net {

// The runtime, started on the first call. When it cannot start, the error
// text starts "tavrin: failed to start " and every later call fails the same
// way.
std::expected<boost::asio::io_context*, std::string> runtime();

// True when the runtime has been started in this process (for tests and for
// code that must not start it as a side effect).
bool runtime_started();

// True on one of the runtime's worker threads.
bool on_runtime_thread();

// Starts a detached task on the runtime (starting the runtime if needed). An
// exception escaping the task ends the task only, with a "tavrin:" line
// (net/crash.h).
std::expected<void, std::string> spawn(boost::asio::awaitable<void> task);

// Why a blocking wait ended without a result.
struct WaitError {
  enum Kind {
    kFailed,       // runtime start error, wrong thread, or an exception from the task
    kInterrupted,  // the thread's WaitInterrupt (net/interrupt.h) asked to stop
  };
  Kind kind = kFailed;
  std::string message;
};

namespace detail {
std::expected<void, WaitError> wait_void(boost::asio::awaitable<void> task);
}  // namespace detail

// Runs a task on the runtime and blocks the calling thread until it is done.
// Fails with the runtime's start error, when called on a runtime thread
// (where waiting could starve the very workers the task needs), or with the
// text of an exception that escaped the task. Under a WaitInterrupt the wait
// can also end early: the task is then cancelled (its pending operations
// complete with operation_aborted) and left to finish on its own; what it
// produces afterwards goes nowhere.
template <typename T>
std::expected<T, WaitError> wait_on(boost::asio::awaitable<T> task) {
  // Shared with the task, which may outlive an interrupted wait.
  auto out = std::make_shared<std::optional<T>>();
  auto run = [](boost::asio::awaitable<T> t,
                std::shared_ptr<std::optional<T>> o) -> boost::asio::awaitable<void> {
    auto v = co_await std::move(t);
    o->emplace(std::move(v));
  };
  auto done = detail::wait_void(run(std::move(task), out));
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(**out);
}

inline std::expected<void, WaitError> wait_on(boost::asio::awaitable<void> task) {
  return detail::wait_void(std::move(task));
}

// wait_on with the failure as text.
template <typename T>
std::expected<T, std::string> block_on(boost::asio::awaitable<T> task) {
  auto r = wait_on(std::move(task));
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

inline std::expected<void, std::string> block_on(boost::asio::awaitable<void> task) {
  auto r = detail::wait_void(std::move(task));
  if (!r) return std::unexpected(std::move(r.error().message));
  return {};
}

}  // namespace tavrin::net

#endif  // TAVRIN_NET_RUNTIME_H_
