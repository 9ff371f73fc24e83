// Reading one WebSocket message with a bound on the memory it may take,
// shared by the replica's relay client and the relay itself.
#ifndef TAVRIN_NET_MESSAGE_H_
#define TAVRIN_NET_MESSAGE_H_

#include <algorithm>
#include <cstddef>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tavrin::net {

// Longest WebSocket message anyone here reads: the relay's WebSocket layer
// closes a connection whose message runs past it (code 1009), and the relay
// client reads nothing longer whole.
inline constexpr size_t kMaxMessageBytes = size_t{16} << 20;

struct Incoming {
  boost::system::error_code ec;  // set when the connection ended instead
  bool text = false;
  bool oversized = false;  // longer than the cap: read to its end, nothing kept
  size_t size = 0;         // bytes the message had, kept or not
};

// Reads one message into out, keeping at most cap bytes of it, chunk bytes
// per read: a longer one is read to its end in pieces and reported as
// oversized, so memory per connection stays at the cap whatever a peer sends.
template <class Ws>
boost::asio::awaitable<Incoming> read_message(Ws& ws, std::string& out, size_t cap,
                                              size_t chunk) {
  Incoming in;
  out.clear();
  for (;;) {
    const size_t kept = out.size();
    const size_t room = in.oversized ? chunk : std::min(chunk, cap + 1 - kept);
    out.resize(kept + room);
    auto [ec, n] = co_await ws.async_read_some(boost::asio::buffer(out.data() + kept, room),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    out.resize(kept + n);
    if (ec) {
      in.ec = ec;
      co_return in;
    }
    in.size += n;
    if (in.oversized) {
      out.clear();
    } else if (out.size() > cap) {
      in.oversized = true;
      out.clear();
    }
    if (ws.is_message_done()) break;
  }
  in.text = ws.got_text();
  co_return in;
}

}  // namespace tavrin::net

#endif  // TAVRIN_NET_MESSAGE_H_
