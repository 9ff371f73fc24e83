#include "net/http.h"

#include "net/dial.h"
#include "net/stream.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/text.h"

namespace tavrin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Result = std::expected<HttpResponse, std::string>;

namespace {

constexpr auto kTryAwait = asio::as_tuple(asio::use_awaitable);

// Longest time limit accepted from the environment (a day): far beyond any
// sane request, and clock arithmetic cannot overflow below it.
constexpr uint64_t kMaxLimitMs = 24ull * 3600 * 1000;

std::optional<uint64_t> parse_ms(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::optional<uint64_t> v = parse_unsigned(text);
  // A zero limit would fail every request, which no one asks for on purpose.
  if (!v || *v == 0) return std::nullopt;
  return std::min(*v, kMaxLimitMs);
}

// A header value may hold visible characters, blanks and tabs; a line break
// or other control character would split or corrupt the request.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

asio::awaitable<Result> exchange(AnyStream& stream, const Target& t, HttpRequest& req,
                                 const HttpLimits& limits, Clock::time_point deadline) {
  http::request<http::string_body> msg{
      req.method == HttpMethod::kPut ? http::verb::put : http::verb::get, t.path, 11};
  msg.set(http::field::host, t.authority);
  msg.set(http::field::user_agent, "tavrin-swarm");
  for (const auto& [name, value] : req.headers) msg.set(name, value);
  if (req.method == HttpMethod::kPut) msg.body() = std::move(req.body);
  msg.prepare_payload();

  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(stream, msg, kTryAwait);
  (void)wn;
  // A store that refuses an upload may answer and close before it has read
  // the whole body; its answer is still the one to report.
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> parser;
  error_code rec;
  // Interim answers (100 Continue, 102 Processing, 103 Early Hints) may come
  // before the final one, sent or not; each is read and passed over. A store
  // that only ever sends these runs into the request's time limit, which the
  // stream's expiry still carries. 101 is not skipped: it answers an upgrade,
  // which this client never asks for, and nothing HTTP follows it.
  for (;;) {
    parser.emplace();
    parser->body_limit(limits.max_body);
    auto [ec, rn] = co_await http::async_read(stream, buf, *parser, kTryAwait);
    (void)rn;
    rec = ec;
    if (rec) break;
    const unsigned status = parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) break;
  }
  if (rec) {
    if (wec) co_return std::unexpected(dial_failure("send request", wec, limits.total));
    if (rec == http::error::body_limit) {
      co_return std::unexpected("response body exceeds " + std::to_string(limits.max_body) +
                                " bytes");
    }
    co_return std::unexpected(dial_failure("read response", rec, limits.total));
  }
  auto& res = parser->get();
  HttpResponse out;
  out.status = res.result_int();
  out.reason = reason_phrase(out.status);
  out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<Result> send(HttpRequest req, HttpLimits limits) {
  auto target = parse_target(req.url, UrlFamily::kHttp);
  if (!target) co_return std::unexpected(target.error());
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_value(value)) co_return std::unexpected("invalid value for header " + name);
  }
  const auto start = Clock::now();
  const auto deadline = start + limits.total;
  const auto connect_deadline = std::min(start + limits.connect, deadline);
  const auto connect_limit = std::min(limits.connect, limits.total);

  auto tcp_stream = co_await connect_tcp(*target, connect_deadline, connect_limit);
  if (!tcp_stream) co_return std::unexpected(tcp_stream.error());

  if (!target->tls) {
    AnyStream plain(std::move(*tcp_stream));
    Result r = co_await exchange(plain, *target, req, limits, deadline);
    error_code ignored;
    plain.tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return r;
  }

  TlsStream tls(std::move(*tcp_stream), tls_context());
  auto shaken = co_await tls_handshake(tls, *target, connect_deadline, connect_limit);
  if (!shaken) co_return std::unexpected(shaken.error());
  // No close_notify exchange: the response is complete once parsed, and a
  // store that never answers the shutdown must not hold the caller.
  AnyStream secure(std::move(tls));
  co_return co_await exchange(secure, *target, req, limits, deadline);
}

}  // namespace

HttpLimits HttpLimits::from_env() {
  HttpLimits l;
  if (auto v = parse_ms(std::getenv("TAVRIN_HTTP_CONNECT_TIMEOUT_MS"))) {
    l.connect = std::chrono::milliseconds(*v);
  }
  if (auto v = parse_ms(std::getenv("TAVRIN_HTTP_TIMEOUT_MS"))) {
    l.total = std::chrono::milliseconds(*v);
  }
  return l;
}

std::string reason_phrase(unsigned status) {
  // Beast also names three codes that only nginx and some proxies use;
  // they are not registered HTTP statuses and have no standard phrase.
  if (status == 444 || status == 499 || status == 599) return "<unknown status code>";
  const std::string_view phrase = http::obsolete_reason(http::int_to_status(status));
  // Beast's placeholder for codes it does not know.
  if (phrase == "<unknown-status>") return "<unknown status code>";
  return std::string(phrase);
}

asio::awaitable<Result> http_send(HttpRequest req, HttpLimits limits) {
  try {
    co_return co_await send(std::move(req), limits);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("HTTP client failure: ") + e.what());
  }
}

}  // namespace tavrin::net
