// The process runtime: one Boost.Asio io_context per process served by one
// worker thread per core (threads named "tavrin-rt"), created on first use and
// never shut down.
#ifndef TAVRIN_NET_RUNTIME_H_
#define TAVRIN_NET_RUNTIME_H_

#include <expected>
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
// exception escaping the task ends the task only.
std::expected<void, std::string> spawn(boost::asio::awaitable<void> task);

namespace detail {
std::expected<void, std::string> block_on_void(boost::asio::awaitable<void> task);
}  // namespace detail

// Runs a task on the runtime and blocks the calling thread until it is done.
// Fails with the runtime's start error, when called on a runtime thread
// (where waiting could starve the very workers the task needs), or with the
// text of an exception that escaped the task.
template <typename T>
std::expected<T, std::string> block_on(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto run = [](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> {
    o.emplace(co_await std::move(t));
  };
  auto done = detail::block_on_void(run(std::move(task), out));
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*out);
}

inline std::expected<void, std::string> block_on(boost::asio::awaitable<void> task) {
  return detail::block_on_void(std::move(task));
}

}  // namespace tavrin::net

#endif  // TAVRIN_NET_RUNTIME_H_
