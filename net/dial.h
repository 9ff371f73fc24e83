// Reaching a server named by a URL: parsing the URL, resolving the host,
// opening TCP and, for secure schemes, a verified TLS session. Shared by the
// HTTP blob client and the relay's WebSocket client.
#ifndef TAVRIN_NET_DIAL_H_
#define TAVRIN_NET_DIAL_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/stream.h"

namespace tavrin::net {

using Clock = std::chrono::steady_clock;

enum class UrlFamily {
  kHttp,       // http, https
  kWebSocket,  // ws, wss
};

struct Target {
  bool tls = false;
  std::string host;       // decoded; an IPv6 address without brackets
  uint16_t port = 0;
  std::string authority;  // Host header: host[:port] as written
  std::string path;       // origin-form request target
  bool numeric = false;   // host is an IP address: no resolver, no SNI
};

std::expected<Target, std::string> parse_target(std::string_view url, UrlFamily family);

// The client TLS context: the system's root certificates (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), peer verification on.
boost::asio::ssl::context& tls_context();

// "what: error text", or "what timed out after N ms" for a time limit.
std::string dial_failure(std::string_view what, const boost::system::error_code& ec,
                         std::chrono::milliseconds limit);

// Resolves and connects, all within `deadline` (`limit` names it in errors).
boost::asio::awaitable<std::expected<boost::beast::tcp_stream, std::string>> connect_tcp(
    const Target& t, Clock::time_point deadline, std::chrono::milliseconds limit);

// Client TLS handshake with SNI and host-name verification, within `deadline`.
boost::asio::awaitable<std::expected<void, std::string>> tls_handshake(
    TlsStream& tls, const Target& t,
    Clock::time_point deadline, std::chrono::milliseconds limit);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_DIAL_H_
