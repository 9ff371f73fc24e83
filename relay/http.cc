// The HTTP side of a connection: blob store, health, metrics, admin API and
// the hand-over of WebSocket upgrades.
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/hash.h"
#include "relay/assets.h"
#include "relay/cluster.h"
#include "relay/log.h"
#include "relay/page.h"
#include "relay/route.h"
#include "relay/stream.h"

namespace tavrin::relay {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Requests other than blob uploads carry no body worth having.
constexpr uint64_t kMaxSmallBody = 64 * 1024;
// The whole header of a request: its request line, fields and blank line.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kChunkBytes = 64 * 1024;
// Longest an admin event stream may take to accept one event before it is
// closed (see events()).
constexpr std::chrono::milliseconds kEventWriteLimit{10'000};

using Parser = http::request_parser<http::buffer_body>;
using Reply = http::response<http::string_body>;

Reply reply(const Parser& parser, http::status status, std::string body,
            std::string_view type = "text/plain; charset=utf-8") {
  Reply res(status, parser.get().version());
  res.set(http::field::server, "tavrin-relay");
  res.set(http::field::content_type, type);
  res.keep_alive(parser.get().keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  // An answer to HEAD has the header that GET would get and no body: on a
  // kept-alive connection the client would read the body as the start of
  // the next answer.
  if (parser.get().method() == http::verb::head) res.body().clear();
  return res;
}

Reply json_reply(const Parser& parser, http::status status, const nlohmann::json& body) {
  return reply(parser, status, body.dump() + "\n", "application/json");
}

// What every admin answer carries, the page and its files included. The page
// runs only its own script and style files, talks only to this relay, and
// may not be framed, so data shown in it cannot run as code or be clicked
// through another site. The admin data is never cached: it changes, and an
// answer for one token must not be replayed to a later reader.
constexpr std::string_view kAdminPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

template <class Message>
void harden(Message& res) {
  res.set("Content-Security-Policy", kAdminPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
}

// Compares through digests so the time taken says nothing about how much of
// a guessed token matched.
bool bearer_ok(const Parser& parser, const std::string& token) {
  std::string_view header = parser.get()[http::field::authorization];
  // The scheme name is case-insensitive; one or more spaces follow it.
  constexpr std::string_view kScheme = "bearer";
  if (header.size() <= kScheme.size() || header[kScheme.size()] != ' ' ||
      !beast::iequals(header.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  header.remove_prefix(kScheme.size());
  while (header.starts_with(' ')) header.remove_prefix(1);
  const Digest got = sha256(header);
  const Digest want = sha256(token);
  return sodium_memcmp(got.data(), want.data(), got.size()) == 0;
}

void close_now(AnyStream& s) {
  if (s.tls() == nullptr) {
    beast::error_code ec;
    s.tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
  s.tcp().close();
}

asio::awaitable<void> finish(AnyStream& s) {
  if (TlsStream* tls = s.tls()) {
    s.tcp().expires_after(std::chrono::seconds(2));
    co_await tls->async_shutdown(kTuple);
  } else {
    beast::error_code ec;
    s.tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
}

// After refusing a request whose body was not read, the client is usually
// still sending it. Closing at once would reset the connection and could
// destroy the response before the client reads it, so the rest is read and
// thrown away, within a byte and a time budget.
template <class Stream>
asio::awaitable<void> linger(Stream& s, beast::flat_buffer& buffer, uint64_t max_bytes,
                             std::chrono::milliseconds budget) {
  auto& tcp = beast::get_lowest_layer(s);
  tcp.expires_after(budget);
  buffer.consume(buffer.size());
  uint64_t seen = 0;
  while (seen < max_bytes) {
    auto [ec, n] = co_await s.async_read_some(buffer.prepare(kChunkBytes), kTuple);
    if (ec) break;
    seen += n;
  }
  close_now(s);
}

// A parse error of the request itself, as opposed to the peer going away
// mid-request: the client gets a 400 before the connection ends.
bool malformed(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Beast parses a request line only once it can judge each part, and it
// judges the version only with eight bytes in hand: after "GET / 0\r\n\r\n"
// it asks for more, and once it has asked it looks only for a blank line
// after what it already holds. A header whose blank line has come and that
// still did not parse is malformed, not cut short: a client that sent it and
// then shut its side gets the 400 that a longer bad header would have had.
// So does a header that reached the limit without its blank line: depending
// on how the reads split it, the parser may have stopped looking at the
// limit and kept asking for more instead of refusing it. The parser takes
// whole field lines out of the buffer as it goes, so what it took (`used`)
// counts toward the limit with what is left.
bool ended_unparsed(const beast::flat_buffer& buffer, size_t used) {
  const auto data = buffer.data();
  const std::string_view rest(static_cast<const char*>(data.data()), data.size());
  return used + rest.size() >= kMaxHeaderBytes || rest.find("\r\n\r\n") != std::string_view::npos;
}

enum class BodyEnd { kDone, kTooLarge, kBroken, kMalformed, kSinkFailed };

// Reads the body through a fixed buffer, handing each chunk to `sink`.
// One read at a time, not "until the buffer is full": the idle timeout then
// ends only a client that went quiet, not one that sends slowly, and a body
// that runs past the limit is refused as soon as it does.
template <class Stream, class Sink>
asio::awaitable<BodyEnd> read_body(Stream& s, beast::flat_buffer& buffer, Parser& parser,
                                   uint64_t max_bytes, std::chrono::milliseconds idle, Sink sink) {
  auto chunk = std::make_unique<char[]>(kChunkBytes);
  uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.get();
    parser.get().body().size = kChunkBytes;
    beast::get_lowest_layer(s).expires_after(idle);
    auto [ec, n] = co_await http::async_read_some(s, buffer, parser, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    // A chunk size that overflows or a broken chunk framing is the client's
    // error and is answered; a connection that ended is not.
    if (ec) co_return malformed(ec) ? BodyEnd::kMalformed : BodyEnd::kBroken;
    const size_t got = kChunkBytes - parser.get().body().size;
    total += got;
    if (total > max_bytes) co_return BodyEnd::kTooLarge;
    if (got > 0 && !sink(std::string_view(chunk.get(), got))) co_return BodyEnd::kSinkFailed;
  }
  co_return BodyEnd::kDone;
}

// A connection's request loop state, passed to the handlers.
template <class Stream>
struct Conn {
  Stream& stream;
  beast::flat_buffer& buffer;
  Relay& relay;
  const Peer& peer;

  // Writes a response; false when the connection must end.
  asio::awaitable<bool> send(Reply res) {
    beast::get_lowest_layer(stream).expires_after(relay.config.idle_timeout);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec && res.keep_alive();
  }

  // Refuses before reading the body; the connection ends afterwards.
  asio::awaitable<bool> refuse(Reply res, const Parser& parser) {
    res.keep_alive(false);
    const bool sent = co_await send(std::move(res));
    (void)sent;
    if (!parser.is_done()) {
      co_await linger(stream, buffer, relay.config.max_blob_bytes, relay.config.handshake_timeout);
    }
    co_return false;
  }

  // Answers a request whose body cannot be parsed and ends the connection.
  // The send side is shut first so that the client sees the answer end; what
  // it still sends is then read and thrown away, as in refuse.
  asio::awaitable<bool> reject_malformed(const Parser& parser) {
    Reply res = reply(parser, http::status::bad_request, "malformed request\n");
    res.keep_alive(false);
    (void)co_await send(std::move(res));
    co_await finish(stream);
    co_await linger(stream, buffer, relay.config.max_blob_bytes, relay.config.handshake_timeout);
    co_return false;
  }
};

// Who an upload is charged to: as the hello's member would be, its key
// where keys are checked, else its address.
std::string upload_client(const Relay& relay, const Peer& peer, const Parser& parser) {
  return relay.keys.open() ? address_client(peer.address)
                           : key_client(parser.get()["X-Tavrin-Key"]);
}

Reply over_quota(Relay& relay, const Parser& parser, const std::string& client) {
  relay.metrics.refuse(Refusal::kUploadQuota);
  return reply(parser, http::status::insufficient_storage,
               "blob quota reached: this client keeps " +
                   std::to_string(relay.quota->used(client)) + " of its " +
                   std::to_string(relay.quota->limit()) + " bytes\n");
}

Reply too_large(Relay& relay, const Parser& parser) {
  relay.metrics.refuse(Refusal::kUploadSize);
  return reply(parser, http::status::payload_too_large,
               "blob larger than " + std::to_string(relay.config.max_blob_bytes) + " bytes\n");
}

// The refusal an upload gets before its body is read, if any: a key not
// accepted, a declared length over the client's quota, or over the size cap.
std::optional<Reply> refuse_upload(Relay& relay, const Parser& parser, const std::string& name,
                                   const std::string& client) {
  if (!relay.keys.accepts(parser.get()["X-Tavrin-Key"])) {
    relay.metrics.refuse(Refusal::kUploadKey);
    return reply(parser, http::status::forbidden, "API key not accepted\n");
  }
  // A blob already stored costs nothing more, whatever the quota.
  std::error_code missing;
  if (const auto declared = parser.content_length();
      relay.quota && declared && !relay.quota->allows(client, *declared) &&
      !std::filesystem::exists(relay.blobs.path(name), missing)) {
    return over_quota(relay, parser, client);
  }
  if (const auto declared = parser.content_length();
      declared && *declared > relay.config.max_blob_bytes) {
    return too_large(relay, parser);
  }
  return std::nullopt;
}

// Answers "Expect: 100-continue"; false when the connection failed.
template <class Stream>
asio::awaitable<bool> continue_if_asked(Conn<Stream>& c, const Parser& parser) {
  const auto& req = parser.get();
  if (!beast::iequals(req[http::field::expect], "100-continue")) co_return true;
  http::response<http::empty_body> go(http::status::continue_, req.version());
  beast::get_lowest_layer(c.stream).expires_after(c.relay.config.idle_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, go, kTuple);
  co_return !ec;
}

// Reads the body into `upload`. Nothing when it arrived whole; otherwise
// what put_blob returns, after the answer the failure calls for.
template <class Stream>
asio::awaitable<std::optional<bool>> receive_body(Conn<Stream>& c, Parser& parser,
                                                  Upload& upload) {
  Relay& relay = c.relay;
  std::string failure;
  const BodyEnd end = co_await read_body(
      c.stream, c.buffer, parser, relay.config.max_blob_bytes, relay.config.idle_timeout,
      [&](std::string_view chunk) {
        auto ok = upload.write(chunk);
        if (!ok) failure = ok.error();
        return ok.has_value();
      });
  switch (end) {
    case BodyEnd::kDone: co_return std::nullopt;
    case BodyEnd::kBroken: co_return false;  // the upload removes its temporary file
    case BodyEnd::kMalformed: co_return co_await c.reject_malformed(parser);
    case BodyEnd::kTooLarge: co_return co_await c.refuse(too_large(relay, parser), parser);
    case BodyEnd::kSinkFailed:
      log("blob store: " + failure);
      co_return co_await c.refuse(
          reply(parser, http::status::internal_server_error, "blob store write failed\n"), parser);
  }
  co_return false;
}

// Files a received body under its name, charges the client for a new blob
// and says what happened.
Reply store_upload(Relay& relay, const Parser& parser, Upload& upload, const std::string& name,
                   const std::string& client) {
  const uint64_t size = upload.size();
  const auto outcome = upload.finish(name);
  if (!outcome) {
    log("blob store: " + outcome.error());
    return reply(parser, http::status::internal_server_error, "blob store write failed\n");
  }
  if (*outcome == Upload::Outcome::kMismatch) {
    return reply(parser, http::status::bad_request, "body does not hash to the blob name\n");
  }
  if (relay.quota && *outcome == Upload::Outcome::kCreated) {
    // A body sent without a length is only known to be over the quota now.
    if (!relay.quota->allows(client, size)) {
      std::error_code ignored;
      std::filesystem::remove(relay.blobs.path(name), ignored);
      return over_quota(relay, parser, client);
    }
    if (auto charged = relay.quota->charge(client, name, size); !charged) {
      log("blob store: " + charged.error());
    }
  } else if (relay.quota) {
    relay.quota->touch(name);
  }
  ++relay.metrics.blob_puts;
  relay.metrics.blob_put_bytes += size;
  const bool created = *outcome == Upload::Outcome::kCreated;
  nlohmann::json body;
  body["name"] = name;
  body["size"] = size;
  body["created"] = created;
  return json_reply(parser, created ? http::status::created : http::status::ok, body);
}

template <class Stream>
asio::awaitable<bool> put_blob(Conn<Stream>& c, Parser& parser, const std::string& name) {
  Relay& relay = c.relay;
  const std::string client = upload_client(relay, c.peer, parser);
  if (std::optional<Reply> refused = refuse_upload(relay, parser, name, client)) {
    co_return co_await c.refuse(std::move(*refused), parser);
  }
  auto upload = relay.blobs.begin();
  if (!upload) {
    log("blob store: " + upload.error());
    co_return co_await c.refuse(reply(parser, http::status::internal_server_error,
                                      "blob store unavailable\n"),
                                parser);
  }
  if (!co_await continue_if_asked(c, parser)) co_return false;
  if (const std::optional<bool> ended = co_await receive_body(c, parser, *upload)) co_return *ended;
  co_return co_await c.send(store_upload(relay, parser, *upload, name, client));
}

template <class Stream>
asio::awaitable<bool> get_blob(Conn<Stream>& c, const Parser& parser, const std::string& name) {
  beast::error_code ec;
  http::file_body::value_type file;
  file.open(c.relay.blobs.path(name).c_str(), beast::file_mode::scan, ec);
  if (ec) co_return co_await c.send(reply(parser, http::status::not_found, "no such blob\n"));
  if (c.relay.quota) c.relay.quota->touch(name);

  http::response<http::file_body> res(std::piecewise_construct, std::make_tuple(std::move(file)),
                                      std::make_tuple(http::status::ok, parser.get().version()));
  res.set(http::field::server, "tavrin-relay");
  res.set(http::field::content_type, "application/octet-stream");
  res.keep_alive(parser.get().keep_alive());
  res.prepare_payload();
  ++c.relay.metrics.blob_gets;
  c.relay.metrics.blob_get_bytes += res.body().size();
  // Written piece by piece so that the idle timeout applies to each piece,
  // not to the whole of a large body on a slow link.
  http::response_serializer<http::file_body> sr(res);
  while (!sr.is_done()) {
    beast::get_lowest_layer(c.stream).expires_after(c.relay.config.idle_timeout);
    auto [wec, n] = co_await http::async_write_some(c.stream, sr, kTuple);
    if (wec) co_return false;
  }
  co_return res.keep_alive();
}

template <class Stream>
asio::awaitable<bool> send_admin(Conn<Stream>& c, Reply res) {
  harden(res);
  co_return co_await c.send(std::move(res));
}

// The rooms of this relay, or of the whole cluster when it is in one.
asio::awaitable<std::expected<nlohmann::json, std::string>> listing(Relay& relay) {
  nlohmann::json rooms;
  if (relay.cluster == nullptr) {
    rooms = relay.hub.to_json();
  } else {
    // A listing of this relay alone would pass for the cluster's: without
    // Redis there is none to give.
    auto all = co_await relay.cluster->rooms_json();
    if (!all) co_return std::unexpected("cluster view unavailable: " + all.error());
    rooms = std::move(*all);
  }
  relay.vacancies.apply(rooms, Vacancies::Clock::now());
  co_return rooms;
}

// Node numbers and escalation ids use all 64 bits, and a JavaScript number
// holds 53: for the page every integer travels as its decimal text, so an id
// the page sends back in a ground request is the id it was shown.
void integers_as_text(nlohmann::json& j) {
  if (j.is_number_integer()) {
    j = j.dump();
  } else if (j.is_structured()) {
    for (auto& v : j) integers_as_text(v);
  }
}

// Holds an event stream's place among the open ones for as long as it lasts.
struct Streaming {
  Streaming(Relay& r, std::function<void()> close) : relay(r), id(++r.next_event_stream) {
    relay.event_streams.emplace(id, std::move(close));
  }
  ~Streaming() { relay.event_streams.erase(id); }
  Relay& relay;
  uint64_t id;
};

// The page's live view: a text/event-stream whose events each carry the
// first page of the listing (as GET /admin/rooms without a limit) and the
// metrics. A new event goes out when either changed, otherwise a comment
// line, so a page that went away is noticed within a period. The stream
// ends when the connection does, and also when one event has not been
// taken within kEventWriteLimit: a reader that stops reading holds one
// event and its socket buffers, never a queue. At most
// config.max_event_streams streams are open at once: a new one closes the
// oldest, so a page opened anew always gets its view, and streams left
// open by readers that went away cannot add up.
template <class Stream>
asio::awaitable<bool> events(Conn<Stream>& c, const Parser& parser) {
  Relay& relay = c.relay;
  if (parser.get().version() < 11) {
    co_return co_await send_admin(
        c, reply(parser, http::status::http_version_not_supported, "use HTTP/1.1\n"));
  }
  while (relay.event_streams.size() >= relay.config.max_event_streams) {
    const auto oldest = relay.event_streams.begin();
    const std::function<void()> close = std::move(oldest->second);
    relay.event_streams.erase(oldest);
    close();
  }
  const Streaming streaming(relay, [&c] { close_now(c.stream); });
  http::response<http::empty_body> res(http::status::ok, parser.get().version());
  res.set(http::field::server, "tavrin-relay");
  res.set(http::field::content_type, "text/event-stream");
  harden(res);
  res.keep_alive(false);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr(res);
  beast::get_lowest_layer(c.stream).expires_after(relay.config.idle_timeout);
  if (auto [ec, n] = co_await http::async_write_header(c.stream, sr, kTuple); ec) co_return false;

  asio::steady_timer timer(c.stream.get_executor());
  // Only the digest of the last event is kept: a listing can be large.
  std::optional<Digest> last;
  for (;;) {
    auto rooms = co_await listing(relay);
    std::string event;
    if (rooms) {
      nlohmann::json state = std::move(*rooms);
      cut_page(state, Page{});
      integers_as_text(state);
      state["metrics"] = relay.metrics.render();
      state["cluster"] = relay.cluster != nullptr;
      const std::string text = state.dump();
      const Digest digest = sha256(text);
      event = digest == last ? ":\n\n" : "data: " + text + "\n\n";
      last = digest;
    } else {
      event = "event: failure\ndata: " + nlohmann::json(rooms.error()).dump() + "\n\n";
      last.reset();
    }
    beast::get_lowest_layer(c.stream).expires_after(
        std::min<std::chrono::milliseconds>(relay.config.idle_timeout, kEventWriteLimit));
    auto [ec, n] =
        co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(event)), kTuple);
    if (ec) co_return false;
    timer.expires_after(relay.config.event_period);
    co_await timer.async_wait(kTuple);
  }
}

// The page's own files need no token: they hold no data, and a browser
// cannot send one when it navigates. Everything they fetch does.
template <class Stream>
asio::awaitable<bool> admin_page(Conn<Stream>& c, const Parser& parser, const Route& r) {
  const auto method = parser.get().method();
  if (method != http::verb::get && method != http::verb::head) {
    co_return co_await send_admin(c, reply(parser, http::status::method_not_allowed, "use GET\n"));
  }
  const Asset* asset = find_asset(r.blob);
  if (asset == nullptr) {
    co_return co_await send_admin(c, reply(parser, http::status::not_found, "not found\n"));
  }
  co_return co_await send_admin(
      c, reply(parser, http::status::ok, std::string(asset->body), asset->type));
}

template <class Stream>
asio::awaitable<bool> admin(Conn<Stream>& c, const Parser& parser, const Route& r) {
  Relay& relay = c.relay;
  const auto method = parser.get().method();
  if (relay.admin_token.empty()) {
    co_return co_await c.send(reply(parser, http::status::not_found, "not found\n"));
  }
  if (r.kind == Route::Kind::kAdminPage) co_return co_await admin_page(c, parser, r);
  if (r.kind == Route::Kind::kAdminBare) {
    // Relative, so that the page also works behind a proxy that serves the
    // relay under a path of its own.
    Reply res = reply(parser, http::status::moved_permanently, "see /admin/\n");
    res.set(http::field::location, "admin/");
    co_return co_await send_admin(c, std::move(res));
  }
  if (!bearer_ok(parser, relay.admin_token)) {
    Reply res = reply(parser, http::status::unauthorized, "admin token required\n");
    res.set(http::field::www_authenticate, "Bearer");
    co_return co_await send_admin(c, std::move(res));
  }
  if (r.kind == Route::Kind::kAdminRooms || r.kind == Route::Kind::kAdminEvents) {
    if (method != http::verb::get) {
      co_return co_await send_admin(
          c, reply(parser, http::status::method_not_allowed, "use GET\n"));
    }
    if (r.kind == Route::Kind::kAdminEvents) co_return co_await events(c, parser);
    auto rooms = co_await listing(relay);
    if (!rooms) {
      co_return co_await send_admin(
          c, reply(parser, http::status::service_unavailable, rooms.error() + "\n"));
    }
    cut_page(*rooms, r.page);
    co_return co_await send_admin(c, json_reply(parser, http::status::ok, *rooms));
  }
  if (r.kind == Route::Kind::kAdminBadPage) {
    co_return co_await send_admin(
        c, reply(parser, http::status::bad_request,
                 "limit is a number of rooms from 1 to " + std::to_string(kMaxPage) + "\n"));
  }
  if (r.kind == Route::Kind::kAdminBadId) {
    co_return co_await send_admin(c, reply(parser, http::status::bad_request,
                                           "an escalation id is a decimal number below 2^64\n"));
  }
  if (r.kind == Route::Kind::kAdminGround) {
    if (method != http::verb::post) {
      co_return co_await send_admin(
          c, reply(parser, http::status::method_not_allowed, "use POST\n"));
    }
    std::optional<size_t> reached;
    if (relay.cluster == nullptr) {
      reached = relay.hub.ground(r.room, r.escalation);
    } else {
      auto everywhere = co_await relay.cluster->ground(r.room, r.escalation);
      if (!everywhere) {
        co_return co_await send_admin(
            c, reply(parser, http::status::service_unavailable,
                     "cluster unavailable: " + everywhere.error() + "\n"));
      }
      reached = *everywhere;
    }
    if (!reached) {
      co_return co_await send_admin(c, reply(parser, http::status::not_found, "no such room\n"));
    }
    log("admin: ground request for escalation " + std::to_string(r.escalation) + " sent to " +
        counted(*reached, "member") + " of room " + json_quoted(r.room));
    nlohmann::json body;
    body["room"] = r.room;
    body["id"] = r.escalation;
    body["sent"] = *reached;
    co_return co_await send_admin(c, json_reply(parser, http::status::ok, body));
  }
  co_return co_await send_admin(c, reply(parser, http::status::not_found, "not found\n"));
}

// One request whose header has been read; false when the connection ends.
template <class Stream>
asio::awaitable<bool> dispatch(Conn<Stream>& c, Parser& parser) {
  const Route r = route(parser.get().target());
  const auto method = parser.get().method();

  if (r.kind == Route::Kind::kBlob && method == http::verb::put) {
    co_return co_await put_blob(c, parser, r.blob);
  }
  // No other request has a use for a body; a small one is read and ignored.
  if (parser.content_length().value_or(0) > kMaxSmallBody) {
    co_return co_await c.refuse(
        reply(parser, http::status::payload_too_large, "request body too large\n"), parser);
  }
  const BodyEnd end = co_await read_body(c.stream, c.buffer, parser, kMaxSmallBody,
                                         c.relay.config.idle_timeout,
                                         [](std::string_view) { return true; });
  if (end == BodyEnd::kBroken) co_return false;
  if (end == BodyEnd::kMalformed) co_return co_await c.reject_malformed(parser);
  if (end != BodyEnd::kDone) {
    co_return co_await c.refuse(
        reply(parser, http::status::payload_too_large, "request body too large\n"), parser);
  }

  const bool get = method == http::verb::get;
  switch (r.kind) {
    case Route::Kind::kHealth:
      co_return co_await c.send(reply(parser, http::status::ok, "ok\n"));
    case Route::Kind::kMetrics:
      co_return co_await c.send(reply(parser, http::status::ok, c.relay.metrics.render(),
                                      "text/plain; version=0.0.4; charset=utf-8"));
    case Route::Kind::kBlob:
      if (get) co_return co_await get_blob(c, parser, r.blob);
      co_return co_await c.send(
          reply(parser, http::status::method_not_allowed, "use GET or PUT\n"));
    case Route::Kind::kBadBlobName:
      co_return co_await c.send(reply(parser, http::status::bad_request,
                                      "a blob name is 64 lowercase hex digits\n"));
    case Route::Kind::kWebSocket: {
      Reply res = reply(parser, http::status::upgrade_required, "WebSocket endpoint\n");
      res.set(http::field::upgrade, "websocket");
      co_return co_await c.send(std::move(res));
    }
    case Route::Kind::kAdminRooms:
    case Route::Kind::kAdminGround:
    case Route::Kind::kAdminBadId:
    case Route::Kind::kAdminBadPage:
    case Route::Kind::kAdminEvents:
    case Route::Kind::kAdminPage:
    case Route::Kind::kAdminBare:
    case Route::Kind::kAdmin:
      co_return co_await admin(c, parser, r);
    case Route::Kind::kNotFound:
      break;
  }
  co_return co_await c.send(reply(parser, http::status::not_found, "not found\n"));
}

}  // namespace

asio::awaitable<void> serve_http(AnyStream stream, Relay& relay, Peer peer) {
  beast::flat_buffer buffer;
  Conn<AnyStream> c{stream, buffer, relay, peer};
  bool first = true;
  for (;;) {
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // each route enforces its own limit
    // The first request must come within the handshake time; later ones on
    // a kept-alive connection within the idle time.
    beast::get_lowest_layer(stream).expires_after(first ? relay.config.handshake_timeout
                                                        : relay.config.idle_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec == beast::error::timeout && first) {
      log("conn " + std::to_string(peer.conn) + " from " + peer.address +
          ": closed, no request within the handshake timeout");
    }
    // Beast holds to the header limit only what it has not yet taken out of
    // the buffer: field lines taken by an earlier read do not count, so a
    // header of up to twice the limit got through when the reads split it
    // just so. `n` is the whole header, held to the limit here.
    const bool too_long = !ec && n > kMaxHeaderBytes;
    if (ec || too_long) {
      // Garbage gets a plain 400 before the close; a peer that merely went
      // away or timed out gets nothing. The client may still be sending what
      // followed the bad header: closing with that unread would reset the
      // connection and fail the client's send before it reads the answer,
      // so the send side is shut and the rest drained, as for a bad body.
      if (too_long || malformed(ec) ||
          (ec != beast::error::timeout && ended_unparsed(buffer, n))) {
        Reply res(http::status::bad_request, 11);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.keep_alive(false);
        res.body() = "malformed request\n";
        res.prepare_payload();
        (void)co_await c.send(std::move(res));
        co_await finish(stream);
        co_await linger(stream, buffer, relay.config.max_blob_bytes,
                        relay.config.handshake_timeout);
      }
      co_return;
    }
    first = false;

    if (boost::beast::websocket::is_upgrade(parser.get())) {
      if (route(parser.get().target()).kind != Route::Kind::kWebSocket) {
        co_await c.refuse(reply(parser, http::status::not_found, "WebSocket path is /ws\n"),
                          parser);
        co_return;
      }
      http::request<http::empty_body> upgrade(std::move(parser.get().base()));
      co_await serve_member(std::move(stream), std::move(upgrade), relay, std::move(peer));
      co_return;
    }
    if (!co_await dispatch(c, parser)) break;
  }
  if (beast::get_lowest_layer(stream).socket().is_open()) {
    co_await finish(stream);
    close_now(stream);
  }
}

}  // namespace tavrin::relay
