/*
 * Turns a URL into a Target, then resolves its host, opens TCP and runs a client TLS handshake,
 * each step bounded by one steady-clock deadline the caller passes along. parse_target fills the
 * Target that resolve, connect_tcp and tls_handshake read; a numeric host skips both the resolver
 * and SNI. Every failure comes back as a string from dial_failure, which turns cancellations and
 * expiries into "timed out after N ms" using the caller's limit. tls_context is a single
 * process-wide client context built on first use.
 */
#include "net/dial.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <vector>

// Boost.URL's sources are compiled once, in core/url.cc.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/url/parse.hpp>

#include "core/text.h"

namespace tavrin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaited operations yield their error code in a tuple instead of throwing, so each step checks
// and reports its own failure.
constexpr auto kTryAwait = asio::as_tuple(asio::use_awaitable);

// Asio resolves names on a helper thread that it creates on the first
// resolve and that inherits the creating thread's name. Started from a
// worker it would pass for one more "tavrin-rt" worker, so the first resolve
// on each runtime happens under another name.
void name_resolver_thread(const asio::any_io_executor& ex) {
  // Shared by every caller; primed holds only the last context primed, so alternating between two
  // runtimes primes again on each switch.
  static std::mutex mu;
  static asio::execution_context* primed = nullptr;
  std::lock_guard lock(mu);
  auto* ctx = &asio::query(ex, asio::execution::context);
  if (primed == ctx) return;
  primed = ctx;
  // Linux thread names hold at most 15 characters plus the terminator, hence 16 bytes.
  char old[16] = {};
  pthread_getname_np(pthread_self(), old, sizeof old);
  pthread_setname_np(pthread_self(), "tavrin-dns");
  tcp::resolver warm(ex);
  // The result is ignored; the call exists only so Asio starts its helper thread while this thread
  // wears the other name.
  warm.async_resolve("127.0.0.1", "0",
                     tcp::resolver::numeric_host | tcp::resolver::numeric_service,
                     [](error_code, tcp::resolver::results_type) {});
  pthread_setname_np(pthread_self(), old);
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve(
    const Target& t, Clock::time_point deadline, std::chrono::milliseconds limit) {
  using Out = std::expected<std::vector<tcp::endpoint>, std::string>;
  error_code ec;
  // An IP literal is parsed directly into a single endpoint, without starting the resolver thread.
  if (t.numeric) {
    auto addr = asio::ip::make_address(t.host, ec);
    if (ec) co_return std::unexpected(dial_failure("bad address " + t.host, ec, limit));
    co_return Out{std::in_place, 1, tcp::endpoint(addr, t.port)};
  }
  auto ex = co_await asio::this_coro::executor;
  name_resolver_thread(ex);
  // getaddrinfo has no deadline of its own; a timer cancels the wait. The
  // handler shares ownership because it may run after this frame is gone.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  // At the deadline the handler cancels the resolver, which fails with operation_aborted;
  // dial_failure reports that as a timeout.
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([resolver](error_code e) {
    if (!e) resolver->cancel();
  });
  auto [rec, results] =
      co_await resolver->async_resolve(t.host, std::to_string(t.port), kTryAwait);
  // Cancelling the timer makes its handler run with an error, so it leaves the resolver alone.
  timer.cancel();
  if (rec) co_return std::unexpected(dial_failure("resolve " + t.host, rec, limit));
  Out out{std::in_place};
  // Every endpoint is kept in resolver order; connect_tcp tries them in turn.
  for (const auto& r : results) out->push_back(r.endpoint());
  co_return out;
}

}  // namespace

std::expected<Target, std::string> parse_target(std::string_view url, UrlFamily family) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  const auto plain =
      family == UrlFamily::kHttp ? boost::urls::scheme::http : boost::urls::scheme::ws;
  const auto secure =
      family == UrlFamily::kHttp ? boost::urls::scheme::https : boost::urls::scheme::wss;
  Target t;
  // With kHttp, "https" sets tls, "http" keeps it off, and "ws" or "wss" is rejected.
  if (u.scheme_id() == secure) {
    t.tls = true;
  } else if (u.scheme_id() != plain) {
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
      // Any other host type, such as a missing host or an IPvFuture literal, is refused.
      return std::unexpected(std::string("URL has no usable host"));
  }
  t.host = u.host_address();
  if (t.host.empty()) return std::unexpected(std::string("URL has no usable host"));
  t.port = t.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    const std::optional<uint16_t> port = parse_port(u.port());
    if (!port) return std::unexpected("invalid port in URL: " + std::string(u.port()));
    t.port = *port;
  }
  // Kept as encoded, e.g. "[::1]:8080", while host holds "::1".
  t.authority = u.encoded_host_and_port();
  t.path = u.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

ssl::context& tls_context() {
  // Built once, even under concurrent first calls, and never freed, so it outlives any stream.
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    error_code ec;
    c->set_default_verify_paths(ec);  // no roots found: every handshake fails verification
    c->set_verify_mode(ssl::verify_peer, ec);
    return c;
  }();
  return *ctx;
}

std::string dial_failure(std::string_view what, const error_code& ec,
                         std::chrono::milliseconds limit) {
  // A stream expiry and a resolver cancel both count as timeouts, e.g. "connect to h:443 timed out
  // after 5000 ms".
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    return std::string(what) + " timed out after " + std::to_string(limit.count()) + " ms";
  }
  return std::string(what) + ": " + ec.message();
}

asio::awaitable<std::expected<beast::tcp_stream, std::string>> connect_tcp(
    const Target& t, Clock::time_point deadline, std::chrono::milliseconds limit) {
  auto endpoints = co_await resolve(t, deadline, limit);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // The absolute deadline means time spent resolving is taken from the connect's share.
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(*endpoints, kTryAwait);
  (void)ep;
  if (cec) co_return std::unexpected(dial_failure("connect to " + t.authority, cec, limit));
  co_return std::move(stream);
}

asio::awaitable<std::expected<void, std::string>> tls_handshake(
    TlsStream& tls, const Target& t, Clock::time_point deadline,
    std::chrono::milliseconds limit) {
  // SNI is sent only for names; OpenSSL returns 0 when it cannot set one.
  if (!t.numeric &&
      !SSL_set_tlsext_host_name(tls.native_handle(), const_cast<char*>(t.host.c_str()))) {
    co_return std::unexpected("TLS: cannot set server name " + t.host);
  }
  error_code vec;
  // The certificate is checked against t.host, an IP literal included.
  tls.set_verify_callback(ssl::host_name_verification(t.host), vec);
  // The stream's expiry is set again so the handshake also ends by the deadline.
  beast::get_lowest_layer(tls).expires_at(deadline);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTryAwait);
  if (hec) co_return std::unexpected(dial_failure("TLS handshake with " + t.host, hec, limit));
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrin::net
