// Shared by the translation units that speak HTTP and WebSocket: the
// connection's stream, plain or TLS as one type (net/stream.h), and the
// session entry points.
#ifndef TAVRIN_RELAY_STREAM_H_
#define TAVRIN_RELAY_STREAM_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <string>

#include "net/stream.h"
#include "relay/relay.h"

namespace tavrin::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using net::AnyStream;
using net::TcpStream;
using net::TlsStream;

// Who is on the other end, for log lines.
struct Peer {
  uint64_t conn = 0;
  std::string address;  // "host:port"
};

// Serves HTTP requests on a connection until it closes, handing it over to
// serve_member when a request upgrades to a WebSocket on /ws.
asio::awaitable<void> serve_http(AnyStream stream, Relay& relay, Peer peer);

// Runs one WebSocket member: handshake, hello, then forwarding until close.
asio::awaitable<void> serve_member(AnyStream stream, http::request<http::empty_body> upgrade,
                                   Relay& relay, Peer peer);

// "closing connection" log text for an error, or empty for the ordinary ends
// of a connection (end of stream, reset by peer, cancelled at shutdown).
std::string describe_end(const beast::error_code& ec);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_STREAM_H_
