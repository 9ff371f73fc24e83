// Shared by the translation units that speak HTTP and WebSocket: the two
// stream types a connection can have and the session entry points, each
// compiled once per stream type.
#ifndef TAVRIN_RELAY_STREAM_H_
#define TAVRIN_RELAY_STREAM_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <string>

#include "relay/relay.h"

namespace tavrin::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Who is on the other end, for log lines.
struct Peer {
  uint64_t conn = 0;
  std::string address;  // "host:port"
};

// Serves HTTP requests on a connection until it closes, handing it over to
// serve_member when a request upgrades to a WebSocket on /ws.
template <class Stream>
asio::awaitable<void> serve_http(Stream stream, Relay& relay, Peer peer);

// Runs one WebSocket member: handshake, hello, then forwarding until close.
template <class Stream>
asio::awaitable<void> serve_member(Stream stream, http::request<http::empty_body> upgrade,
                                   Relay& relay, Peer peer);

extern template asio::awaitable<void> serve_http(PlainStream, Relay&, Peer);
extern template asio::awaitable<void> serve_http(TlsStream, Relay&, Peer);
extern template asio::awaitable<void> serve_member(PlainStream, http::request<http::empty_body>,
                                                   Relay&, Peer);
extern template asio::awaitable<void> serve_member(TlsStream, http::request<http::empty_body>,
                                                   Relay&, Peer);

// "closing connection" log text for an error, or empty for the ordinary ends
// of a connection (end of stream, reset by peer, cancelled at shutdown).
std::string describe_end(const beast::error_code& ec);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_STREAM_H_
