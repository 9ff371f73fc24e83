#include "net/http.h"

#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

// Boost.URL is used header-only; its sources are compiled into this file.
#include <boost/url/src.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace tavrin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Result = std::expected<HttpResponse, std::string>;

namespace {

constexpr auto kTryAwait = asio::as_tuple(asio::use_awaitable);

// Longest time limit accepted from the environment (a day): far beyond any
// sane request, and clock arithmetic cannot overflow below it.
constexpr uint64_t kMaxLimitMs = 24ull * 3600 * 1000;

std::optional<uint64_t> parse_ms(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // A zero limit would fail every request, which no one asks for on purpose.
  if (v == 0) return std::nullopt;
  return std::min(v, kMaxLimitMs);
}

struct Target {
  bool tls = false;
  std::string host;      // decoded; an IPv6 address without brackets
  uint16_t port = 0;
  std::string authority;  // Host header: host[:port] as written
  std::string path;       // origin-form request target
  bool numeric = false;   // host is an IP address: no resolver, no SNI
};

std::expected<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return std::unexpected("unsupported URL scheme \"" + std::string(u.scheme()) + "\"");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.numeric = true;
      break;
    case boost::urls::host_type::name:
      break;
    default:
      return std::unexpected(std::string("URL has no usable host"));
  }
  t.host = u.host_address();
  if (t.host.empty()) return std::unexpected(std::string("URL has no usable host"));
  t.port = t.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    std::string_view p = u.port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) {
      return std::unexpected("invalid port in URL: " + std::string(p));
    }
    t.port = static_cast<uint16_t>(v);
  }
  t.authority = u.encoded_host_and_port();
  t.path = u.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

// A header value may hold visible characters, blanks and tabs; a line break
// or other control character would split or corrupt the request.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

ssl::context& tls_context() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    error_code ec;
    c->set_default_verify_paths(ec);  // no roots found: every handshake fails verification
    c->set_verify_mode(ssl::verify_peer, ec);
    return c;
  }();
  return *ctx;
}

// Asio resolves names on a helper thread that it creates on the first
// resolve and that inherits the creating thread's name. Started from a
// worker it would pass for one more "tavrin-rt" worker, so the first resolve
// on each runtime happens under another name.
void name_resolver_thread(const asio::any_io_executor& ex) {
  static std::mutex mu;
  static asio::execution_context* primed = nullptr;
  std::lock_guard lock(mu);
  auto* ctx = &asio::query(ex, asio::execution::context);
  if (primed == ctx) return;
  primed = ctx;
  char old[16] = {};
  pthread_getname_np(pthread_self(), old, sizeof old);
  pthread_setname_np(pthread_self(), "tavrin-dns");
  tcp::resolver warm(ex);
  warm.async_resolve("127.0.0.1", "0",
                     tcp::resolver::numeric_host | tcp::resolver::numeric_service,
                     [](error_code, tcp::resolver::results_type) {});
  pthread_setname_np(pthread_self(), old);
}

std::string failure(std::string_view what, const error_code& ec,
                    std::chrono::milliseconds limit) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    return std::string(what) + " timed out after " + std::to_string(limit.count()) + " ms";
  }
  return std::string(what) + ": " + ec.message();
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve(
    const Target& t, Clock::time_point deadline, std::chrono::milliseconds limit) {
  using Out = std::expected<std::vector<tcp::endpoint>, std::string>;
  error_code ec;
  if (t.numeric) {
    auto addr = asio::ip::make_address(t.host, ec);
    if (ec) co_return std::unexpected(failure("bad address " + t.host, ec, limit));
    co_return Out{std::in_place, 1, tcp::endpoint(addr, t.port)};
  }
  auto ex = co_await asio::this_coro::executor;
  name_resolver_thread(ex);
  // getaddrinfo has no deadline of its own; a timer cancels the wait. The
  // handler shares ownership because it may run after this frame is gone.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([resolver](error_code e) {
    if (!e) resolver->cancel();
  });
  auto [rec, results] =
      co_await resolver->async_resolve(t.host, std::to_string(t.port), kTryAwait);
  timer.cancel();
  if (rec) co_return std::unexpected(failure("resolve " + t.host, rec, limit));
  Out out{std::in_place};
  for (const auto& r : results) out->push_back(r.endpoint());
  co_return out;
}

template <typename Stream>
asio::awaitable<Result> exchange(Stream& stream, const Target& t, HttpRequest& req,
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
    if (wec) co_return std::unexpected(failure("send request", wec, limits.total));
    if (rec == http::error::body_limit) {
      co_return std::unexpected("response body exceeds " + std::to_string(limits.max_body) +
                                " bytes");
    }
    co_return std::unexpected(failure("read response", rec, limits.total));
  }
  auto& res = parser->get();
  HttpResponse out;
  out.status = res.result_int();
  out.reason = reason_phrase(out.status);
  out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<Result> send(HttpRequest req, HttpLimits limits) {
  auto target = parse_target(req.url);
  if (!target) co_return std::unexpected(target.error());
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_value(value)) co_return std::unexpected("invalid value for header " + name);
  }
  const auto start = Clock::now();
  const auto deadline = start + limits.total;
  const auto connect_deadline = std::min(start + limits.connect, deadline);
  const auto connect_limit = std::min(limits.connect, limits.total);

  auto endpoints = co_await resolve(*target, connect_deadline, connect_limit);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_at(connect_deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(*endpoints, kTryAwait);
  (void)ep;
  if (cec) {
    co_return std::unexpected(failure(
        "connect to " + target->authority, cec, connect_limit));
  }

  if (!target->tls) {
    Result r = co_await exchange(tcp_stream, *target, req, limits, deadline);
    error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return r;
  }

  ssl::stream<beast::tcp_stream> tls(std::move(tcp_stream), tls_context());
  if (!target->numeric &&
      !SSL_set_tlsext_host_name(tls.native_handle(), const_cast<char*>(target->host.c_str()))) {
    co_return std::unexpected("TLS: cannot set server name " + target->host);
  }
  error_code vec;
  tls.set_verify_callback(ssl::host_name_verification(target->host), vec);
  beast::get_lowest_layer(tls).expires_at(connect_deadline);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTryAwait);
  if (hec) co_return std::unexpected(failure("TLS handshake with " + target->host, hec,
                                             connect_limit));
  // No close_notify exchange: the response is complete once parsed, and a
  // store that never answers the shutdown must not hold the caller.
  co_return co_await exchange(tls, *target, req, limits, deadline);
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
