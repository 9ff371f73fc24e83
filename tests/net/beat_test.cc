#include "net/beat.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/beliefs.h"
#include "core/codec.h"
#include "core/merkle.h"
#include "core/orset.h"
#include "net/board.h"
#include "net/frame.h"

namespace tavrin::net {
namespace {

std::optional<std::string> no_env(const char*) { return std::nullopt; }

Board fresh() { return Board::open(Arguments{}, no_env); }

std::vector<uint8_t> kinds(const Outbox& out) {
  std::vector<uint8_t> k;
  for (const auto& f : out) k.push_back(static_cast<uint8_t>(f[0]));
  return k;
}

// The L1 bookkeeping of one board's sync task (one task per board here),
// by its replica id, which is fresh for every board.
BeliefSync& l1_of(const Board& b) {
  static std::map<std::string, BeliefSync> tasks;
  return tasks[b.replica().replica_id];
}

// The shield and notice bookkeeping a board keeps beside its state, likewise.
ExchangeBook& book_of(const Board& b) {
  static std::map<std::string, ExchangeBook> books;
  return books[b.replica().replica_id];
}

// What the sync task sends on its connection's beat n: L1 first, then the
// other layers.
Outbox beat(const Board& b, uint64_t n) {
  auto st = b.replica().state->lock();
  Outbox out;
  gossip_beat(**st, l1_of(b), n == 1, out);
  for (std::string& f : compose_beat(**st, book_of(b), n)) out.push_back(std::move(f));
  return out;
}

// What the replica holds of L1, signed and unsigned, and its root.
std::string state_of(const Board& b) {
  auto st = b.replica().state->lock();
  std::string out;
  encode_logged((*st)->beliefs, out);
  return out;
}

void deliver(const Board& to, std::string_view frame) {
  auto st = to.replica().state->lock();
  ASSERT_FALSE(frame.empty());
  const auto k = static_cast<uint8_t>(frame[0]);
  if (!apply_l1(**st, l1_of(to), k, frame.substr(1))) {
    apply_frame(**st, book_of(to), k, frame.substr(1));
  }
}

void deliver_all(const Board& to, const Outbox& frames) {
  for (const std::string& f : frames) deliver(to, f);
}

Outbox of_kind(const Outbox& out, uint8_t k) {
  Outbox got;
  for (const auto& f : out) {
    if (static_cast<uint8_t>(f[0]) == k) got.push_back(f);
  }
  return got;
}

// (author, counter) of every op the delta frames carry, in order.
std::vector<std::pair<std::string, uint64_t>> ops_in(const Outbox& out) {
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& f : of_kind(out, kind::kBeliefDelta)) {
    auto d = decode_delta(std::string_view(f).substr(1));
    EXPECT_TRUE(d.has_value());
    if (!d) continue;
    for (const auto& ad : d->authors) {
      for (const auto& op : ad.ops) got.emplace_back(ad.author, op.counter);
    }
  }
  return got;
}

Board admitting_unsigned() {
  return Board::open(Arguments{}, [](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "TAVRIN_ADMIT_UNSIGNED") return "1";
    return std::nullopt;
  });
}

// A state written by hand: one tag (counter 1) per element.
std::string raw_state(
    const std::vector<std::pair<std::string, std::string>>& elements,
    const std::vector<std::pair<std::string, uint64_t>>& clock = {},
    const std::vector<std::tuple<std::string, uint64_t, std::string, std::string>>& tombs = {}) {
  std::string buf;
  write_varint(buf, elements.size());
  for (const auto& [element, replica] : elements) {
    write_bytes(buf, element);
    write_varint(buf, 1);
    write_bytes(buf, replica);
    write_varint(buf, 1);
  }
  write_varint(buf, clock.size());
  for (const auto& [replica, counter] : clock) {
    write_bytes(buf, replica);
    write_varint(buf, counter);
  }
  write_varint(buf, tombs.size());
  for (const auto& [replica, counter, element, sig] : tombs) {
    write_bytes(buf, replica);
    write_varint(buf, counter);
    write_bytes(buf, element);
    write_bytes(buf, sig);
  }
  return buf;
}

TEST(Beat, OwnWritesGoOutOnceAndOnlySummariesRepeat) {
  Board b = fresh();
  ASSERT_TRUE(b.put("k", "v"));
  const std::string& me = b.replica().replica_id;
  // The first beat of a connection: the unsent write, and the full summary
  // that asks the room for what this replica lacks.
  const Outbox first = beat(b, 1);
  EXPECT_EQ(kinds(first), (std::vector<uint8_t>{kind::kBeliefDelta, kind::kBeliefSummary}));
  EXPECT_EQ(ops_in(first), (std::vector<std::pair<std::string, uint64_t>>{{me, 1}}));
  ASSERT_TRUE(decode_summary(std::string_view(first[1]).substr(1)).has_value());
  for (uint64_t n = 2; n <= 24; ++n) {
    const Outbox out = beat(b, n);
    // Every eighth beat the compact summary (and, on the first eighth
    // beat, the empty shield state); nothing else while nothing changes.
    const std::vector<uint8_t> want =
        n % 8 != 0 ? std::vector<uint8_t>{}
        : n == 8   ? std::vector<uint8_t>{kind::kBeliefSummary, kind::kShield}
                   : std::vector<uint8_t>{kind::kBeliefSummary};
    EXPECT_EQ(kinds(out), want) << "beat " << n;
    if (n % 8 == 0) {
      EXPECT_TRUE(decode_compact(std::string_view(out[0]).substr(1)).has_value());
    }
  }
  // Writes between beats go out with the next one, each op once.
  ASSERT_TRUE(b.put("k", "w"));
  ASSERT_TRUE(b.remove("k"));
  EXPECT_EQ(ops_in(beat(b, 25)), (std::vector<std::pair<std::string, uint64_t>>{{me, 2}, {me, 3}}));
  EXPECT_TRUE(beat(b, 26).empty());
  // A new connection (beat 1 again) asks with its summary but sends no op
  // twice.
  EXPECT_EQ(kinds(beat(b, 1)), std::vector<uint8_t>{kind::kBeliefSummary});
}

TEST(Apply, DeltasConvergeAndEchoesChangeNothing) {
  Board x = fresh(), y = fresh();
  ASSERT_TRUE(x.put("k", "a"));
  ASSERT_TRUE(y.put("k", "b"));
  const Outbox from_x = beat(x, 1), from_y = beat(y, 1);
  deliver_all(y, from_x);
  deliver_all(x, from_y);
  EXPECT_EQ(*x.get("k"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*y.get("k"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*x.root(), *y.root());
  // x replaces its own value; y learns it from x's next beat alone.
  ASSERT_TRUE(x.put("k", "c"));
  deliver_all(y, beat(x, 2));
  EXPECT_EQ(*y.get("k"), (std::vector<std::string>{"b", "c"}));
  // Frames that come back, once or twice, change nothing.
  const std::string before = state_of(x);
  deliver_all(x, from_x);
  deliver_all(x, from_y);
  deliver_all(x, from_y);
  EXPECT_EQ(state_of(x), before);
}

TEST(Apply, ASummaryDrawsOnlyWhatThePeerLacksFromOneAnswerer) {
  Board author = fresh(), holder = fresh(), other = fresh(), late = fresh();
  for (const char* k : {"k0", "k1", "k2"}) ASSERT_TRUE(author.put(k, "v"));
  const Outbox writes = beat(author, 1);
  deliver_all(holder, writes);
  deliver_all(other, writes);
  beat(holder, 1);
  beat(other, 1);
  // late holds the first op only, and asks with its summary.
  {
    auto st = author.replica().state->lock();
    Summary none;
    Delta first = (*st)->beliefs.delta_for(none);
    first.authors[0].ops.resize(1);
    auto lt = late.replica().state->lock();
    (*lt)->beliefs.apply(first);
  }
  const Outbox ask = of_kind(beat(late, 1), kind::kBeliefSummary);
  ASSERT_EQ(ask.size(), 1u);
  const std::string& a = author.replica().replica_id;
  deliver_all(author, ask);
  deliver_all(holder, ask);
  deliver_all(other, ask);
  // The author answers at its next beat with ops 2 and 3 only.
  const Outbox answer = beat(author, 2);
  EXPECT_EQ(ops_in(answer), (std::vector<std::pair<std::string, uint64_t>>{{a, 2}, {a, 3}}));
  // The relay hands that answer to everyone: the other holders, whose turn
  // to answer for this author comes later, send nothing for it.
  deliver_all(late, answer);
  deliver_all(holder, answer);
  deliver_all(other, answer);
  for (uint64_t n = 2; n <= 7; ++n) {
    EXPECT_TRUE(ops_in(beat(holder, n)).empty()) << n;
    EXPECT_TRUE(ops_in(beat(other, n)).empty()) << n;
  }
  EXPECT_EQ(*late.root(), *author.root());
  // With the author gone and nobody answering first, one holder answers
  // when its turn comes: the question is not left unanswered.
  Board newcomer = fresh();
  const Outbox ask2 = of_kind(beat(newcomer, 1), kind::kBeliefSummary);
  deliver_all(holder, ask2);
  Outbox got;
  for (uint64_t n = 8; n <= 16; ++n) {
    for (auto& f : beat(holder, n)) got.push_back(std::move(f));
  }
  EXPECT_EQ(ops_in(got).size(), 3u);
  deliver_all(newcomer, got);
  EXPECT_EQ(*newcomer.root(), *author.root());
}

// A long answer travels in pieces. The other holders follow it piece by
// piece: they stay silent while it comes, however it is cut (an answer with
// a checkpoint sends the ops above the checkpoint first), and when it stops
// half way one of them sends only the rest.
TEST(Apply, AnAnswerInPiecesIsGivenOnceAndACutOneGoesOnWhereItStopped) {
  Board author = fresh(), holder = fresh(), other = fresh();
  const std::string& a = author.replica().replica_id;
  constexpr uint64_t kWrites = 380;
  for (uint64_t i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(author.put("key/" + std::to_string(i), std::string(200, 'v')));
  }
  // The ops, then the checkpoint that follows the ops it covers.
  Outbox writes = beat(author, 1);
  for (auto& f : beat(author, 2)) writes.push_back(std::move(f));
  deliver_all(holder, writes);
  deliver_all(other, writes);
  ASSERT_EQ(*holder.root(), *author.root());
  beat(holder, 1);
  beat(other, 1);
  // Sends the holders' beats from..to in turn, each handing what it sends to
  // the other, and returns the deltas of both.
  auto holders_beat = [&](uint64_t from, uint64_t to) {
    Outbox sent;
    for (uint64_t n = from; n <= to; ++n) {
      for (Board* b : {&holder, &other}) {
        const Outbox out = beat(*b, n);
        deliver_all(b == &holder ? other : holder, out);
        for (const auto& f : of_kind(out, kind::kBeliefDelta)) sent.push_back(f);
      }
    }
    return sent;
  };

  // A newcomer: the author's answer is its checkpoint and the ops above it
  // (they go first).
  Board late = fresh();
  const Outbox ask = of_kind(beat(late, 1), kind::kBeliefSummary);
  for (Board* b : {&author, &holder, &other}) deliver_all(*b, ask);
  const Outbox answer = of_kind(beat(author, 3), kind::kBeliefDelta);
  ASSERT_GE(answer.size(), 2u);
  for (Board* b : {&late, &holder, &other}) deliver_all(*b, answer);
  EXPECT_EQ(*late.root(), *author.root());
  EXPECT_TRUE(holders_beat(2, 12).empty());

  // A replica that holds the checkpoint asks later, past the wait between
  // answers for one author; the author's answer (the ops above the
  // checkpoint) reaches the holders only in part before the author leaves.
  holders_beat(13, 20);
  for (uint64_t n = 4; n <= 20; ++n) beat(author, n);
  Board behind = fresh();
  uint64_t held = 0;
  for (const auto& f : of_kind(writes, kind::kBeliefDelta)) {
    auto d = decode_delta(std::string_view(f).substr(1));
    ASSERT_TRUE(d.has_value());
    if (d->authors.size() != 1 || !d->authors[0].checkpoint) continue;
    deliver(behind, f);
    held = d->authors[0].checkpoint->n;
  }
  ASSERT_GT(held, 0u);
  const Outbox ask2 = of_kind(beat(behind, 1), kind::kBeliefSummary);
  for (Board* b : {&author, &holder, &other}) deliver_all(*b, ask2);
  const Outbox answer2 = of_kind(beat(author, 21), kind::kBeliefDelta);
  ASSERT_GE(answer2.size(), 2u);
  const auto first_piece = ops_in({answer2[0]});
  ASSERT_FALSE(first_piece.empty());
  EXPECT_EQ(first_piece.front().second, held + 1);
  const uint64_t first_end = first_piece.back().second;
  for (Board* b : {&behind, &holder, &other}) deliver(*b, answer2[0]);
  const Outbox rest = holders_beat(21, 40);
  std::vector<std::pair<std::string, uint64_t>> want;
  for (uint64_t c = first_end + 1; c <= kWrites; ++c) want.emplace_back(a, c);
  EXPECT_EQ(ops_in(rest), want);
  deliver_all(behind, rest);
  EXPECT_EQ(*behind.root(), *author.root());
}

// A full summary that crossed the answer it asked for (it arrives just after
// that answer) draws no second one; the same question asked later does.
TEST(Apply, ASummaryThatCrossedItsAnswerDrawsNoSecondOne) {
  Board author = fresh(), holder = fresh();
  for (const char* k : {"k0", "k1", "k2"}) ASSERT_TRUE(author.put(k, "v"));
  deliver_all(holder, beat(author, 1));
  beat(holder, 1);
  Board late = fresh();
  const Outbox ask = of_kind(beat(late, 1), kind::kBeliefSummary);
  deliver_all(author, ask);
  const Outbox answer = beat(author, 2);
  ASSERT_EQ(ops_in(answer).size(), 3u);
  deliver_all(late, answer);
  deliver_all(holder, answer);
  deliver_all(holder, ask);
  Outbox got;
  for (uint64_t n = 2; n <= 12; ++n) {
    for (auto& f : beat(holder, n)) got.push_back(std::move(f));
  }
  EXPECT_TRUE(ops_in(got).empty());
  Board later = fresh();
  deliver_all(holder, of_kind(beat(later, 1), kind::kBeliefSummary));
  got.clear();
  for (uint64_t n = 13; n <= 30; ++n) {
    for (auto& f : beat(holder, n)) got.push_back(std::move(f));
  }
  EXPECT_EQ(ops_in(got).size(), 3u);
  deliver_all(later, got);
  EXPECT_EQ(*later.root(), *author.root());
}

TEST(Apply, V1StatesFollowTheRoomsPolicy) {
  const std::string r = std::string(64, 'a') + ":0000000000000001";
  const std::string body = raw_state({{std::string("good\0v", 6), r},
                                      {"no-separator", r},
                                      {std::string("\0empty-key", 10), r},
                                      {std::string("ctl\n\0v", 6), r}});
  // Signed-only (the default): an unsigned add is what any member could
  // forge under any name, so none is taken. (Older replicas merged them.)
  // Admitting unsigned members: the valid element is taken, the rest left.
  for (const bool admit : {false, true}) {
    Board b = admit ? admitting_unsigned() : fresh();
    {
      auto st = b.replica().state->lock();
      EXPECT_TRUE(apply_frame(**st, book_of(b), kind::kBelief, body));
    }
    auto st = b.replica().state->lock();
    EXPECT_EQ((*st)->beliefs.live_elements(),
              admit ? std::vector<std::string>{std::string("good\0v", 6)}
                    : std::vector<std::string>{})
        << admit;
  }
}

TEST(Apply, OlderReplicasConvergeWhereTheRoomAdmitsThem) {
  Board b = admitting_unsigned();
  ASSERT_TRUE(b.put("k", "new"));
  // An older replica's own value, unsigned, in its whole state.
  const std::string older = std::string(64, 'e') + ":0000000000000002";
  deliver(b, make_frame(kind::kBelief, raw_state({{std::string("j\0old", 5), older}})));
  const Outbox out = of_kind(beat(b, 1), kind::kBelief);
  ASSERT_EQ(out.size(), 1u);
  // What it sends them is a v1 state they merge: both values, under their
  // tags, and this replica's context as the clock.
  auto v1 = OrSet::decode_state(std::string_view(out[0]).substr(1));
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->live_elements(),
            (std::vector<std::string>{std::string("j\0old", 5), std::string("k\0new", 5)}));
  EXPECT_EQ(v1->clock().at(b.replica().replica_id), 1u);
  EXPECT_EQ(l1_root(*v1), *b.root());
  // The default room never sends one.
  Board plain = fresh();
  ASSERT_TRUE(plain.put("k", "new"));
  for (uint64_t n = 1; n <= 8; ++n) EXPECT_TRUE(of_kind(beat(plain, n), kind::kBelief).empty());
}

TEST(Apply, ForgedTombstonesRemoveNothing) {
  Board owner = fresh(), victim = fresh();
  ASSERT_TRUE(owner.put("k", "v"));
  deliver_all(victim, beat(owner, 1));
  const std::string element("k\0v", 3);
  const std::string& replica = owner.replica().replica_id;
  // A hostile member claims the owner retired its value: with a signature
  // of the right length but not the owner's, and with a short one; and
  // with a clock that claims the owner's counter is far ahead.
  const std::string body =
      raw_state({}, {{replica, 1000}},
                {{replica, 1, element, std::string(64, '\x55')}, {replica, 1, element, "short"}});
  const std::string before = state_of(victim);
  {
    auto st = victim.replica().state->lock();
    apply_frame(**st, book_of(victim), kind::kBelief, body);
  }
  EXPECT_EQ(*victim.get("k"), (std::vector<std::string>{"v"}));
  EXPECT_EQ(state_of(victim), before);
}

TEST(Apply, UndecodableBodiesAndOtherKindsChangeNothing) {
  Board b = fresh(), peer = fresh();
  ASSERT_TRUE(peer.put("k", "v"));
  ASSERT_TRUE(b.put("j", "w"));
  Outbox frames = beat(peer, 1);
  frames.push_back(make_frame(kind::kBeliefSummary, encode_compact(CompactSummary{})));
  // A forged count: a billion entries announced, none present.
  std::string forged;
  write_varint(forged, 1'000'000'000);
  frames.push_back(make_frame(kind::kBelief, forged));
  const std::string before = state_of(b);
  auto st = b.replica().state->lock();
  BeliefSync& l1 = l1_of(b);
  for (const std::string& f : frames) {
    const auto k = static_cast<uint8_t>(f[0]);
    for (size_t cut = 1; cut + 1 < f.size(); ++cut) {
      if (!apply_l1(**st, l1, k, f.substr(1, cut))) {
        apply_frame(**st, book_of(b), k, f.substr(1, cut));
      }
    }
  }
  for (int k : {4, 6, 7, 9, 15}) {
    EXPECT_FALSE(apply_l1(**st, l1, static_cast<uint8_t>(k), frames[0].substr(1))) << k;
    EXPECT_FALSE(apply_frame(**st, book_of(b), static_cast<uint8_t>(k), frames[0].substr(1))) << k;
  }
  std::string after;
  encode_logged((*st)->beliefs, after);
  EXPECT_EQ(after, before);
}

TEST(KeyEpoch, IsZeroWhileNobodyIsConvicted) {
  Board b = fresh();
  auto st = b.replica().state->lock();
  EXPECT_EQ(key_epoch(**st), 0u);
}

}  // namespace
}  // namespace tavrin::net
