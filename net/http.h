// A small HTTP/1.1 client (http and https) for the blob store: one
// connection per request, with a connect and a total time limit.
#ifndef TAVRIN_NET_HTTP_H_
#define TAVRIN_NET_HTTP_H_

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavrin::net {

enum class HttpMethod { kGet, kPut };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  // The standard phrase of the status, not the server's wording.
  std::string reason;
  std::string body;

  bool ok() const { return status >= 200 && status <= 299; }
};

// Largest response body accepted unless the caller sets its own limit (a
// fetch of an offloaded value asks for exactly the blob it names).
inline constexpr size_t kMaxResponseBytes = (64u << 20) + (1u << 20);

struct HttpLimits {
  // Covers name resolution, TCP connect and the TLS handshake.
  std::chrono::milliseconds connect{10'000};
  // Covers the whole request, connect included.
  std::chrono::milliseconds total{120'000};
  size_t max_body = kMaxResponseBytes;

  // The defaults, overridden by TAVRIN_HTTP_CONNECT_TIMEOUT_MS and
  // TAVRIN_HTTP_TIMEOUT_MS (unsigned decimal milliseconds, optional leading
  // "+"; zero or anything unparsable keeps the default).
  static HttpLimits from_env();
};

// "Not Found" for 404 and so on; "<unknown status code>" for codes without
// a standard phrase.
std::string reason_phrase(unsigned status);

// Sends one request and reads the whole response. Never throws; a failed
// request (bad URL, resolve, connect, TLS, I/O, time limit, oversized body)
// yields the error's text. Any status is a response, 2xx or not.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> http_send(
    HttpRequest req, HttpLimits limits = HttpLimits::from_env());

}  // namespace tavrin::net

#endif  // TAVRIN_NET_HTTP_H_
