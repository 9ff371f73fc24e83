// The relay's HTTP request handling, fed the input as everything a client
// sends on one connection (over a socket pair: no network). What comes back
// must be a sequence of whole HTTP responses, one per request at most and
// nothing after one that closes the connection. Every whole request is
// answered until the relay says it closes, and a request that is malformed
// anywhere gets a 4xx answer rather than a silently dropped connection: 400
// exactly when its header is malformed (a Content-Length that overflows, an
// oversized header) or when a body the relay reads is (a chunk size that
// overflows, a bad chunk).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "relay/relay.h"
#include "relay/route.h"
#include "relay/stream.h"
#include "tests/fuzz/support.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tavrin::fuzz::check;
using namespace tavrin::relay;

namespace {

// The relay's own header limit; the reference parser below must use the same.
constexpr size_t kHeaderLimit = 16 * 1024;
// The most body the relay reads of a request other than a blob upload.
constexpr uint64_t kMaxSmallBody = 64 * 1024;

Relay& relay() {
  static Relay* r = [] {
    const std::string& dir = tavrin::fuzz::scratch_dir();
    // A write to a connection the relay has closed must fail, not kill.
    std::signal(SIGPIPE, SIG_IGN);
    std::ofstream(dir + "/keys") << "fuzz-key\n";
    auto keys = Keys::load(dir + "/keys");
    check(keys.has_value(), "cannot load the key file");
    Config config;
    config.data_dir = dir + "/blobs";
    config.max_blob_bytes = 4096;  // small, so that the size refusals are reached
    config.handshake_timeout = std::chrono::seconds(5);
    config.idle_timeout = std::chrono::seconds(5);
    // The admin event stream never ends by itself: the client leaves once it
    // has its header, and the relay must notice at its next event.
    config.event_period = std::chrono::milliseconds(1);
    auto blobs = Blobs::open(config.data_dir);
    check(blobs.has_value(), "cannot open the blob directory");
    return new Relay(std::move(config), std::move(*keys), std::move(*blobs), "fuzz-token");
  }();
  return *r;
}

struct Answer {
  unsigned status;
  bool keep_alive;
  bool stream = false;  // the header of an event stream
};

// The admin event stream: a response that ends only when the client leaves.
bool is_event_stream(const http::response<http::string_body>& res) {
  return res.result() == http::status::ok && res[http::field::content_type] == "text/event-stream";
}

// The responses in the relay's output, up to a 101 (after which WebSocket
// frames follow) or the header of an event stream. Anything that is not a
// whole response is a fault, unless `partial` (the output so far), where
// the responses up to the first incomplete one are given. `head` says which
// requests, by number, are HEAD requests, whose answers have no body.
std::vector<Answer> parse_responses(std::string_view out, const std::vector<bool>& head,
                                    bool partial = false) {
  std::vector<Answer> answers;
  while (!out.empty()) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    // An interim answer never has a body, so skipping it here is harmless.
    p.skip(answers.size() < head.size() && head[answers.size()]);
    boost::beast::error_code ec;
    const size_t used = p.put(asio::buffer(out.data(), out.size()), ec);
    if (p.is_header_done() && is_event_stream(p.get())) {
      answers.push_back({200, false, true});
      break;
    }
    if (partial && (ec == http::error::need_more || (!ec && !p.is_done()))) break;
    check(!ec && p.is_done(), "the relay sent something that is not a whole HTTP response");
    out.remove_prefix(used);
    const unsigned status = p.get().result_int();
    // An interim 100 Continue is not the answer to a request.
    if (status >= 100 && status <= 199 && status != 101) continue;
    answers.push_back({status, p.get().keep_alive()});
    if (status == 101) break;
  }
  return answers;
}

struct Requests {
  size_t complete = 0;           // whole requests before the end or a fault
  bool malformed = false;        // request number `complete` is malformed
  bool upgrade = false;          // request number `complete - 1` asks for WebSocket
  std::vector<bool> keep_alive;  // per whole request
  // Whether each request whose header parsed is a HEAD request, whose answer
  // has no body. A malformed header gets a plain 400, body and all, whatever
  // its method.
  std::vector<bool> head;
  // The malformed request must get exactly 400: its header is bad, or its
  // body is, and the relay reads that body up to the fault (no blob upload,
  // no upgrade, no more than the small-body limit before it).
  bool wants_400 = false;
};

// Reads the client's bytes as the relay should: pipelined requests, bodies by
// Content-Length or chunks.
Requests parse_requests(std::string_view in) {
  Requests r;
  static char sink[4096];
  while (!in.empty()) {
    const std::string_view start = in;
    http::request_parser<http::buffer_body> p;
    p.eager(true);
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    boost::beast::error_code ec;
    uint64_t body = 0;
    while (!p.is_done()) {
      p.get().body().data = sink;
      p.get().body().size = sizeof sink;
      const size_t used = p.put(asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(used);
      body += sizeof sink - p.get().body().size;
      if (ec == http::error::need_buffer) {
        ec = {};
        continue;
      }
      if (ec) break;
      if (used == 0 && !p.is_done()) {
        ec = http::error::need_more;
        break;
      }
    }
    // Given the whole input at once, the parser holds only the field lines
    // after the request line to the limit; the relay holds the whole header,
    // however its reads split it.
    if (p.is_header_done() && start.find("\r\n\r\n") + 4 > kHeaderLimit) {
      r.malformed = true;
      r.wants_400 = true;
      return r;
    }
    if (p.is_header_done()) r.head.push_back(p.get().method() == http::verb::head);
    if (ec == http::error::need_more) return r;  // cut short: the client went away
    if (ec) {
      if (!p.is_header_done()) {
        // Given the whole input at once, the parser finds a bad header line
        // before the header's end. The relay reads a socket piece by piece,
        // and Beast then parses a header only once its blank line has come
        // or the header limit is reached; a malformed header that the
        // client never finished is, to the relay, a request cut short.
        const bool ended = start.substr(0, kHeaderLimit).find("\r\n\r\n") != std::string_view::npos;
        if (!ended && start.size() < kHeaderLimit) return r;
        r.malformed = true;
        r.wants_400 = true;
      } else {
        r.malformed = true;
        const auto& req = p.get();
        const bool upload =
            req.method() == http::verb::put && route(req.target()).kind == Route::Kind::kBlob;
        const bool small = p.content_length().value_or(0) <= kMaxSmallBody;
        r.wants_400 =
            !upload && small && !boost::beast::websocket::is_upgrade(req) && body <= kMaxSmallBody;
      }
      return r;
    }
    ++r.complete;
    r.keep_alive.push_back(p.get().keep_alive());
    if (boost::beast::websocket::is_upgrade(p.get())) {
      r.upgrade = true;
      return r;
    }
  }
  return r;
}

asio::awaitable<void> read_all(asio::local::stream_protocol::socket& sock, std::string& out,
                               const std::vector<bool>& head) {
  static constexpr std::string_view kStreamType = "text/event-stream";
  char buf[4096];
  // Whether the output holds the event stream's content type anywhere. Until
  // it does, no event stream can have begun, and the output is not parsed:
  // parsing all of it again on every read cost time quadratic in its length.
  bool maybe_stream = false;
  for (;;) {
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    const size_t before = out.size();
    out.append(buf, n);
    if (ec) co_return;
    if (!maybe_stream) {
      const size_t overlap = kStreamType.size() - 1;  // a match may straddle two reads
      maybe_stream = out.find(kStreamType, before > overlap ? before - overlap : 0) !=
                     std::string::npos;
      if (!maybe_stream) continue;
    }
    // An event stream has begun: leave, as a page does.
    const auto so_far = parse_responses(out, head, true);
    if (!so_far.empty() && so_far.back().stream) {
      boost::system::error_code ignored;
      sock.close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> client(asio::local::stream_protocol::socket& sock, std::string_view in,
                             std::string& out, const std::vector<bool>& head) {
  // Reads while writing: a pipelined input can make the relay answer more
  // than a socket buffer holds before the input has all been sent.
  asio::co_spawn(sock.get_executor(), read_all(sock, out, head), asio::detached);
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(in.data(), in.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  (void)ec;  // the relay may close before reading everything
  boost::system::error_code ignored;
  sock.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tavrin::fuzz::as_text(data, size);
  Relay& r = relay();
  asio::io_context ioc;
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  asio::ip::tcp::socket server_sock(ioc);
  server_sock.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client_sock(ioc);
  client_sock.assign(asio::local::stream_protocol(), fds[1]);

  std::exception_ptr escaped;
  AnyStream server(TcpStream(std::move(server_sock)));
  asio::co_spawn(ioc, serve_http(std::move(server), r, Peer{1, "fuzz"}),
                 [&](std::exception_ptr e) { escaped = e; });
  // Parsed first: the client must know which answers are to HEAD requests.
  const Requests reqs = parse_requests(in);
  std::string out;
  asio::co_spawn(ioc, client(client_sock, in, out, reqs.head), asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  check(ioc.stopped(), "the relay kept the connection after the client finished");
  check(!escaped, "an exception escaped the request handling");

  const std::vector<Answer> answers = parse_responses(out, reqs.head);
  const bool upgraded = !answers.empty() && answers.back().status == 101;
  // A request whose header is complete may be refused before its body has
  // all arrived, hence the one more.
  check(answers.size() <= reqs.complete + 1, "more answers than requests");
  for (size_t i = 0; i + 1 < answers.size(); ++i) {
    check(answers[i].keep_alive, "an answer after one that closes the connection");
  }
  // The relay ended the connection without saying so: that is only right
  // when nothing more was asked, or what was asked was cut short.
  if (!upgraded && (answers.empty() || answers.back().keep_alive)) {
    check(answers.size() >= reqs.complete, "a whole request got no answer");
  }
  if (reqs.malformed && !upgraded) {
    // Did the relay get as far as the malformed request? Only if it kept
    // the connection after answering every request before it.
    bool reached = answers.size() >= reqs.complete;
    for (size_t i = 0; i < reqs.complete && i < answers.size(); ++i) {
      reached = reached && answers[i].keep_alive && reqs.keep_alive[i];
    }
    if (reached) {
      check(answers.size() == reqs.complete + 1, "a malformed request got no answer");
      const unsigned status = answers.back().status;
      check(status >= 400 && status <= 499, "a malformed request got no 4xx answer");
      check(!reqs.wants_400 || status == 400, "a malformed request got no 400 answer");
    }
  }
  return 0;
}
