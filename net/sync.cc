#include "net/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/hash.h"
#include "proto/wire.h"
#include "core/posix.h"
#include "core/proof.h"
#include "net/beat.h"
#include "net/crash.h"
#include "net/dial.h"
#include "net/member.h"
#include "net/message.h"
#include "net/runtime.h"
#include "net/stream.h"

namespace tavrin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kTryAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kFileScheme = "file://";

// Resolve, TCP, TLS and the WebSocket handshake together.
constexpr std::chrono::milliseconds kHandshakeLimit{10'000};
// With nothing received for this long the client pings; with nothing for as
// long again it gives the connection up (a relay that vanished without a
// FIN, or one that stopped reading so that sends block).
constexpr std::chrono::seconds kIdleLimit{30};
// Messages are read whole up to kMaxMessageBytes. The relay forwards at most
// 15240 bytes; longer messages (from some other relay) are read to their end
// in pieces of this size and ignored, so memory per connection stays bounded
// and the connection lives.
constexpr size_t kReadChunk = 64 * 1024;
// A beat period longer than a day is taken as a day: the schedule's clock
// arithmetic must not overflow.
constexpr uint64_t kLongestBeatMs = 24ull * 3600 * 1000;

constexpr uint64_t kFirstDelayMs = 500;
constexpr uint64_t kLongestDelayMs = 5000;

std::string blob_http_url(std::string_view base, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += name;
  return url;
}

bool is_file_url(std::string_view url) { return url.starts_with(kFileScheme); }

std::filesystem::path file_blob_path(std::string_view url, std::string_view name) {
  std::string path(url.substr(kFileScheme.size()));
  path += '/';
  path += name;
  return path;
}

// Readers of the directory (other replicas fetching) must never see half a
// frame, so the file is written under a private name and renamed into place.
bool write_file_blob(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows below
  return replace_file(path.string(), bytes, 0644);
}

std::optional<std::string> read_file_blob(const std::filesystem::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > limit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return out;
}

asio::awaitable<bool> offload(const std::string& frame, Link& link) {
  const std::string& url = *link.config.blob_url;
  const Pointer ptr = make_pointer(frame);
  if (is_file_url(url)) co_return write_file_blob(file_blob_path(url, ptr.name), frame);
  if (link.store_resting()) co_return false;
  HttpRequest req;
  req.method = HttpMethod::kPut;
  req.url = blob_http_url(url, ptr.name);
  req.headers.emplace_back("X-Tavrin-Key", link.config.api_key);
  req.body = frame;
  auto res = co_await http_send(std::move(req), sync_blob_limits());
  if (res) {
    link.store_answered();
  } else {
    link.store_failed();
  }
  co_return res && res->ok();
}

// The frame a pointer names, only when its bytes hash to that name: a store
// must not be able to substitute one frame for another.
asio::awaitable<std::optional<std::string>> fetch_pointer(const Digest& hash, Link& link) {
  const std::string& url = *link.config.blob_url;
  const std::string name = to_hex(hash);
  std::optional<std::string> body;
  if (is_file_url(url)) {
    body = read_file_blob(file_blob_path(url, name), kMaxResponseBytes);
  } else {
    if (link.store_resting()) co_return std::nullopt;
    HttpRequest req;
    req.method = HttpMethod::kGet;
    req.url = blob_http_url(url, name);
    auto res = co_await http_send(std::move(req), sync_blob_limits());
    if (res) {
      link.store_answered();
      if (res->ok()) body = std::move(res->body);
    } else {
      link.store_failed();
    }
  }
  if (!body || sha256(*body) != hash) co_return std::nullopt;
  co_return body;
}

}  // namespace

SyncSettings SyncSettings::from_env(const EnvLookup& env) {
  SyncSettings s;
  if (auto text = env("TAVRIN_SYNC_MS")) {
    if (auto v = parse_unsigned(*text); v && *v > 0) {
      s.beat = std::chrono::milliseconds(std::min(*v, kLongestBeatMs));
    }
  }
  if (auto text = env("TAVRIN_OFFLOAD_CROSSOVER")) {
    if (auto v = parse_unsigned(*text)) s.crossover = *v;
  }
  return s;
}

HttpLimits sync_blob_limits() {
  HttpLimits l = HttpLimits::from_env();
  l.connect = std::min(l.connect, kSyncBlobConnect);
  l.total = std::min(l.total, kSyncBlobTotal);
  return l;
}

void stderr_line(const std::string& line) {
  std::string out = line;
  out += '\n';
  // One write, so lines of several tasks never interleave.
  (void)write_all(STDERR_FILENO, out);
}

void Link::store_failed() {
  store_rest = std::clamp(2 * store_rest, kFirstStoreRest, kLongestStoreRest);
  store_rest_until = std::chrono::steady_clock::now() + store_rest;
}

Link::Link(const SyncConfig& c, SyncSettings s, Diagnostics d)
    : config(c), settings(s), diag(std::move(d)), fetched(kRememberedPointers),
      l1(c.l1 ? c.l1 : std::make_shared<BeliefSync>()),
      book(c.book ? c.book : std::make_shared<ExchangeBook>()) {
  if (c.seal) keys.emplace(c.seal->secret, c.seal->room);
}

std::optional<Outbox> compose(Link& link) {
  auto st = link.config.state->lock();
  if (!st) return std::nullopt;
  ++link.beats;
  Outbox out;
  gossip_beat(**st, *link.l1, link.beats == 1, out);
  for (std::string& f : compose_beat(**st, *link.book, link.beats)) out.push_back(std::move(f));
  if (link.config.announce && (link.beats == 1 || eighth_beat(link.beats))) {
    out.push_back(link.config.announce(**st));
  }
  link.epoch = key_epoch(**st);
  return out;
}

std::optional<Outbox> compose_push(Link& link) {
  auto st = link.config.state->lock();
  if (!st) return std::nullopt;
  Outbox out;
  push_own(**st, *link.l1, out);
  link.epoch = key_epoch(**st);
  return out;
}

namespace {

// The pieces that carry a message over the cap (sealed, in a sealed room);
// empty when they cannot be made.
std::vector<std::string> in_pieces(const std::string& message, Link& link) {
  // Receivers would not gather more.
  if (message.size() > PieceLimits{}.message_bytes) return {};
  std::vector<std::string> pieces = cut(message, proto::kMaxPayloadBytes - kPieceMargin);
  if (!link.keys) return pieces;
  for (std::string& p : pieces) {
    auto sealed = seal(p, link.keys->key(link.epoch), /*compress=*/false);
    if (!sealed) return {};
    p = std::move(*sealed);
  }
  return pieces;
}

}  // namespace

asio::awaitable<std::vector<std::string>> route_frame(std::string frame, Link& link) {
  using Out = std::vector<std::string>;
  if (frame.empty()) co_return Out{};
  Link::SealedCopy* copy = nullptr;
  if (link.keys && sealable(static_cast<uint8_t>(frame[0]))) {
    const Digest plain = sha256(frame);
    copy = &link.last_sealed[static_cast<uint8_t>(frame[0])];
    if (copy->sealed.empty() || copy->plain != plain || copy->epoch != link.epoch) {
      auto sealed = seal(frame, link.keys->key(link.epoch));
      if (!sealed) {
        link.last_sealed.erase(static_cast<uint8_t>(frame[0]));
        co_return Out{};  // no entropy: drop
      }
      *copy = Link::SealedCopy{plain, link.epoch, std::move(*sealed), false};
    }
    frame = copy->sealed;
  }
  const size_t size = frame.size();
  const auto kind_byte = static_cast<unsigned>(static_cast<uint8_t>(frame[0]));
  const bool can_offload =
      link.keys && kind_byte >= kind::kSealedBase && link.config.blob_url.has_value();
  bool offload_failed = false;
  if (can_offload && size > link.settings.crossover) {
    // The same bytes already stored from this connection need no upload.
    if (copy != nullptr && copy->uploaded) co_return Out{make_pointer(frame).message};
    if (co_await offload(frame, link)) {
      if (copy != nullptr) copy->uploaded = true;
      co_return Out{make_pointer(frame).message};
    }
    offload_failed = true;
  }
  if (size <= proto::kMaxPayloadBytes) co_return Out{std::move(frame)};
  // Over the cap with no store to hold it: the same bytes in pieces (the
  // sealed copy stays the same while the layer does, so its pieces carry
  // the same id and receivers that have it skip them).
  if (Out pieces = in_pieces(frame, link); !pieces.empty()) co_return pieces;
  if (offload_failed) {
    link.diag("tavrin: sync frame kind=" + std::to_string(kind_byte) + " (" +
              std::to_string(size) + "B) offload FAILED and is over the " +
              std::to_string(proto::kMaxPayloadBytes) +
              "B relay cap \xe2\x80\x94 retrying R2 next beat (set a reachable r2_url)");
    co_return Out{};
  }
  link.diag("tavrin: sync frame kind=" + std::to_string(kind_byte) + " is " +
            std::to_string(size) + "B, over the " + std::to_string(proto::kMaxPayloadBytes) +
            "B relay cap, and cannot offload (no r2_url / plaintext room) \xe2\x80\x94 this "
            "layer will NOT converge for lagging peers until you set an r2_url or shard the "
            "room");
  co_return Out{};
}

namespace {

// Opens and applies one message (received whole, fetched, or joined from
// pieces). A piece goes to the link's reassembler, and the message it
// completes comes back here once, as if it had arrived whole; pieces inside
// it, or inside a fetched blob, are not taken (no sender makes them).
Received take(std::string_view message, Link& link, bool whole_only,
              const std::optional<Digest>& pointer) {
  const bool sealed_room = link.keys.has_value();
  Classified c = classify(message, sealed_room);
  // A fetched pointer is not followed again: as a sealed kind 30 it opens
  // under no key. Nor is one joined from pieces (they never carry one).
  if (c.type == Classified::Type::kPointer) {
    if (whole_only) return Received::kDone;
    c.type = Classified::Type::kSealed;
  }
  std::optional<Opened> opened;
  if (c.type == Classified::Type::kSealed) {
    uint32_t epoch;
    {
      auto st = link.config.state->lock();
      if (!st) return Received::kPoisoned;
      epoch = key_epoch(**st);
    }
    // Decryption and inflating run without the lock: Python's calls on the
    // replica need not wait for them.
    opened = open(message, *link.keys, epoch);
    if (!opened) return Received::kDone;
  } else if (c.type != Classified::Type::kPlain || !accepted_plain(c.kind, sealed_room)) {
    return Received::kDone;
  }
  const uint8_t kind_byte = opened ? opened->kind : c.kind;
  const std::string_view body = opened ? std::string_view(opened->body) : c.body;
  if (kind_byte == kind::kPiece) {
    if (whole_only) return Received::kDone;
    auto joined = link.pieces.add(body);
    if (!joined) return Received::kDone;
    return take(*joined, link, /*whole_only=*/true, std::nullopt);
  }
  auto st = link.config.state->lock();
  if (!st) return Received::kPoisoned;
  if (kind_byte == kind::kMember) {
    accept_member(**st, body, link.config.room, std::chrono::system_clock::now());
  } else if (!apply_l1(**st, *link.l1, kind_byte, body)) {
    apply_frame(**st, *link.book, kind_byte, body);
  }
  if (pointer) link.fetched.remember(*pointer);
  return Received::kDone;
}

}  // namespace

asio::awaitable<Received> receive(std::string message, Link& link) {
  const bool sealed_room = link.keys.has_value();
  const Classified c = classify(message, sealed_room);
  if (c.type != Classified::Type::kPointer) {
    co_return take(message, link, /*whole_only=*/false, std::nullopt);
  }
  if (!link.config.blob_url) co_return Received::kDone;
  // Applied once already: the same name always holds the same bytes.
  if (link.fetched.contains(c.hash)) co_return Received::kDone;
  auto fetched = co_await fetch_pointer(c.hash, link);
  if (!fetched || fetched->size() < kShortestMessage) co_return Received::kDone;
  co_return take(*fetched, link, /*whole_only=*/true, c.hash);
}

namespace {

bool is_pointer_message(const std::string& msg, const Link& link) {
  return classify(msg, link.keys.has_value()).type == Classified::Type::kPointer;
}

enum class End { kClean, kFailed, kPoisoned, kRefused, kStopped };

struct Outcome {
  End end = End::kClean;
  std::string error;
};

Outcome failed(std::string text) { return {End::kFailed, std::move(text)}; }

// One connection's socket, shared by the loop and its reader: whichever
// finishes last frees it.
template <class Stream>
struct Conn {
  explicit Conn(Stream s) : ws(std::move(s)), wake_loop(ws.get_executor()),
                            wake_reader(ws.get_executor()) {}
  websocket::stream<Stream> ws;
  // The reader reads one message ahead and parks it here; the loop takes it.
  std::optional<std::string> message;
  std::optional<error_code> ended;  // why the reader stopped
  bool stopping = false;
  asio::steady_timer wake_loop;
  asio::steady_timer wake_reader;
};

bool clean_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream;
}

// The relay refuses a hello by closing with a reason: a policy error (bad
// hello, API key not accepted) or try-again-later (the room's refusal).
template <class Stream>
std::optional<Outcome> refusal(Conn<Stream>& c) {
  if (!c.ended || *c.ended != websocket::error::closed) return std::nullopt;
  const websocket::close_reason& r = c.ws.reason();
  std::string why(r.reason.begin(), r.reason.end());
  if (why.empty()) why = "no reason given";
  if (r.code == websocket::close_code::policy_error) {
    return Outcome{End::kRefused, "the relay refused the hello: " + why};
  }
  if (r.code == websocket::close_code::try_again_later) {
    return Outcome{End::kRefused, "the relay refused the room: " + why};
  }
  return std::nullopt;
}

// How long leaving waits for the relay to answer the close.
constexpr std::chrono::milliseconds kLeaveLimit{300};

// Wakes the serve loop from another thread (a stop request).
template <class Stream>
void install_waker(const std::shared_ptr<Conn<Stream>>& c, Link& link) {
  if (!link.config.control) return;
  std::weak_ptr<Conn<Stream>> weak = c;
  auto ex = c->wake_loop.get_executor();
  link.config.control->set_waker([weak, ex] {
    asio::post(ex, [weak] {
      if (auto conn = weak.lock()) conn->wake_loop.cancel();
    });
  });
}

bool stop_requested_of(const SyncConfig& config) {
  return config.control && config.control->stop_requested();
}

bool stop_requested(const Link& link) { return stop_requested_of(link.config); }

template <class Stream>
asio::awaitable<void> read_loop(std::shared_ptr<Conn<Stream>> c) {
  std::string msg;
  for (;;) {
    const Incoming in = co_await read_message(c->ws, msg, kMaxMessageBytes, kReadChunk);
    if (in.ec) {
      c->ended = in.ec;
      c->wake_loop.cancel();
      co_return;
    }
    if (c->stopping) co_return;
    // Text messages and oversized ones carry nothing for a replica.
    if (in.oversized || in.text) continue;
    c->message = std::move(msg);
    c->wake_loop.cancel();
    while (c->message && !c->stopping) {
      c->wake_reader.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake_reader.async_wait(kTryAwait);
    }
    if (c->stopping) co_return;
  }
}

template <class Stream>
void stop(Conn<Stream>& c) {
  c.stopping = true;
  c.wake_reader.cancel();
  error_code ignored;
  beast::get_lowest_layer(c.ws).socket().close(ignored);
}

// The notices of a beat that were not written: the one whose write failed
// and those after it. They are built again on a later beat.
void give_back_notices(Link& link, std::string failed, Outbox::iterator rest,
                       Outbox::iterator end) {
  std::vector<std::string> unsent;
  if (!failed.empty()) unsent.push_back(std::move(failed));
  for (; rest != end; ++rest) {
    if (is_notice(*rest)) unsent.push_back(std::move(*rest));
  }
  if (unsent.empty()) return;
  if (auto st = link.config.state->lock()) unsend_notices(**st, *link.book, unsent);
}

// Sends one beat's (or push's) frames in order; a failed send fails the
// connection and drops the rest (notices among them are given back to be
// sent again).
template <class Stream>
asio::awaitable<std::optional<Outcome>> send_out(Conn<Stream>& c, Link& link,
                                                 std::optional<Outbox> outbox) {
  if (!outbox) co_return Outcome{End::kPoisoned, {}};
  for (auto it = outbox->begin(); it != outbox->end(); ++it) {
    std::string notice = is_notice(*it) ? *it : std::string();
    const std::vector<std::string> messages = co_await route_frame(std::move(*it), link);
    for (const std::string& msg : messages) {
      auto [ec, n] = co_await c.ws.async_write(asio::buffer(msg), kTryAwait);
      (void)n;
      if (ec) {
        give_back_notices(link, std::move(notice), it + 1, outbox->end());
        co_return failed("send: " + ec.message());
      }
      if (link.config.control) link.config.control->count_sent();
    }
  }
  co_return std::nullopt;
}

template <class Stream>
asio::awaitable<std::optional<Outcome>> beat(Conn<Stream>& c, Link& link) {
  link.pieces.tick();
  co_return co_await send_out(c, link, compose(link));
}

// Sends what is pending, closes the connection with a normal close and
// waits a moment for the relay's answer, so that the room sees the member
// leave rather than vanish.
template <class Stream>
asio::awaitable<Outcome> leave(std::shared_ptr<Conn<Stream>> c, Link& link) {
  if (!c->ended) {
    if (auto out = co_await beat(*c, link); out && out->end == End::kPoisoned) {
      stop(*c);
      co_return std::move(*out);
    }
  }
  if (!c->ended) {
    asio::co_spawn(c->ws.get_executor(),
                   [](std::shared_ptr<Conn<Stream>> conn) -> asio::awaitable<void> {
                     co_await conn->ws.async_close(websocket::close_code::normal, kTryAwait);
                   }(c),
                   CrashReport("tavrin: sync close", link.diag));
    const auto until = Clock::now() + kLeaveLimit;
    while (!c->ended && Clock::now() < until) {
      c->wake_loop.expires_at(until);
      co_await c->wake_loop.async_wait(kTryAwait);
    }
  }
  stop(*c);
  co_return Outcome{End::kStopped, {}};
}

// A failed send right after the hello is most often the relay closing with
// its refusal: wait a moment for the reader to see the close, and report
// the refusal rather than the send.
template <class Stream>
asio::awaitable<Outcome> explain_failure(Conn<Stream>& c, Outcome out) {
  const auto until = Clock::now() + kLeaveLimit;
  while (!c.ended && Clock::now() < until) {
    c.wake_loop.expires_at(until);
    co_await c.wake_loop.async_wait(kTryAwait);
  }
  if (auto r = refusal(c)) co_return std::move(*r);
  // The relay closed the connection normally while the beat was going out
  // (the first beat always carries the member announcement): a clean
  // end, not a failed send.
  if (c.ended && clean_end(*c.ended)) co_return Outcome{};
  co_return out;
}

// Fetches and applies a pointer, then the newest one that came meanwhile,
// beside the serve loop: a slow store delays only what it holds.
asio::awaitable<void> side_fetch(Link& link, std::string msg) {
  bool more = true;
  while (more) {
    const Received r = co_await receive(std::move(msg), link);
    if (r == Received::kPoisoned) link.side_poisoned = true;
    more = link.next_pointer.has_value() && !link.side_poisoned && !link.side_stopping;
    if (more) {
      msg = std::move(*link.next_pointer);
      link.next_pointer.reset();
    }
  }
  link.next_pointer.reset();
  link.side_fetching = false;
}

void fetch_beside(const asio::any_io_executor& exec, Link& link, std::string msg) {
  if (link.side_fetching) {
    link.next_pointer = std::move(msg);
    return;
  }
  link.side_fetching = true;
  const CrashReport report("tavrin: sync fetch", link.diag);
  asio::co_spawn(exec, side_fetch(link, std::move(msg)), [&link, report](std::exception_ptr e) {
    report(e);
    // serve() waits for the fetch to end before the link goes.
    if (e) link.side_fetching = false;
  });
}

template <class Stream>
asio::awaitable<Outcome> serve_loop(std::shared_ptr<Conn<Stream>> c, Link& link);

// The link outlives the side fetch: the connection ends only once it has.
template <class Stream>
asio::awaitable<Outcome> serve(std::shared_ptr<Conn<Stream>> c, Link& link) {
  Outcome o = co_await serve_loop(c, link);
  link.side_stopping = true;
  asio::steady_timer wait(c->ws.get_executor());
  while (link.side_fetching) {
    wait.expires_after(std::chrono::milliseconds(20));
    co_await wait.async_wait(kTryAwait);
  }
  if (link.side_poisoned) o = Outcome{End::kPoisoned, {}};
  co_return o;
}

template <class Stream>
asio::awaitable<Outcome> serve_loop(std::shared_ptr<Conn<Stream>> c, Link& link) {
  c->ws.binary(true);
  // The stream's own message limit would fail the connection on a long
  // message; read_loop bounds what it keeps and skips the rest instead.
  c->ws.read_message_max(0);
  asio::co_spawn(c->ws.get_executor(), read_loop(c),
                 CrashReport("tavrin: sync reader", link.diag));
  install_waker(c, link);
  std::minstd_rand coin(std::random_device{}());
  const auto period = link.settings.beat;
  auto next_tick = Clock::now();  // the first tick fires at once
  for (;;) {
    // A stream that has ended is served before anything else: beating into
    // a closed connection would turn a clean end into a failure.
    if (c->ended && !c->message) {
      const error_code ec = *c->ended;
      stop(*c);
      if (auto r = refusal(*c)) co_return std::move(*r);
      if (clean_end(ec)) co_return Outcome{};
      co_return failed(ec.message());
    }
    if (stop_requested(link)) co_return co_await leave(c, link);
    if (link.config.control && link.config.control->take_nudge()) link.push_due = true;
    if (link.push_due && Clock::now() >= link.push_after) {
      link.push_due = false;
      link.push_after = Clock::now() + kPushGap;
      if (auto out = co_await send_out(*c, link, compose_push(link))) {
        if (out->end == End::kFailed) *out = co_await explain_failure(*c, std::move(*out));
        stop(*c);
        co_return std::move(*out);
      }
      continue;
    }
    const bool tick_due = Clock::now() >= next_tick;
    const bool message_ready = c->message.has_value();
    if (!tick_due && !message_ready) {
      c->wake_loop.expires_at(link.push_due ? std::min(next_tick, link.push_after) : next_tick);
      co_await c->wake_loop.async_wait(kTryAwait);
      continue;
    }
    // Both ready: a fair coin, so that neither a busy room nor a late
    // schedule can starve the other.
    const bool take_tick = tick_due && (!message_ready || (coin() & 1));
    if (take_tick) {
      // Late ticks come back to back until the schedule has caught up.
      next_tick += period;
      if (auto out = co_await beat(*c, link)) {
        if (out->end == End::kFailed) *out = co_await explain_failure(*c, std::move(*out));
        stop(*c);
        co_return std::move(*out);
      }
    } else {
      std::string msg = std::move(*c->message);
      c->message.reset();
      c->wake_reader.cancel();
      if (link.config.control) link.config.control->count_received();
      if (link.side_poisoned) {
        stop(*c);
        co_return Outcome{End::kPoisoned, {}};
      }
      if (link.config.blob_url && is_pointer_message(msg, link)) {
        fetch_beside(c->ws.get_executor(), link, std::move(msg));
        continue;
      }
      if (co_await receive(std::move(msg), link) == Received::kPoisoned) {
        stop(*c);
        co_return Outcome{End::kPoisoned, {}};
      }
    }
  }
}

// An HTTP answer in place of the upgrade: say what the server said, and
// what to change where the cause is plain.
std::string declined_upgrade(const websocket::response_type& res, const Target& t) {
  std::string body = res.body();
  if (body.size() > 200) body.resize(200);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  std::string out = "the relay at " + t.authority + " declined the WebSocket upgrade of " +
                    t.path + " with HTTP " + std::to_string(res.result_int());
  const std::string_view phrase = res.reason();
  if (!phrase.empty()) out += " " + std::string(phrase);
  if (!body.empty()) out += " (" + body + ")";
  if (res.result() == beast::http::status::not_found) {
    out += "; the relay serves /ws: is relay_url missing its /ws path?";
  } else if (res.result() == beast::http::status::forbidden ||
             res.result() == beast::http::status::unauthorized) {
    out += "; check api_key";
  }
  return out;
}

// `challenge` gets the relay's hello challenge, empty when it sends none.
template <class Stream>
asio::awaitable<std::optional<std::string>> handshake(websocket::stream<Stream>& ws,
                                                      const Target& t, std::string& challenge) {
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kHandshakeLimit;
  limits.idle_timeout = kIdleLimit;
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  // The standard client handshake and nothing more: no User-Agent, no
  // subprotocol, no extension offers.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.authority, t.path, kTryAwait);
  if (ec == websocket::error::upgrade_declined) co_return declined_upgrade(res, t);
  if (ec) co_return dial_failure("WebSocket handshake with " + t.authority, ec, kHandshakeLimit);
  challenge = std::string(res[kChallengeHeader]);
  co_return std::nullopt;
}

template <class Stream>
asio::awaitable<Outcome> announce_and_serve(std::shared_ptr<Conn<Stream>> c, const Target& t,
                                            Link& link) {
  std::string challenge;
  if (auto err = co_await handshake(c->ws, t, challenge)) {
    stop(*c);
    co_return failed(std::move(*err));
  }
  c->ws.text(true);
  const std::string hello = challenge.empty() || !link.config.prove ? link.config.hello
                                                                     : link.config.prove(challenge);
  auto [ec, n] = co_await c->ws.async_write(asio::buffer(hello), kTryAwait);
  (void)n;
  if (ec) {
    stop(*c);
    co_return failed("send hello: " + ec.message());
  }
  if (link.config.control) link.config.control->set_state(SyncState::kJoined);
  co_return co_await serve(std::move(c), link);
}

asio::awaitable<Outcome> run_connection(const SyncConfig& config, const Diagnostics& diag) {
  auto target = parse_target(config.relay_url, UrlFamily::kWebSocket);
  if (!target) co_return failed(target.error());
  Link link(config, SyncSettings::from_env(), diag);
  const auto deadline = Clock::now() + kHandshakeLimit;
  auto tcp = co_await connect_tcp(*target, deadline, kHandshakeLimit);
  if (!tcp) co_return failed(tcp.error());
  // The WebSocket layer keeps its own time limits from here on.
  tcp->expires_never();
  std::shared_ptr<Conn<AnyStream>> c;
  if (!target->tls) {
    c = std::make_shared<Conn<AnyStream>>(AnyStream(std::move(*tcp)));
  } else {
    TlsStream tls(std::move(*tcp), tls_context());
    auto shaken = co_await tls_handshake(tls, *target, deadline, kHandshakeLimit);
    if (!shaken) co_return failed(shaken.error());
    beast::get_lowest_layer(tls).expires_never();
    c = std::make_shared<Conn<AnyStream>>(AnyStream(std::move(tls)));
  }
  co_return co_await announce_and_serve(std::move(c), *target, link);
}

}  // namespace

uint64_t next_delay_ms(uint64_t previous, bool failed) {
  if (!failed) return kFirstDelayMs;
  return std::min(2 * previous, kLongestDelayMs);
}

namespace {

// The wait before the next attempt, which a stop request cuts short.
asio::awaitable<void> back_off(const SyncConfig& config, std::chrono::milliseconds delay) {
  auto wait = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  wait->expires_after(delay);
  if (config.control) {
    std::weak_ptr<asio::steady_timer> weak = wait;
    auto ex = wait->get_executor();
    config.control->set_waker([weak, ex] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    if (config.control->stop_requested()) co_return;
  }
  co_await wait->async_wait(kTryAwait);
  if (config.control) config.control->set_waker({});
}

// What the owner sees of an attempt's end, and the line it gets.
void report_end(const SyncConfig& config, const Diagnostics& diag, const Outcome& o,
                uint64_t delay) {
  SyncControl* control = config.control.get();
  if (o.end == End::kRefused) {
    diag("tavrin: sync refused: " + o.error + "; trying again in " + std::to_string(delay) +
         "ms");
  } else if (o.end == End::kFailed) {
    diag("tavrin: sync dropped: " + o.error + "; reconnecting in " + std::to_string(delay) +
         "ms");
  }
  if (control == nullptr) return;
  if (o.end == End::kRefused || o.end == End::kFailed) control->record_error(o.error);
  control->set_state(o.end == End::kRefused ? SyncState::kRefused : SyncState::kBackingOff);
}

asio::awaitable<void> run_attempts(SyncConfig& config, Diagnostics& diag) {
  uint64_t delay = kFirstDelayMs;
  for (;;) {
    if (stop_requested_of(config)) co_return;
    if (config.control) config.control->set_state(SyncState::kConnecting);
    Outcome o;
    try {
      o = co_await run_connection(config, diag);
    } catch (const std::exception& e) {
      o = failed(e.what());
    }
    if (o.end == End::kPoisoned || o.end == End::kStopped) co_return;
    if (config.state->poisoned()) co_return;
    // A refusal waits like any other failure: a relay that refuses must not
    // be asked again twice a second.
    delay = next_delay_ms(delay, o.end == End::kFailed || o.end == End::kRefused);
    report_end(config, diag, o, delay);
    if (stop_requested_of(config)) co_return;
    co_await back_off(config, std::chrono::milliseconds(delay));
  }
}

}  // namespace

asio::awaitable<void> run_task(SyncConfig config, Diagnostics diag) {
  if (!config.l1) config.l1 = std::make_shared<BeliefSync>();
  if (!config.book) config.book = std::make_shared<ExchangeBook>();
  co_await run_attempts(config, diag);
  if (config.control) config.control->finish();
}

std::expected<void, std::string> start_sync(SyncConfig config, Diagnostics diag) {
  return spawn(run_task(std::move(config), std::move(diag)));
}

}  // namespace tavrin::net
