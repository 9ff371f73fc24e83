/*
 * Links this relay to the other relays through Redis, over two connections: cmd_ for commands and
 * sub_ for the room channels it subscribes to. supervise() reconnects with backoff, rewrites this
 * relay's records through resync(), then calls refresh() every expiry/3 on pulse_ until a
 * connection closes or depart() sets stopping_. The Hub's events reach Redis through joined(),
 * left(), forwarded() and recorded(): as fields of the membership and notice hashes, or as
 * PUBLISHes on the room's channel. on_message() hands other relays' frames and ground requests
 * back to the Hub. snapshot() reads every relay's records for rooms_json() and ground().
 */
#include "relay/cluster.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <map>

#include "core/hash.h"
#include "proto/wire.h"
#include "core/text.h"
#include "relay/log.h"

namespace tavrin::relay {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
// With as_tuple a failed or cancelled wait yields its error code instead of throwing, so a
// pulse_.cancel() from depart() or a lost connection just wakes the loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Keys: one channel per room, one membership hash per relay, one notice hash per room, a sorted
// set of relays scored by last refresh, and a sorted set of rooms scored by last notice.
constexpr std::string_view kChannelPrefix = "tavrin:room:";
constexpr std::string_view kMembersPrefix = "tavrin:members:";
constexpr std::string_view kNoticesPrefix = "tavrin:notices:";
constexpr std::string_view kRelays = "tavrin:relays";
constexpr std::string_view kNoticed = "tavrin:noticed";

// supervise doubles the wait after each failed connect: 100, 200, 400, 800, 1600, 3200, then 5000
// ms from there on.
constexpr milliseconds kConnectTimeout{2'000};
constexpr milliseconds kMinReplyTimeout{1'000};
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{5'000};
// How long notice records outlive the last notice or refresh.
constexpr milliseconds kNoticeRetention{24 * 3600 * 1000};
// Relays that have not refreshed for this long leave the relay index.
constexpr milliseconds kForgetRelay{3600 * 1000};
// Past this many bytes waiting for Redis, frames and notices are not sent to
// the other relays: a slow or stuck Redis must not grow the relay's memory.
constexpr size_t kMaxBacklog = size_t{16} << 20;
// Channels named in one SUBSCRIBE.
constexpr size_t kSubscribeBatch = 256;

// Wall-clock milliseconds, not steady_clock, because they become sorted-set scores that every
// relay compares.
int64_t now_ms() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A member's entry in its relay's membership hash. The counters in it are
// as of the last refresh.
std::string member_record(const Member& m, std::string_view room) {
  // The room is added so snapshot() can group records by room; snapshot() removes it again.
  nlohmann::json record = member_json(m);
  record["room"] = room;
  return record.dump();
}

std::string channel(std::string_view room) { return std::string(kChannelPrefix).append(room); }
std::string notices_key(std::string_view room) {
  return std::string(kNoticesPrefix).append(room);
}

// Single letters keep field names short; restore_notices maps them back, and kGrounding leaves the
// switch to return 'g'.
char kind_letter(Notice::Kind k) {
  switch (k) {
    case Notice::Kind::kConviction: return 'c';
    case Notice::Kind::kEscalation: return 'e';
    case Notice::Kind::kGrounding: break;
  }
  return 'g';
}

// For example a conviction of node 7 with what "by" gives "c:7:by".
std::string field(Notice::Kind k, uint64_t key, std::string_view what) {
  return std::string(1, kind_letter(k)) + ":" + std::to_string(key) + ":" + std::string(what);
}

// Folds one notice hash into a ledger. Fields come as name, value pairs.
void restore_notices(const RedisValue& hash, Ledger& ledger) {
  // One notice's fields arrive as separate hash fields, so they are gathered here before a Notice
  // is built.
  struct Entry {
    uint64_t by = 0, n = 0, reason = 0, self = 0;
    bool has_by = false, has_self = false;
  };
  std::map<std::pair<char, uint64_t>, Entry> entries;
  const auto& e = hash.elements;
  for (size_t i = 0; i + 1 < e.size(); i += 2) {
    const std::string& name = e[i].str;
    // The shortest valid name, such as "c:7:n", has 5 characters and a colon second.
    if (name.size() < 5 || name[1] != ':') continue;
    const auto colon = name.find(':', 2);
    if (colon == std::string::npos) continue;
    // The key is the decimal between the two colons; any field whose key or value is not decimal
    // is skipped.
    const auto key_n = parse_decimal(std::string_view(name).substr(2, colon - 2));
    const auto value_n = parse_decimal(e[i + 1].str);
    if (!key_n || !value_n) continue;
    const uint64_t key = *key_n, value = *value_n;
    // The map gathers the fields of one (letter, key) whatever order HGETALL returns them in.
    Entry& entry = entries[{name[0], key}];
    const std::string_view what = std::string_view(name).substr(colon + 1);
    if (what == "by") {
      entry.by = value;
      entry.has_by = true;
    } else if (what == "self") {
      entry.self = value;
      entry.has_self = true;
    } else if (what == "n") {
      entry.n = value;
    } else if (what == "r") {
      entry.reason = value;
    }
  }
  for (auto& [k, entry] : entries) {
    // A self-report stands in only when no other member's "by" was stored, matching the separate
    // fields recorded() writes.
    if (!entry.has_by && entry.has_self) {
      entry.by = entry.self;
      entry.has_by = true;
    }
    // Entries without a reporter, with a zero count or with a reason above 3 are dropped.
    if (!entry.has_by || entry.n == 0 || entry.reason > 3) continue;
    Notice notice;
    switch (k.first) {
      case 'c': notice.kind = Notice::Kind::kConviction; break;
      case 'e': notice.kind = Notice::Kind::kEscalation; break;
      case 'g': notice.kind = Notice::Kind::kGrounding; break;
      default: continue;
    }
    notice.key = k.second;
    notice.reason = static_cast<uint8_t>(entry.reason);
    ledger.restore(notice, entry.by, entry.n);
  }
}

// Frames another relay published pass the same checks as a member's own:
// a relay's Redis must not be a way around them.
bool forwardable(std::string_view frame) {
  // Beyond the size bound, ground requests and notices are never delivered from another relay's
  // frames; ground requests between relays travel only as 'G' messages.
  if (frame.empty() || frame.size() > proto::kMaxPayloadBytes) return false;
  const auto kind = static_cast<uint8_t>(frame[0]);
  return kind != proto::kind::kGroundRequest && !proto::is_notice(kind);
}

}  // namespace

// Layout: type byte, origin length byte, origin, body. For example ('F', "r1", "xy") encodes as
// 'F', 2, "r1xy".
std::string encode_message(char type, std::string_view origin, std::string_view body) {
  std::string out;
  out.reserve(2 + origin.size() + body.size());
  out.push_back(type);
  out.push_back(static_cast<char>(origin.size()));
  out.append(origin).append(body);
  return out;
}

// Fails only when the bytes are shorter than the header or the origin length claims; the body may
// be empty.
std::optional<ClusterMessage> decode_message(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto n = static_cast<uint8_t>(bytes[1]);
  if (bytes.size() < 2 + size_t{n}) return std::nullopt;
  ClusterMessage m;
  m.type = bytes[0];
  m.origin = std::string(bytes.substr(2, n));
  m.body = std::string(bytes.substr(2 + n));
  return m;
}

struct Cluster::Snapshot {
  // Room -> its members, each naming its relay, ordered by relay and by the
  // relay's connection number (the order they joined in).
  std::map<std::string, std::vector<nlohmann::json>, std::less<>> members;
  // Only rooms whose notice hash restored at least one notice get a ledger.
  std::map<std::string, Ledger, std::less<>> ledgers;
};

Cluster::Cluster(asio::any_io_executor ex, Hub& hub, Metrics& metrics, Options options)
    : ex_(ex),
      hub_(hub),
      metrics_(metrics),
      options_(std::move(options)),
      members_key_(std::string(kMembersPrefix) + options_.relay_id),
      pulse_(ex) {
  // Marks the relay as clustered in the metrics as soon as a Cluster exists, before any
  // connection.
  metrics_.cluster = true;
}

// Long enough for a busy Redis, short enough that a stuck one is given up
// before this relay's records expire.
milliseconds Cluster::reply_timeout() const {
  // For example an expiry of 30 s gives a 15 s timeout; an expiry of 1 s still gets the 1 s
  // minimum.
  return std::max(options_.expiry / 2, kMinReplyTimeout);
}

// Commands need both connections: without the subscriber, frames from other relays would be
// missed.
bool Cluster::up() const { return cmd_ && sub_ && cmd_->is_open() && sub_->is_open(); }

void Cluster::start() { asio::co_spawn(ex_, supervise(), report_crash("Redis supervisor")); }

void Cluster::depart(std::function<void()> done) {
  // stopping_ ends supervise's loops, and cancelling pulse_ wakes any wait it is in.
  stopping_ = true;
  pulse_.cancel();
  if (!up()) {
    done();
    return;
  }
  // Whichever comes first, Redis's answer or the timer, ends the wait.
  auto timer = std::make_shared<asio::steady_timer>(ex_, milliseconds(500));
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  // done runs exactly once: exchange leaves null behind, so whichever of the timer and the ZREM
  // reply comes second finds nothing.
  auto once = [finish, timer] {
    timer->cancel();
    if (auto f = std::exchange(*finish, nullptr)) f();
  };
  timer->async_wait([once](const boost::system::error_code&) { once(); });
  // DEL goes out first on the same connection, so the ZREM reply also means the membership hash is
  // gone.
  cmd_->send(redis_command({"DEL", members_key_}));
  cmd_->send(redis_command({"ZREM", kRelays, options_.relay_id}),
             [once](const RedisValue*) { once(); });
}

bool Cluster::send_optional(std::string command) {
  // Optional traffic is dropped and counted rather than queued when Redis is down or more than 16
  // MiB waits.
  if (!up() || cmd_->backlog() > kMaxBacklog) {
    ++metrics_.cluster_dropped;
    return false;
  }
  cmd_->send(std::move(command));
  return true;
}

void Cluster::subscription(const char* verb, const std::string& room) {
  // When down, nothing is sent; resync() subscribes again after reconnecting.
  if (up()) sub_->send(redis_command({verb, channel(room)}));
}

void Cluster::joined(const Room& room, const Member& member) {
  // The first member subscribes whether or not Redis is up; the subscription call itself skips the
  // send when down.
  if (room.members.size() == 1) subscription("SUBSCRIBE", room.name);
  if (!up()) return;  // the resync after reconnecting writes it
  cmd_->send(redis_command(
      {"HSET", members_key_, std::to_string(member.conn), member_record(member, room.name)}));
  // Each write restarts the expiry, so the hash vanishes only if this relay stops refreshing.
  cmd_->send(redis_command({"PEXPIRE", members_key_, std::to_string(options_.expiry.count())}));
}

void Cluster::left(const Room& room, const Member& member) {
  // The last member leaving drops the channel, so frames for an empty room stop arriving.
  if (room.members.empty()) subscription("UNSUBSCRIBE", room.name);
  if (up()) cmd_->send(redis_command({"HDEL", members_key_, std::to_string(member.conn)}));
}

void Cluster::forwarded(const Room& room, const Frame& frame) {
  if (send_optional(redis_command(
          {"PUBLISH", channel(room.name), encode_message('F', options_.relay_id, frame->payload())}))) {
    ++metrics_.cluster_published;
  }
}

void Cluster::recorded(const Room& room, std::string_view frame, uint64_t reporter) {
  const auto notice = parse_notice(frame);
  if (!notice) return;
  const std::string key = notices_key(room.name);
  // A convicted node's report of its own conviction is kept apart, and
  // shown only while no other member has reported it (see Ledger::record).
  const bool self = notice->kind == Notice::Kind::kConviction && reporter == notice->key;
  // HSETNX keeps the first reporter. When this first command is dropped, the rest are skipped too,
  // so a count is never written without a reporter.
  if (!send_optional(redis_command({"HSETNX", key, field(notice->kind, notice->key, self ? "self" : "by"),
                                    std::to_string(reporter)}))) {
    return;
  }
  // send_optional just found Redis up, so the rest go straight to cmd_; HINCRBY counts every
  // report.
  cmd_->send(redis_command({"HINCRBY", key, field(notice->kind, notice->key, "n"), "1"}));
  if (notice->kind == Notice::Kind::kEscalation) {
    // The reason, like the reporter, is the first one stored.
    cmd_->send(redis_command(
        {"HSETNX", key, field(notice->kind, notice->key, "r"), std::to_string(notice->reason)}));
  }
  cmd_->send(redis_command({"PEXPIRE", key, std::to_string(kNoticeRetention.count())}));
  // Scores the room by now, which refresh() uses for retention and the room limit.
  cmd_->send(redis_command({"ZADD", kNoticed, std::to_string(now_ms()), room.name}));
}

void Cluster::resync() {
  // Redis may have lost everything (a restart) or kept records from before
  // an outage that no longer hold: this relay's part is written afresh.
  cmd_->send(redis_command({"DEL", members_key_}));
  std::vector<std::string> rooms;
  for (const auto& [name, room] : hub_.rooms()) {
    if (room.members.empty()) continue;
    rooms.push_back(name);
    for (const Member& m : room.members) {
      cmd_->send(
          redis_command({"HSET", members_key_, std::to_string(m.conn), member_record(m, name)}));
    }
  }
  cmd_->send(redis_command({"PEXPIRE", members_key_, std::to_string(options_.expiry.count())}));
  cmd_->send(redis_command({"ZADD", kRelays, std::to_string(now_ms()), options_.relay_id}));
  // Channels go in batches: for example 600 rooms give SUBSCRIBE commands of 256, 256 and 88
  // channels.
  for (size_t i = 0; i < rooms.size(); i += kSubscribeBatch) {
    std::vector<std::string> names;
    std::vector<std::string_view> args{"SUBSCRIBE"};
    for (size_t j = i; j < std::min(rooms.size(), i + kSubscribeBatch); ++j) {
      names.push_back(channel(rooms[j]));
    }
    for (const auto& n : names) args.push_back(n);
    sub_->send(redis_command(args));
  }
}

asio::awaitable<bool> Cluster::refresh() {
  // Keeps this relay's records alive, refreshes the notices of the rooms it
  // serves, and lets go of what nobody refreshed for too long.
  const int64_t now = now_ms();
  // All commands go in one call, so the last reply is the ZRANGE below.
  std::vector<std::string> commands;
  commands.push_back(redis_command({"ZADD", kRelays, std::to_string(now), options_.relay_id}));
  // The members' records are rewritten so that the other relays' view of
  // their frame and drop counters stays recent.
  std::vector<std::string> fields;
  for (const auto& [name, room] : hub_.rooms()) {
    for (const Member& m : room.members) {
      fields.push_back(std::to_string(m.conn));
      fields.push_back(member_record(m, name));
    }
  }
  // HSET needs at least one field, so an empty relay sends none.
  if (!fields.empty()) {
    std::vector<std::string_view> args{"HSET", members_key_};
    for (const auto& f : fields) args.push_back(f);
    commands.push_back(redis_command(args));
  }
  commands.push_back(
      redis_command({"PEXPIRE", members_key_, std::to_string(options_.expiry.count())}));
  for (const auto& [name, room] : hub_.rooms()) {
    if (room.members.empty()) continue;
    commands.push_back(
        redis_command({"PEXPIRE", notices_key(name), std::to_string(kNoticeRetention.count())}));
  }
  // A relay that has not refreshed for an hour drops out of the relay index.
  commands.push_back(redis_command(
      {"ZREMRANGEBYSCORE", kRelays, "-inf", std::to_string(now - kForgetRelay.count())}));
  commands.push_back(redis_command(
      {"ZREMRANGEBYSCORE", kNoticed, "-inf", std::to_string(now - kNoticeRetention.count())}));
  // Rooms past the room limit, oldest notice first, go with their records.
  commands.push_back(redis_command(
      {"ZRANGE", kNoticed, "0", std::to_string(-static_cast<int64_t>(options_.max_rooms) - 1)}));
  // The local copy keeps the connection alive across the co_await even if supervise clears cmd_.
  auto conn = cmd_;
  const auto replies = co_await conn->call(std::move(commands), reply_timeout());
  // A failed or timed-out call ends the refresh loop and leads to a reconnect.
  if (!replies) co_return false;
  const RedisValue& excess = replies->back();
  // Each room over the limit loses its notice hash and its index entry.
  for (const RedisValue& room : excess.elements) {
    conn->send(redis_command({"DEL", notices_key(room.str)}));
    conn->send(redis_command({"ZREM", kNoticed, room.str}));
  }
  co_return true;
}

asio::awaitable<void> Cluster::supervise() {
  const std::string where = options_.url.display();
  // Reset to the first value after each successful connect.
  milliseconds backoff = kFirstBackoff;
  bool ever = false;
  // reported keeps a long outage to one log line until a connection succeeds.
  bool reported = false;
  while (!stopping_) {
    auto push = [this](const RedisValue& v) { on_message(v); };
    auto cmd = co_await RedisConnection::open(ex_, options_.url, kConnectTimeout);
    std::expected<std::shared_ptr<RedisConnection>, std::string> sub =
        std::unexpected(std::string());
    // The subscriber is opened only after the command connection, and its push handler feeds
    // on_message().
    if (cmd) sub = co_await RedisConnection::open(ex_, options_.url, kConnectTimeout, push);
    if (!cmd || !sub) {
      // A half-opened pair is not kept: the command connection is closed before retrying.
      if (cmd) (*cmd)->close();
      if (!reported) {
        log("cannot reach Redis at " + where + ": " + (cmd ? sub.error() : cmd.error()) +
            "; members here are served meanwhile, retrying");
        reported = true;
      }
      pulse_.expires_after(backoff);
      co_await pulse_.async_wait(kTuple);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    // depart() may have run while the connects were pending; the fresh connections are then closed
    // unused.
    if (stopping_) {
      (*cmd)->close();
      (*sub)->close();
      break;
    }
    backoff = kFirstBackoff;
    cmd_ = *cmd;
    sub_ = *sub;
    // Both close handlers share why and keep the first reason; cancelling pulse_ makes the loop
    // notice the loss at once.
    auto why = std::make_shared<std::string>();
    auto lost = [this, why](const std::string& w) {
      if (why->empty()) *why = w;
      pulse_.cancel();
    };
    cmd_->on_close(lost);
    sub_->on_close(lost);
    // Records are rewritten before the first refresh, since Redis may have lost or kept stale
    // ones.
    resync();
    log(std::string(ever ? "reconnected to" : "connected to") + " Redis at " + where +
        " as relay " + json_quoted(options_.relay_id) + "; sharing rooms with the other relays");
    ever = true;
    reported = false;
    ++metrics_.redis_connects;
    metrics_.redis_up = 1;

    while (up() && !stopping_) {
      if (!co_await refresh()) break;
      // For example an expiry of 30 s refreshes every 10 s, so records survive two missed
      // refreshes.
      pulse_.expires_after(options_.expiry / 3);
      co_await pulse_.async_wait(kTuple);
    }
    if (stopping_) break;
    // A connection that still stands is closed here; its close must not
    // count as the cause.
    if (why->empty()) why->assign("closed");
    metrics_.redis_up = 0;
    // Clearing cmd_ and sub_ first makes up() false for every other caller before the connections
    // close.
    auto c = std::exchange(cmd_, nullptr);
    auto s = std::exchange(sub_, nullptr);
    c->close("closed");
    s->close("closed");
    log("lost Redis at " + where + " (" + (why->empty() ? std::string("no reply") : *why) +
        "); members here are served meanwhile, reconnecting");
    reported = true;
  }
}

void Cluster::on_message(const RedisValue& v) {
  // Pub/sub pushes for published data have the shape ["message", channel, payload].
  if (v.type != RedisValue::Type::kArray || v.elements.size() != 3 ||
      v.elements[0].str != "message") {
    return;  // (un)subscribe confirmations
  }
  const std::string& ch = v.elements[1].str;
  if (!ch.starts_with(kChannelPrefix)) return;
  const std::string_view room = std::string_view(ch).substr(kChannelPrefix.size());
  auto m = decode_message(v.elements[2].str);
  // Redis delivers a relay's own PUBLISH to its own subscription too; those are dropped by origin.
  if (!m || m->origin == options_.relay_id) return;
  if (m->type == 'F') {
    if (!forwardable(m->body)) return;
    ++metrics_.cluster_received;
    hub_.deliver(room, make_frame(m->body));
  } else if (m->type == 'G' && m->body.size() == 8) {
    const uint64_t id = load_be64(reinterpret_cast<const uint8_t*>(m->body.data()));
    const auto reached = hub_.ground(room, id);
    log("ground request for escalation " + std::to_string(id) + " from relay " +
        json_quoted(m->origin) + " sent to " + std::to_string(reached.value_or(0)) +
        " members of room " + json_quoted(room));
  }
}

asio::awaitable<std::expected<Cluster::Snapshot, std::string>> Cluster::snapshot() {
  using Result = std::expected<Snapshot, std::string>;
  const std::string unavailable = "Redis at " + options_.url.display() + " not connected";
  // Two round trips: the first lists relays and noticed rooms, the second fetches all their
  // hashes.
  if (!up()) co_return Result(std::unexpected(unavailable));
  auto conn = cmd_;
  const milliseconds timeout = reply_timeout();
  std::vector<std::string> listing;
  listing.push_back(redis_command({"ZRANGE", kRelays, "0", "-1"}));
  listing.push_back(redis_command({"ZRANGE", kNoticed, "0", "-1"}));
  auto index = co_await conn->call(std::move(listing), timeout);
  if (!index) co_return Result(std::unexpected(unavailable));
  std::vector<std::string> relays, rooms;
  for (const auto& e : (*index)[0].elements) relays.push_back(e.str);
  for (const auto& e : (*index)[1].elements) rooms.push_back(e.str);
  // Sorted relays plus by_conn's ordering give members by relay, then by connection number.
  std::sort(relays.begin(), relays.end());

  std::vector<std::string> commands;
  for (const auto& r : relays) commands.push_back(redis_command({"HGETALL", std::string(kMembersPrefix) + r}));
  for (const auto& r : rooms) commands.push_back(redis_command({"HGETALL", notices_key(r)}));
  auto replies = co_await conn->call(std::move(commands), timeout);
  if (!replies) co_return Result(std::unexpected(unavailable));

  Snapshot snap;
  for (size_t i = 0; i < relays.size(); ++i) {
    std::map<uint64_t, nlohmann::json> by_conn;
    const auto& e = (*replies)[i].elements;
    for (size_t j = 0; j + 1 < e.size(); j += 2) {
      const auto conn_no_n = parse_decimal(e[j].str);
      if (!conn_no_n) continue;
      const uint64_t conn_no = *conn_no_n;
      // Parsing without exceptions yields a discarded value, which the is_object check rejects
      // with any other malformed record.
      auto record = nlohmann::json::parse(e[j + 1].str, nullptr, false);
      if (!record.is_object() || !record["room"].is_string() ||
          !record["node_id"].is_number_unsigned() || !record["since"].is_number_integer()) {
        continue;
      }
      record["relay"] = relays[i];
      by_conn.emplace(conn_no, std::move(record));
    }
    for (auto& [_, record] : by_conn) {
      const std::string room = record["room"].get<std::string>();
      record.erase("room");
      snap.members[room].push_back(std::move(record));
    }
  }
  for (size_t i = 0; i < rooms.size(); ++i) {
    Ledger ledger;
    // The notice replies follow the relays' replies in the same reply vector.
    restore_notices((*replies)[relays.size() + i], ledger);
    if (!ledger.empty()) snap.ledgers[rooms[i]] = std::move(ledger);
  }
  co_return Result(std::move(snap));
}

asio::awaitable<std::expected<nlohmann::json, std::string>> Cluster::rooms_json() {
  auto snap = co_await snapshot();
  if (!snap) co_return std::unexpected(snap.error());
  std::map<std::string, nlohmann::json> out;
  for (auto& [name, members] : snap->members) {
    out[name]["members"] = std::move(members);
  }
  for (const auto& [name, ledger] : snap->ledgers) {
    nlohmann::json& entry = out[name];
    const nlohmann::json records = ledger.to_json();
    // A room's ledger fields sit beside its members in one entry.
    for (const auto& [k, v] : records.items()) entry[k] = v;
  }
  nlohmann::json rooms = nlohmann::json::array();
  // Rooms without a ledger get an empty ledger's fields, and rooms with only notices get an empty
  // member list, so every entry has the same shape.
  const nlohmann::json none = Ledger().to_json();
  for (auto& [name, entry] : out) {
    for (auto& [k, v] : none.items()) {
      if (!entry.contains(k)) entry[k] = v;
    }
    if (!entry.contains("members")) entry["members"] = nlohmann::json::array();
    entry["name"] = name;
    rooms.push_back(std::move(entry));
  }
  co_return nlohmann::json{{"rooms", std::move(rooms)}};
}

asio::awaitable<std::expected<std::optional<size_t>, std::string>> Cluster::ground(
    std::string room, uint64_t escalation_id) {
  using Result = std::expected<std::optional<size_t>, std::string>;
  auto snap = co_await snapshot();
  if (!snap) co_return Result(std::unexpected(snap.error()));
  size_t elsewhere = 0;
  if (const auto it = snap->members.find(room); it != snap->members.end()) {
    // Counts the members that the snapshot lists under other relays.
    for (const auto& m : it->second) elsewhere += m["relay"] != options_.relay_id;
  }
  // up() is checked again because the connection may have dropped during the snapshot's awaits.
  if (elsewhere > 0 && !up()) {
    co_return Result(std::unexpected("Redis at " + options_.url.display() + " not connected"));
  }
  const auto here = hub_.ground(room, escalation_id);
  // nullopt when no relay knows the room: no local members, none elsewhere, no notices.
  if (!here && elsewhere == 0 && !snap->ledgers.contains(room)) co_return Result(std::nullopt);
  if (elsewhere > 0) {
    std::string id(8, '\0');
    store_be64(reinterpret_cast<uint8_t*>(id.data()), escalation_id);
    // Other relays ground their own members when the 'G' message reaches their on_message().
    cmd_->send(redis_command({"PUBLISH", channel(room), encode_message('G', options_.relay_id, id)}));
  }
  // The total counts remote members as reached; other relays do not confirm delivery.
  co_return Result(here.value_or(0) + elsewhere);
}

}  // namespace tavrin::relay
