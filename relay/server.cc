#include "relay/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

#include "relay/cluster.h"
#include "relay/log.h"
#include "relay/stream.h"

namespace tavrin::relay {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Keeps the open-connections gauge right however a connection ends.
struct Open {
  explicit Open(Metrics& m) : metrics(m) { ++metrics.connections; }
  ~Open() { --metrics.connections; }
  Metrics& metrics;
};

// Gives an address's connection back to its share however the connection
// ends.
struct Released {
  Shares& shares;
  std::string client;
  ~Released() { shares.disconnect(client); }
};

asio::awaitable<void> handle(tcp::socket socket, Relay& relay, asio::ssl::context* tls) {
  Open open(relay.metrics);
  beast::error_code ec;
  Peer peer{++relay.next_conn, ""};
  const auto remote = socket.remote_endpoint(ec);
  peer.address = ec ? "unknown" : endpoint_text(remote);
  // One address may hold only its share of the connection limit, so that a
  // single client cannot take every place.
  const std::string client = address_client(peer.address);
  if (!relay.hub.shares().connect(client)) {
    relay.metrics.refuse(Refusal::kConnectionShare);
    log("refused connection from " + peer.address + ": its address holds " +
        std::to_string(relay.config.share.connections) + " connections already");
    co_return;
  }
  const Released released{relay.hub.shares(), client};
  // Frames are small and latency matters more than packet count.
  socket.set_option(tcp::no_delay(true), ec);

  TcpStream stream(std::move(socket));
  if (tls == nullptr) {
    co_await serve_http(AnyStream(std::move(stream)), relay, std::move(peer));
    co_return;
  }
  TlsStream secure(std::move(stream), *tls);
  beast::get_lowest_layer(secure).expires_after(relay.config.handshake_timeout);
  auto [hs] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hs) {
    log("conn " + std::to_string(peer.conn) + " from " + peer.address +
        ": TLS handshake failed: " + hs.message());
    co_return;
  }
  co_await serve_http(AnyStream(std::move(secure)), relay, std::move(peer));
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Relay& relay,
                                  asio::ssl::context* tls) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Typically out of file descriptors: back off instead of spinning, the
      // connections already open keep being served meanwhile.
      log("accept failed: " + ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    ++relay.metrics.accepted;
    if (relay.metrics.connections >= relay.config.max_connections) {
      relay.metrics.refuse(Refusal::kConnections);
      beast::error_code ignored;
      const auto remote = socket.remote_endpoint(ignored);
      log("refused connection from " + (ignored ? std::string("unknown") : endpoint_text(remote)) +
          ": connection limit " + std::to_string(relay.config.max_connections) + " reached");
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), handle(std::move(socket), relay, tls),
                   report_crash("connection"));
  }
}

// Removes the blobs nobody used for the retention period, a few times per
// period.
asio::awaitable<void> expire_blobs(Relay& relay) {
  const auto retention = relay.config.blob_retention;
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    wait.expires_after(std::clamp<std::chrono::seconds>(retention / 4, std::chrono::seconds(1),
                                                        std::chrono::hours(1)));
    if (auto [ec] = co_await wait.async_wait(kTuple); ec) co_return;
    if (const size_t removed = relay.quota->expire(retention); removed > 0) {
      log("blob store: removed " + counted(removed, "blob") + " unused for " +
          std::to_string(retention.count()) + " s");
    }
  }
}

std::optional<asio::ssl::context> make_tls(const Config& config) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  beast::error_code ec;
  ctx.use_certificate_chain_file(config.tls_cert, ec);
  if (ec) {
    log("cannot load TLS certificate \"" + config.tls_cert + "\": " + ec.message());
    return std::nullopt;
  }
  ctx.use_private_key_file(config.tls_key, asio::ssl::context::pem, ec);
  if (ec) {
    log("cannot load TLS key \"" + config.tls_key + "\": " + ec.message());
    return std::nullopt;
  }
  return ctx;
}

// The acceptor on --listen's address; nothing, after saying why, when the
// address is not one or cannot be listened on.
std::optional<tcp::acceptor> open_listener(asio::io_context& ioc, const Config& config) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(config.host, ec);
  if (ec) {
    log("--listen: \"" + config.host + "\" is not an IP address");
    return std::nullopt;
  }
  const tcp::endpoint want(address, config.port);
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(want.protocol(), ec); !ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(want, ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log("cannot listen on " + endpoint_text(want) + ": " + ec.message());
    return std::nullopt;
  }
  return acceptor;
}

// What the operator needs to know once the relay is up.
void log_start(const Relay& relay, const tcp::endpoint& bound) {
  if (relay.keys.open()) {
    log("open relay: no API keys configured, every hello and upload is accepted");
  } else {
    log(counted(relay.keys.size(), "API key") + " loaded");
  }
  log(relay.admin_token.empty() ? "admin API off (TAVRIN_RELAY_ADMIN_TOKEN not set)"
                                : "admin API on at /admin");
  log("blobs stored in " + relay.blobs.dir().string());
  const std::string where = endpoint_text(bound);
  const char* ws = relay.config.tls() ? "wss://" : "ws://";
  const char* web = relay.config.tls() ? "https://" : "http://";
  log("listening on " + where + " (" + ws + where + "/ws, blobs at " + web + where + "/blobs)");
}

}  // namespace

std::string describe_end(const beast::error_code& ec) {
  if (!ec || ec == beast::errc::connection_reset || ec == asio::error::eof ||
      ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
      ec == asio::ssl::error::stream_truncated) {
    return {};
  }
  return ec.message();
}

int serve(Relay& relay) {
  const Config& config = relay.config;
  // One thread: the hub, the metrics and every queue are touched without
  // locks, and forwarding is bound by system calls rather than by the CPU
  // work between them.
  asio::io_context ioc(1);

  std::optional<asio::ssl::context> tls;
  if (config.tls()) {
    tls = make_tls(config);
    if (!tls) return 1;
  }

  std::optional<tcp::acceptor> listening = open_listener(ioc, config);
  if (!listening) return 1;
  tcp::acceptor& acceptor = *listening;
  beast::error_code ec;
  const tcp::endpoint bound = acceptor.local_endpoint(ec);

  std::optional<Cluster> cluster;
  if (config.cluster) {
    cluster.emplace(ioc.get_executor(), relay.hub, relay.metrics,
                    Cluster::Options{config.redis, config.relay_id, config.cluster_expiry,
                                     config.max_rooms});
    relay.cluster = &*cluster;
    relay.hub.set_uplink(&*cluster);
    cluster->start();
  }

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& err, int signo) {
    if (err) return;
    log(std::string("received ") + (signo == SIGINT ? "SIGINT" : "SIGTERM") + ", shutting down");
    beast::error_code ignored;
    acceptor.close(ignored);
    // The other relays stop listing this one's members at once, rather
    // than when its records expire.
    if (cluster) {
      cluster->depart([&ioc] { ioc.stop(); });
    } else {
      ioc.stop();
    }
  });

  asio::co_spawn(ioc, accept_loop(acceptor, relay, tls ? &*tls : nullptr),
                 report_crash("accept loop"));
  if (relay.quota && relay.config.blob_retention.count() > 0) {
    asio::co_spawn(ioc, expire_blobs(relay), report_crash("blob expiry"));
  }

  log_start(relay, bound);

  ioc.run();
  // Sessions torn down with the event loop leave their rooms; the cluster
  // must not hear of it any more.
  relay.hub.set_uplink(nullptr);
  relay.cluster = nullptr;
  log("stopped");
  return 0;
}

}  // namespace tavrin::relay
