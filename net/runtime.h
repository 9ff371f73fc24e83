// The process runtime: one Boost.Asio io_context per process served by one
// worker thread per core (threads named "tavrin-rt"), created on first use and
// never shut down.
#ifndef TAVRIN_NET_RUNTIME_H_
#define TAVRIN_NET_RUNTIME_H_

#include <expected>
#include <string>

#include <boost/asio/io_context.hpp>

namespace tavrin::net {

// The runtime, started on the first call. When it cannot start, the error
// text starts "tavrin: failed to start " and every later call fails the same
// way.
std::expected<boost::asio::io_context*, std::string> runtime();

// True when the runtime has been started in this process (for tests and for
// code that must not start it as a side effect).
bool runtime_started();

}  // namespace tavrin::net

#endif  // TAVRIN_NET_RUNTIME_H_
