// A WebSocket member: the hello that admits it to a room, then its frames in
// both directions.
//
// Rules for what a member sends, beyond forwarding:
// - The upgrade answer carries a fresh challenge; the first message must be
//   the text hello (relay/hello.h). Anything else, a malformed hello, a
//   proof that does not verify or a wrong API key ends the connection with
//   a policy-violation close that says why. A hello without a proof joins
//   as unverified.
// - After the hello, text messages are counted as refused and ignored: there
//   is nothing a second hello could change, and replicas never send one.
// - Binary messages over the frame cap, empty ones and the relay's own kind 8
//   are counted as refused and not forwarded. Notices (kinds 4, 6, 7) are
//   recorded for the admin API and not forwarded. Everything else goes,
//   unchanged and in order, to every other member of the room. Notices from
//   unverified members are counted as refused: anyone could have sent them
//   under the key they name.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "net/message.h"
#include "relay/gate.h"
#include "core/proof.h"
#include "relay/hello.h"
#include "relay/log.h"
#include "relay/stream.h"
#include "proto/wire.h"

namespace tavrin::relay {
namespace {

namespace websocket = beast::websocket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Messages between the frame cap and net::kMaxMessageBytes are read in
// pieces of this size, thrown away and counted.
constexpr size_t kDiscardChunk = 16 * 1024;

template <class Stream>
struct Session {
  explicit Session(Stream s) : ws(Gate<Stream>(std::move(s))), wake(ws.get_executor()) {}
  websocket::stream<Gate<Stream>> ws;
  asio::steady_timer wake;  // the writer sleeps on it while it has nothing to write
  std::shared_ptr<Outbox> outbox;
  Wakes wakes;  // receivers' writers owed a wake for frames this member sent
  std::deque<std::string> control;  // what Beast wrote, for the writer to send
  bool ending = false;
};

// Frames written in one go: the burst a sender's read brought in leaves in
// one system call per receiver (see Wakes), and one write pins a bounded
// amount of memory.
constexpr size_t kBatchFrames = 56;  // one buffer each, beside Beast's few: within one sendmsg's 64
constexpr size_t kBatchBytes = 256 * 1024;

// The one writer of a member's connection. Each round takes what Beast
// queued (pings, pongs, the close reply) and the member's queued frames, and
// writes them all with one gather write: a busy room costs a system call per
// batch rather than per frame, and segments go out full.
template <class Stream>
asio::awaitable<void> write_loop(std::shared_ptr<Session<Stream>> s, Relay& relay) {
  auto& gate = s->ws.next_layer();
  auto& out = gate.next_layer();
  std::vector<Frame> frames;
  std::deque<std::string> control;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    control.swap(s->control);
    frames.clear();
    s->outbox->pop_batch(frames, kBatchFrames, kBatchBytes);
    if (control.empty() && frames.empty()) {
      gate.drained();
      if (s->ending) break;
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(kTuple);
      continue;
    }
    buffers.clear();
    for (const std::string& c : control) buffers.push_back(asio::buffer(c));
    size_t payload = 0;
    for (const Frame& f : frames) {
      // Framed once for the whole room when it came in.
      buffers.push_back(asio::buffer(f->wire()));
      payload += f->size();
    }
    auto [ec, n] = co_await asio::async_write(out, buffers, kTuple);
    control.clear();
    if (ec) {
      // The reader notices the broken connection and takes the member out.
      gate.stop();
      beast::get_lowest_layer(s->ws).close();
      co_return;
    }
    relay.metrics.frames_out += frames.size();
    relay.metrics.bytes_out += payload;
  }
  gate.stop();
}

std::string close_text(std::string reason) {
  // A close frame's reason holds at most 123 bytes.
  if (reason.size() > 123) reason.resize(123);
  return reason;
}

template <class Ws>
asio::awaitable<void> close_with(Ws& ws, websocket::close_code code, const std::string& reason) {
  websocket::close_reason cr(code, close_text(reason));
  co_await ws.async_close(cr, kTuple);
}

// Takes the member out of its room however the session ends, including when
// the event loop is torn down at shutdown.
struct Seat {
  Hub& hub;
  Room* room;
  uint64_t conn;
  ~Seat() { hub.leave(room, conn); }
};

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The member's session, step by step: greet (the WebSocket handshake and the
// hello), join (a seat in the room), start_writer, read_loop (forwarding),
// leave. serve_member below runs them in that order.

// Accepts the upgrade and reads and checks the hello, both within the
// handshake time. Nothing when the member is refused: it was logged, counted
// and, where the connection still stands, told why.
asio::awaitable<std::optional<Hello>> greet(Session<AnyStream>& s,
                                            http::request<http::empty_body> upgrade, Relay& relay,
                                            const std::string& who) {
  auto& ws = s.ws;
  ws.read_message_max(net::kMaxMessageBytes);
  const std::string challenge = new_challenge();
  ws.set_option(websocket::stream_base::decorator([challenge](websocket::response_type& res) {
    res.set(http::field::server, "tavrin-relay");
    if (!challenge.empty()) res.set(kChallengeHeader, challenge);
  }));
  beast::get_lowest_layer(ws).expires_after(relay.config.handshake_timeout);
  if (auto [ec] = co_await ws.async_accept(upgrade, kTuple); ec) {
    log(who + ": WebSocket handshake failed: " + ec.message());
    co_return std::nullopt;
  }

  std::string msg;
  const net::Incoming first = co_await net::read_message(ws, msg, kMaxHelloBytes, kDiscardChunk);
  if (first.ec) {
    relay.metrics.refuse(Refusal::kHelloMissing);
    log(who + ": closed before its hello" +
        (first.ec == beast::error::timeout ? std::string(" (handshake timeout)")
                                           : ": " + first.ec.message()));
    co_return std::nullopt;
  }
  std::expected<Hello, std::string> hello =
      !first.text       ? std::unexpected("bad hello: the first message must be the text hello")
      : first.oversized ? std::unexpected("bad hello: longer than " +
                                          std::to_string(kMaxHelloBytes) + " bytes")
                        : parse_hello(msg, relay.keys);
  if (hello && !hello->proof.empty()) {
    if (proven(*hello, challenge)) {
      hello->verified = true;
    } else {
      hello = std::unexpected(std::string(kHelloProofRefused));
    }
  }
  if (!hello) {
    relay.metrics.refuse(!first.text || first.oversized         ? Refusal::kHelloMissing
                         : hello.error() == kHelloKeyRefused   ? Refusal::kHelloKey
                         : hello.error() == kHelloProofRefused ? Refusal::kHelloProof
                                                               : Refusal::kHelloMalformed);
    log(who + ": refused: " + hello.error());
    co_await close_with(ws, websocket::close_code::policy_error, hello.error());
    co_return std::nullopt;
  }
  co_return std::move(*hello);
}

// Gives the member its send queue and a place in its room. The error is the
// reason to send back, already logged and counted. Not a coroutine: the
// caller takes the seat before anything else can run.
std::string join_refusal(Refusal r) {
  switch (r) {
    case Refusal::kRooms: return "room limit reached";
    case Refusal::kImpostor: return std::string(kImpostorRefused);
    case Refusal::kRoomShare: return "this client holds seats in all the rooms one client may";
    case Refusal::kMemberShare: return "this client holds all the seats one client may";
    default: return "room is full";
  }
}

// The names whose shares a member counts against (relay/share.h).
Clients clients_of(const Peer& peer, const Hello& hello) {
  Clients clients{address_client(peer.address)};
  if (!hello.key_client.empty()) clients.push_back(hello.key_client);
  return clients;
}

std::expected<Room*, std::string> join(Session<AnyStream>& s, Relay& relay, const Peer& peer,
                                       const Hello& hello, const std::string& who) {
  const Config& config = relay.config;
  s.outbox = std::make_shared<Outbox>(config.send_queue_frames, config.send_queue_bytes);
  Member member{peer.conn, hello.node, unix_now(), s.outbox};
  member.name = hello.name;
  member.verified = hello.verified;
  member.clients = clients_of(peer, hello);
  auto joined = relay.hub.join(hello.room, std::move(member));
  if (!joined) {
    relay.metrics.refuse(joined.error());
    std::string why = join_refusal(joined.error());
    log(who + ": refused for room " + json_quoted(hello.room) + ": " + why);
    return std::unexpected(std::move(why));
  }
  const Room& room = **joined;
  log(who + ": node " + std::to_string(hello.node) +
      (hello.name.empty() ? ""
       : hello.verified   ? " (proved the name " + json_quoted(hello.name) + ")"
                          : " (claims the name " + json_quoted(hello.name) + ")") +
      " joined room " + json_quoted(room.name) + " (" + std::to_string(room.members.size()) +
      " members)" + (hello.verified ? "" : ", unverified: its hello proved no key"));
  return *joined;
}

// Hands the connection's watch to the WebSocket layer and starts the writer.
void start_writer(const std::shared_ptr<Session<AnyStream>>& s, Relay& relay) {
  auto& ws = s->ws;
  // From here on the WebSocket layer watches the connection: a member that
  // is silent for half the idle time is pinged, and closed when it stays
  // silent for the whole idle time (half-open connections included).
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = relay.config.handshake_timeout;
  timeouts.idle_timeout = relay.config.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);

  // The outbox is shared with the room and with other members' Wakes, and
  // the stream's callbacks live inside the session: weak references, so that
  // none of them keeps the session alive or reaches it once it is gone.
  const std::weak_ptr<Session<AnyStream>> weak = s;
  const auto wake_writer = [weak] {
    if (const auto session = weak.lock()) session->wake.cancel();
  };
  s->outbox->on_ready(wake_writer);
  ws.next_layer().divert(&s->control, wake_writer);
  // Frames read from one fill of the read buffer leave together.
  ws.next_layer().before_read([weak] {
    if (const auto session = weak.lock()) session->wakes.run();
  });
  asio::co_spawn(ws.get_executor(), write_loop(s, relay), report_crash("member writer"));
}

// How the read loop ended.
struct Ended {
  beast::error_code ec;
  uint64_t frames = 0;  // binary messages read
};

// Reads the member's messages until the connection ends: forwards frames to
// the room, records notices, counts and drops what is refused.
asio::awaitable<Ended> read_loop(Session<AnyStream>& s, Relay& relay, Room& room, uint64_t conn,
                                 const Hello& hello, const Clients& clients) {
  const uint64_t node = hello.node;
  Ended end;
  std::string msg;
  for (;;) {
    const net::Incoming in = co_await net::read_message(s.ws, msg, proto::kMaxPayloadBytes, kDiscardChunk);
    if (in.ec) {
      end.ec = in.ec;
      co_return end;
    }
    if (in.text) {
      relay.metrics.refuse(Refusal::kText);
      continue;
    }
    ++end.frames;
    ++relay.metrics.frames_in;
    relay.metrics.bytes_in += in.size;
    if (in.oversized) {
      relay.metrics.refuse(Refusal::kOversize);
      continue;
    }
    if (msg.empty()) {
      relay.metrics.refuse(Refusal::kEmpty);
      continue;
    }
    const auto kind = static_cast<uint8_t>(msg[0]);
    if (kind == proto::kind::kGroundRequest) {
      // Replicas cannot tell a forwarded ground request from the relay's own,
      // so a member could otherwise ground escalations on every replica.
      relay.metrics.refuse(Refusal::kGroundRequest);
      continue;
    }
    if (proto::is_notice(kind)) {
      if (!hello.verified) {
        relay.metrics.refuse(Refusal::kUnverified);
      } else if (relay.hub.record(room, msg, node, clients) == Ledger::Outcome::kRecorded) {
        ++relay.metrics.notices;
      } else {
        relay.metrics.refuse(relay.hub.shares().may_start(clients) ? Refusal::kNotice
                                                                   : Refusal::kNoticeShare);
      }
      continue;
    }
    relay.hub.forward(room, conn, make_frame(msg), &s.wakes);
  }
}

// Sends what the member's last read queued, lets the writer finish, logs the
// end and closes the connection. The seat is given up after this, by the
// caller.
void leave(Session<AnyStream>& s, const Room& room, uint64_t node, const Ended& end,
           const std::string& who) {
  s.ws.next_layer().before_read(nullptr);
  s.wakes.run();
  s.ending = true;
  s.wake.cancel();
  const std::string why = end.ec == websocket::error::closed ? std::string("closed by member")
                          : end.ec == beast::error::timeout  ? std::string("idle timeout")
                                                             : describe_end(end.ec);
  log(who + ": node " + std::to_string(node) + " left room " + json_quoted(room.name) + " after " +
      counted(end.frames, "frame") + (why.empty() ? "" : " (" + why + ")"));
  beast::get_lowest_layer(s.ws).close();
}

}  // namespace

asio::awaitable<void> serve_member(AnyStream stream, http::request<http::empty_body> upgrade,
                                   Relay& relay, Peer peer) {
  const std::string who = "conn " + std::to_string(peer.conn) + " from " + peer.address;
  auto s = std::make_shared<Session<AnyStream>>(std::move(stream));
  const std::optional<Hello> hello = co_await greet(*s, std::move(upgrade), relay, who);
  if (!hello) co_return;
  const auto joined = join(*s, relay, peer, *hello, who);
  if (!joined) {
    co_await close_with(s->ws, websocket::close_code::try_again_later, joined.error());
    co_return;
  }
  Room& room = **joined;
  const Seat seat{relay.hub, &room, peer.conn};
  start_writer(s, relay);
  const Ended end =
      co_await read_loop(*s, relay, room, peer.conn, *hello, clients_of(peer, *hello));
  leave(*s, room, hello->node, end, who);
}

}  // namespace tavrin::relay
