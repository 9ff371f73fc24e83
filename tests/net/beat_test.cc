#include "net/beat.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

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

Outbox beat(const Board& b, uint64_t n) {
  auto st = b.replica().state->lock();
  return compose_beat(**st, n);
}

std::string state_of(const Board& b) {
  auto st = b.replica().state->lock();
  return (*st)->orset.encode_state();
}

void deliver(const Board& to, std::string_view frame) {
  auto st = to.replica().state->lock();
  ASSERT_FALSE(frame.empty());
  apply_frame(**st, static_cast<uint8_t>(frame[0]), frame.substr(1));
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

TEST(Beat, StateFramesOnChangeAndOnEveryEighthBeat) {
  Board b = fresh();
  ASSERT_TRUE(b.put("k", "v"));
  std::vector<uint64_t> sent;
  for (uint64_t n = 1; n <= 24; ++n) {
    const Outbox out = beat(b, n);
    if (!out.empty()) {
      // The (empty) shield state also goes out whole on the connection's
      // first eighth beat; after that only what the room has not seen.
      const std::vector<uint8_t> want =
          n == 8 ? std::vector<uint8_t>{kind::kBelief, kind::kShield}
                 : std::vector<uint8_t>{kind::kBelief};
      EXPECT_EQ(kinds(out), want) << "beat " << n;
      sent.push_back(n);
    }
  }
  // Beat 1: the marker starts empty. Then only the unconditional rounds.
  EXPECT_EQ(sent, (std::vector<uint64_t>{1, 8, 16, 24}));

  // A put between beats makes the next beat send, once.
  ASSERT_TRUE(b.put("k", "w"));
  EXPECT_EQ(beat(b, 25).size(), 1u);
  EXPECT_TRUE(beat(b, 26).empty());
}

TEST(Beat, MarkerOutlivesConnections) {
  Board b = fresh();
  ASSERT_TRUE(b.put("k", "v"));
  EXPECT_EQ(beat(b, 1).size(), 1u);
  // A new connection counts from 1 again; the state is unchanged, so it
  // waits for that connection's beat 8.
  for (uint64_t n = 1; n < 8; ++n) EXPECT_TRUE(beat(b, n).empty()) << n;
  EXPECT_EQ(kinds(beat(b, 8)), (std::vector<uint8_t>{kind::kBelief, kind::kShield}));
}

TEST(Beat, BeliefFrameCarriesTheWholeState) {
  Board b = fresh();
  ASSERT_TRUE(b.put("a", "1"));
  ASSERT_TRUE(b.put("b", "2"));
  const Outbox out = beat(b, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].substr(1), state_of(b));
}

TEST(Beat, CollectionRunsOnEighthBeatsOnly) {
  Board b = fresh();
  auto clock = [&] {
    auto st = b.replica().state->lock();
    return (*st)->orset.collection_clock();
  };
  for (uint64_t n = 1; n <= 17; ++n) beat(b, n);
  EXPECT_EQ(clock(), 2u);
}

TEST(Beat, CollectionForgetsReplicasNobodyUses) {
  Board b = Board::open(Arguments{}, [](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "TAVRIN_INCARNATION_RETAIN_BEATS") return "1";
    return std::nullopt;
  });
  ASSERT_TRUE(b.put("k", "v"));
  // A peer's state that names a replica id in its clock but no live tag.
  const std::string idle = std::string(64, 'c') + ":0000000000000009";
  {
    auto st = b.replica().state->lock();
    apply_frame(**st, kind::kBelief, raw_state({}, {{idle, 4}}));
  }
  auto known = [&](const std::string& replica) {
    auto st = b.replica().state->lock();
    return (*st)->orset.clock().contains(replica);
  };
  ASSERT_TRUE(known(idle));
  for (uint64_t n = 1; n < 8; ++n) beat(b, n);
  EXPECT_TRUE(known(idle));
  beat(b, 8);
  EXPECT_FALSE(known(idle));
  EXPECT_TRUE(known(b.replica().replica_id));  // the own replica stays
}

TEST(Apply, MergesReceivedStatesAndConverges) {
  Board x = fresh(), y = fresh();
  ASSERT_TRUE(x.put("k", "a"));
  ASSERT_TRUE(y.put("k", "b"));
  deliver(y, beat(x, 1)[0]);
  deliver(x, beat(y, 1)[0]);
  EXPECT_EQ(*x.get("k"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*y.get("k"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*x.root(), *y.root());
  // x replaces its own value; y learns it on the next exchange.
  ASSERT_TRUE(x.put("k", "c"));
  deliver(y, beat(x, 2)[0]);
  EXPECT_EQ(*y.get("k"), (std::vector<std::string>{"b", "c"}));
}

TEST(Apply, OwnFrameEchoedBackChangesNothing) {
  Board b = fresh();
  ASSERT_TRUE(b.put("k", "v"));
  ASSERT_TRUE(b.put("k", "w"));
  const std::string before = state_of(b);
  const std::string root = *b.root();
  const Outbox out = beat(b, 1);
  deliver(b, out[0]);
  deliver(b, out[0]);
  EXPECT_EQ(state_of(b), before);
  EXPECT_EQ(*b.root(), root);
}

TEST(Apply, InvalidElementsAreLeftOutTheRestMerged) {
  Board b = fresh();
  const std::string r = std::string(64, 'a') + ":0000000000000001";
  const std::string body = raw_state({{std::string("good\0v", 6), r},
                                      {"no-separator", r},
                                      {std::string("\0empty-key", 10), r},
                                      {std::string("ctl\n\0v", 6), r}});
  {
    auto st = b.replica().state->lock();
    EXPECT_TRUE(apply_frame(**st, kind::kBelief, body));
  }
  auto st = b.replica().state->lock();
  EXPECT_EQ((*st)->orset.live_elements(), (std::vector<std::string>{std::string("good\0v", 6)}));
}

TEST(Apply, ForgedTombstonesRemoveNothing) {
  Board owner = fresh(), victim = fresh();
  ASSERT_TRUE(owner.put("k", "v"));
  deliver(victim, beat(owner, 1)[0]);
  const std::string element("k\0v", 3);
  const std::string& replica = owner.replica().replica_id;
  // A hostile member claims the owner retired its value: with a signature
  // of the right length but not the owner's, and with a short one.
  const std::string body = raw_state(
      {}, {}, {{replica, 1, element, std::string(64, '\x55')}, {replica, 1, element, "short"}});
  const std::string before = state_of(victim);
  {
    auto st = victim.replica().state->lock();
    apply_frame(**st, kind::kBelief, body);
  }
  EXPECT_EQ(*victim.get("k"), (std::vector<std::string>{"v"}));
  EXPECT_EQ(state_of(victim), before);
}

TEST(Apply, UndecodableBodiesAndOtherKindsChangeNothing) {
  Board b = fresh();
  ASSERT_TRUE(b.put("k", "v"));
  const std::string good = beat(b, 1)[0].substr(1);
  const std::string before = state_of(b);
  auto st = b.replica().state->lock();
  for (size_t cut = 0; cut < good.size(); ++cut) {
    apply_frame(**st, kind::kBelief, good.substr(0, cut));
  }
  apply_frame(**st, kind::kBelief, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"));
  // A forged count: a billion entries announced, none present.
  std::string forged;
  write_varint(forged, 1'000'000'000);
  apply_frame(**st, kind::kBelief, forged);
  for (int k : {3, 4, 5, 6, 7, 9, 15}) {
    EXPECT_FALSE(apply_frame(**st, static_cast<uint8_t>(k), good)) << k;
  }
  EXPECT_EQ((*st)->orset.encode_state(), before);
}

TEST(KeyEpoch, IsZeroWhileNobodyIsConvicted) {
  Board b = fresh();
  auto st = b.replica().state->lock();
  EXPECT_EQ(key_epoch(**st), 0u);
}

}  // namespace
}  // namespace tavrin::net
