/*
 * Tests the OrSet of elements, each a key and value joined by a NUL byte and tagged by a replica
 * and counter. Local puts retire the writer's older values for the same key under tombstones
 * signed by its key. Merges must converge and reject forged or stale data, tombstones are
 * collected once a clock runs 64 counters past them, and unused replicas are pruned. Node builds
 * replicas from a signing key and an incarnation, and RawState writes encodings by hand so decodes
 * and merges see states no put makes. The last tests drive random histories through the merge
 * laws.
 */
#include "core/orset.h"
#include "proto/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/hash.h"
#include "core/identity.h"

namespace tavrin {
namespace {

using Strings = std::vector<std::string>;

// A replica name is the hex of the 32-byte public key, a colon and the incarnation. Nodes built
// from the same fill share a key but are different replicas when their incarnations differ.
struct Node {
  SigningKey key;
  std::string replica;

  // A node whose seed is 32 times `fill`, in incarnation `incarnation`.
  explicit Node(uint8_t fill, std::string_view incarnation = "0000000000000001")
      : key(SigningKey::from_seed(seed(fill))),
        replica(to_hex(std::string_view(reinterpret_cast<const char*>(key.public_key().data()),
                                        32)) +
                ":" + std::string(incarnation)) {}

  static Seed seed(uint8_t fill) {
    Seed s;
    s.fill(fill);
    return s;
  }
  // Passes the node's own replica with its own key, the pairing add_local needs before it retires
  // earlier values (see KeyThatDoesNotMatchReplicaRetiresNothing).
  void put(OrSet& set, std::string_view key_text, std::string_view value) const {
    set.add_local(key_text, value, replica, key);
  }
};

// A state written by hand, so that tests can feed merges what a faulty peer
// would send (empty tag sets, bad signatures, repeated keys).
struct RawState {
  std::vector<std::pair<std::string, std::vector<Tag>>> entries;
  std::vector<std::pair<std::string, uint64_t>> clock;
  std::vector<std::tuple<Tag, std::string, std::string>> tombs;

  // Lays the state out as the decoder reads it: a varint count, then the entries (element bytes,
  // tag count, each tag's replica and counter). Then come the clock as replica and counter pairs,
  // and the tombstones as replica, counter, element and signature. Nothing is checked here, so
  // empty tag lists, repeated keys and fake signatures all go through.
  std::string encode() const {
    std::string buf;
    write_varint(buf, entries.size());
    for (const auto& [element, tags] : entries) {
      write_bytes(buf, element);
      write_varint(buf, tags.size());
      for (const Tag& t : tags) {
        write_bytes(buf, t.replica);
        write_varint(buf, t.counter);
      }
    }
    write_varint(buf, clock.size());
    for (const auto& [r, c] : clock) {
      write_bytes(buf, r);
      write_varint(buf, c);
    }
    write_varint(buf, tombs.size());
    for (const auto& [t, element, sig] : tombs) {
      write_bytes(buf, t.replica);
      write_varint(buf, t.counter);
      write_bytes(buf, element);
      write_bytes(buf, sig);
    }
    return buf;
  }
  // value() throws if the hand-written state does not decode. Tests that expect a failed decode
  // call decode_state on encode() instead.
  OrSet decode() const { return OrSet::decode_state(encode()).value(); }
};

// The element form used throughout: key, NUL separator, value.
std::string elem(std::string_view k, std::string_view v) {
  return std::string(k) + '\0' + std::string(v);
}

// Merging b with a's state from before the exchange models two replicas sending their states at
// once; both end with the union.
void exchange(OrSet& a, OrSet& b) {
  const OrSet a_before = a;
  a.merge(b);
  b.merge(a_before);
}

TEST(OrSetValidation, RulesInOrder) {
  // Where a pair breaks several rules, the expected error shows which check runs first. The order
  // is empty key, separator in the key, control in the key, separator in the value, and last key
  // length. So an over-long key with a NUL in its value reports SeparatorInValue.
  const struct {
    std::string key, value;
    std::optional<ElementError> want;
  } cases[] = {
      {"", std::string("a\0b", 3), ElementError::EmptyKey},
      {std::string("a\0\x01", 3), std::string("\0", 1), ElementError::SeparatorInKey},
      {"a\x01", std::string("\0", 1), ElementError::ControlCharInKey},
      {"tab\there", "", ElementError::ControlCharInKey},
      {"del\x7f", "", ElementError::ControlCharInKey},
      {"c1\xc2\x80", "", ElementError::ControlCharInKey},   // U+0080
      {"c1\xc2\x9f", "", ElementError::ControlCharInKey},   // U+009F
      {"k", std::string("v\0", 2), ElementError::SeparatorInValue},
      {"nbsp\xc2\xa0", "", std::nullopt},                    // U+00A0 is not a control
      {"\xc3\x80\xe2\x80\x80", "", std::nullopt},            // continuation bytes 80 elsewhere
      {"k", "\x01\x7f\xc2\x85 anything", std::nullopt},      // values may hold controls
      {"k", "", std::nullopt},
      {std::string(proto::kMaxPayloadBytes, 'k'), "v", std::nullopt},
      {std::string(proto::kMaxPayloadBytes + 1, 'k'), "v", ElementError::KeyTooLong},
      {std::string(proto::kMaxPayloadBytes + 1, 'k'), std::string("\0", 1), ElementError::SeparatorInValue},
  };
  // Checks that valid_element on the joined form agrees with validate_pair for every case.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_pair(c.key, c.value), c.want) << testing::PrintToString(c.key);
    EXPECT_EQ(valid_element(c.key + '\0' + c.value), !c.want.has_value())
        << testing::PrintToString(c.key);
  }
  EXPECT_FALSE(valid_element("no separator"));
  EXPECT_STREQ(element_error_name(ElementError::ControlCharInKey), "ControlCharInKey");
}

TEST(OrSetTombstone, MessageLayout) {
  // The signed text joins a fixed prefix, the replica, the counter as eight big-endian bytes, and
  // the element with '|'. For counter 0x0102 that is 20 + 4 + 8 + 1 + 3 = 36 bytes.
  const std::string msg = tombstone_message(Tag{"r:1", 0x0102}, elem("k", "v"));
  EXPECT_EQ(msg, std::string("tavrin-tombstone-v1|r:1|\0\0\0\0\0\0\x01\x02|k\0v", 36));
}

TEST(OrSetLocal, SameValueTwiceKeepsOneTagAndTombstonesTheFirst) {
  const Node x(1);
  OrSet set(x.replica, 256);
  x.put(set, "k", "v");
  // The second put takes counter 2 and replaces the entry's tag set rather than extending it. Tag
  // 1 gets a tombstone signed by the node's key over tombstone_message.
  x.put(set, "k", "v");
  ASSERT_EQ(set.entries().size(), 1u);
  EXPECT_EQ(set.entries().at(elem("k", "v")), (TagSet{{x.replica, 2}}));
  EXPECT_EQ(set.clock().at(x.replica), 2u);
  ASSERT_EQ(set.tombstones().size(), 1u);
  const auto& [tag, tomb] = *set.tombstones().begin();
  EXPECT_EQ(tag, (Tag{x.replica, 1}));
  EXPECT_EQ(tomb.element, elem("k", "v"));
  EXPECT_TRUE(verify(x.key.public_key(), tombstone_message(tag, tomb.element), tomb.signature));
}

TEST(OrSetLocal, RetiresOwnIncarnationsOnlyAndLeavesOtherKeys) {
  const Node old_run(1, "00000000000000aa");
  const Node new_run(1, "00000000000000bb");
  const Node other(2);
  OrSet set(new_run.replica, 256);
  old_run.put(set, "k", "old");
  other.put(set, "k", "theirs");
  new_run.put(set, "k0", "neighbour");   // sorts right after "k\0..." entries
  // The new incarnation shares old_run's public key, so its put retires old_run's value. other's
  // value, under another key pair, survives, and the scan of k's entries stops before k0.
  new_run.put(set, "k", "new");
  EXPECT_EQ(set.values_for_key("k"), (Strings{"new", "theirs"}));
  EXPECT_EQ(set.values_for_key("k0"), (Strings{"neighbour"}));
  EXPECT_TRUE(set.tombstones().contains(Tag{old_run.replica, 1}));
  EXPECT_EQ(set.tombstones().size(), 1u);
  EXPECT_EQ(set.last_seen().at(new_run.replica), 0u);
}

TEST(OrSetLocal, KeyThatDoesNotMatchReplicaRetiresNothing) {
  const Node x(1);
  const Node impostor(2);
  OrSet set(x.replica, 256);
  x.put(set, "k", "a");
  set.add_local("k", "b", x.replica, impostor.key);  // signatures cannot verify
  EXPECT_EQ(set.values_for_key("k"), (Strings{"a", "b"}));
  EXPECT_TRUE(set.tombstones().empty());
}

// A writer alone collects its own tombstones as it goes, by the horizon
// merges use: its state stays the same size under a fixed set of keys, and a
// peer holding adds from long before brings none of them back.
TEST(OrSetLocal, LoneWriterCollectsItsOwnTombstones) {
  const Node x(1), y(2);
  OrSet sx(x.replica, 256), sy(y.replica, 256);
  // Zero-padded round numbers keep every value the same length, so a steady tombstone count gives
  // a steady encoded size.
  const auto write_round = [&](int round) {
    for (int k = 0; k < 10; ++k) {
      char value[16];
      std::snprintf(value, sizeof value, "v%08d", round);
      x.put(sx, "key" + std::to_string(k), value);
    }
  };
  write_round(0);
  y.put(sy, "key0", "from y");
  // y now holds the round-0 adds that x retires in round 1.
  sy.merge(sx);  // y holds x's first adds
  std::vector<size_t> sizes;
  for (int round = 1; round <= 100; ++round) {
    write_round(round);
    const uint64_t clock = sx.clock().at(x.replica);
    for (const auto& [tag, tomb] : sx.tombstones()) {
      // Each remaining tombstone has counter + 64 above x's clock; older ones were collected
      // during the puts themselves, with no merge.
      ASSERT_GT(tag.counter + 64, clock) << round;
    }
    if (round % 20 == 0) sizes.push_back(sx.encode_state().size());
  }
  // With ten puts per round, the last 64 counters hold the 10 live tags and 54 tombstones. The
  // five sizes sampled at rounds 20 to 100 must all match.
  EXPECT_EQ(sx.tombstones().size(), 64u - 10u);  // the last 64 counters but the 10 live
  EXPECT_EQ(std::set<size_t>(sizes.begin(), sizes.end()).size(), 1u);

  const Strings live = sx.live_elements();
  // The tombstones for x's round-0 adds held by sy are long gone, but x's clock covers their
  // counters and keeps them out. y's key0 value survives because x's puts never retire another key
  // pair's values.
  sx.merge(sy);
  sy.merge(sx);
  Strings want = live;
  want.push_back(elem("key0", "from y"));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sx.live_elements(), want);
  EXPECT_EQ(sy.live_elements(), want);
}

TEST(OrSetLocal, ValuesForKeyTakesOnlyThatKey) {
  const Node x(1);
  const Node y(2);
  OrSet set(x.replica, 256);
  // Keys that share a prefix with "a" ("a b", "ab", a two-byte UTF-8 suffix) show that
  // values_for_key matches the whole key; results come back sorted.
  for (const char* k : {"a", "a b", "ab", "a\xc3\xa9", "b"}) x.put(set, k, std::string("v-") + k);
  y.put(set, "a", "y");
  EXPECT_EQ(set.values_for_key("a"), (Strings{"v-a", "y"}));
  EXPECT_EQ(set.values_for_key("ab"), (Strings{"v-ab"}));
  EXPECT_TRUE(set.values_for_key("c").empty());
  EXPECT_EQ(set.live_elements().size(), 6u);
}

TEST(OrSetMerge, ConcurrentWritersConverge) {
  const Node x(1), y(2);
  OrSet sx(x.replica, 256), sy(y.replica, 256);
  x.put(sx, "k", "a");
  y.put(sy, "k", "b");
  exchange(sx, sy);
  EXPECT_EQ(sx.values_for_key("k"), (Strings{"a", "b"}));
  EXPECT_EQ(sy.values_for_key("k"), (Strings{"a", "b"}));
  // x's new value retires only x's own "a"; y's "b" stays.
  x.put(sx, "k", "c");
  exchange(sx, sy);
  EXPECT_EQ(sx.values_for_key("k"), (Strings{"b", "c"}));
  EXPECT_EQ(sy.values_for_key("k"), (Strings{"b", "c"}));
  EXPECT_EQ(sx.entries(), sy.entries());
  EXPECT_EQ(sx.clock(), sy.clock());
  EXPECT_EQ(sx.tombstones(), sy.tombstones());
}

TEST(OrSetMerge, RemovalSeenByClockIsNotResurrected) {
  // Y learnt X's add, X then retired it; Y's stale copy must not come back to
  // X, and Y must drop it once it sees X's clock.
  const Node x(1), y(2);
  OrSet sx(x.replica, 256), sy(y.replica, 256);
  x.put(sx, "k", "a");
  sy.merge(sx);
  x.put(sx, "k", "b");
  // A hand-made state holding x's new add and clock 2, but no tombstone for counter 1.
  OrSet no_tombs = RawState{{{elem("k", "b"), {{x.replica, 2}}}}, {{x.replica, 2}}, {}}.decode();
  sy.merge(no_tombs);  // no tombstone, but the clock covers counter 1
  // y drops k\0a because its tag (x, 1) is covered by the remote clock yet missing from the remote
  // entries.
  EXPECT_EQ(sy.values_for_key("k"), (Strings{"b"}));
  sx.merge(sy);
  EXPECT_EQ(sx.values_for_key("k"), (Strings{"b"}));
}

TEST(OrSetMerge, IdempotentWithSelfAndRepeatedRemote) {
  const Node x(1), y(2);
  OrSet sx(x.replica, 256), sy(y.replica, 256);
  x.put(sx, "k", "a");
  x.put(sx, "k", "b");
  y.put(sy, "k", "c");
  y.put(sy, "j", "d");
  sx.merge(sy);
  const OrSet before = sx;
  // Merging with itself or with a state already taken in leaves entries, clock and tombstones
  // unchanged.
  sx.merge(sx);
  sx.merge(sy);
  sx.merge(sy);
  EXPECT_EQ(sx.entries(), before.entries());
  EXPECT_EQ(sx.clock(), before.clock());
  EXPECT_EQ(sx.tombstones(), before.tombstones());
}

TEST(OrSetMerge, TombstoneBeforeAddKeepsTheAddOut) {
  const Node x(1), z(3);
  OrSet sx(x.replica, 256);
  x.put(sx, "k", "a");
  OrSet sz(z.replica, 256);
  sz.merge(sx);  // z holds the add

  // A state holding only x's signed removal, and no clock to go with it.
  const Tag tag{x.replica, 1};
  // Default-constructed, with no own replica and an empty clock, so the tombstone arrives before
  // any knowledge of counter 1.
  OrSet only_tomb;
  only_tomb.apply_tombstone(tag, elem("k", "a"),
                            x.key.sign(tombstone_message(tag, elem("k", "a"))));
  ASSERT_EQ(only_tomb.tombstones().size(), 1u);

  const Node local(4);
  OrSet sl(local.replica, 256);
  sl.merge(only_tomb);
  // The add arrives after its tombstone and stays out, while the clock for x still reaches 1.
  sl.merge(sz);
  EXPECT_TRUE(sl.values_for_key("k").empty());
  EXPECT_EQ(sl.clock().at(x.replica), 1u);
}

TEST(OrSetMerge, ForgedTombstonesAreIgnored) {
  const Node x(1), mallory(9);
  OrSet victim(x.replica, 256);
  x.put(victim, "k", "a");
  const Tag tag{x.replica, 1};
  const std::string e = elem("k", "a");
  const std::string good = x.key.sign(tombstone_message(tag, e));
  // The forged cases are a signature one byte short, one byte over, one by another key, one over
  // another counter's message, and one under a replica with no public key. Each must be rejected
  // both by merge and by apply_tombstone.
  const struct {
    const char* name;
    Tag tag;
    std::string sig;
  } cases[] = {
      {"63 bytes", tag, good.substr(0, 63)},
      {"65 bytes", tag, good + "x"},
      {"other key", tag, mallory.key.sign(tombstone_message(tag, e))},
      {"other counter", tag, x.key.sign(tombstone_message(Tag{x.replica, 2}, e))},
      {"no public key", Tag{"zz:1", 1}, good},
  };
  for (const auto& c : cases) {
    OrSet s = victim;
    // decode_state keeps tombstones without checking signatures (see
    // DropElementsOverThePayloadLimit); the merge is where they are checked.
    s.merge(RawState{{}, {}, {{c.tag, e, c.sig}}}.decode());
    EXPECT_EQ(s.values_for_key("k"), (Strings{"a"})) << c.name;
    EXPECT_TRUE(s.tombstones().empty()) << c.name;
    s.apply_tombstone(c.tag, e, c.sig);
    EXPECT_EQ(s.values_for_key("k"), (Strings{"a"})) << c.name;
    EXPECT_TRUE(s.tombstones().empty()) << c.name;
  }
  // The genuine one works through both paths.
  OrSet s = victim;
  s.merge(RawState{{}, {}, {{tag, e, good}}}.decode());
  EXPECT_TRUE(s.values_for_key("k").empty());
}

TEST(OrSetMerge, FirstTombstoneOfATagWins) {
  // A validly signed tombstone for the same tag but another element does not
  // replace the stored one, so the element it names stays removed.
  const Node x(1);
  const Tag tag{x.replica, 1};
  OrSet s(x.replica, 256);
  s.apply_tombstone(tag, elem("k", "a"), x.key.sign(tombstone_message(tag, elem("k", "a"))));
  OrSet other;
  other.apply_tombstone(tag, elem("k", "b"), x.key.sign(tombstone_message(tag, elem("k", "b"))));
  // In a decode, a later tombstone for the same tag replaces the earlier one; a merge keeps the
  // stored one instead.
  s.merge(other);
  EXPECT_EQ(s.tombstones().at(tag).element, elem("k", "a"));
}

TEST(OrSetMerge, TombstoneCollectedOnceClockIs64Ahead) {
  const Node x(1);
  OrSet s(x.replica, 256);
  // Values 0 to 10 take counters 1 to 11, and each put retires the previous value, leaving
  // tombstones for counters 1 to 10.
  for (int i = 0; i < 11; ++i) x.put(s, "k", std::to_string(i));  // retires 1..10
  const Tag ten{x.replica, 10};
  ASSERT_TRUE(s.tombstones().contains(ten));
  int other = 0;
  while (s.clock().at(x.replica) < 73) x.put(s, std::to_string(other++), "filler");
  s.merge(OrSet());
  EXPECT_TRUE(s.tombstones().contains(ten));
  EXPECT_FALSE(s.tombstones().contains(Tag{x.replica, 9}));
  // One more put brings the clock to 74, so tag 10 goes too; counter 11 is still live, leaving no
  // tombstones.
  x.put(s, std::to_string(other++), "filler");
  ASSERT_EQ(s.clock().at(x.replica), 74u);
  s.merge(OrSet());
  EXPECT_FALSE(s.tombstones().contains(ten));
  EXPECT_TRUE(s.tombstones().empty());
}

TEST(OrSetMerge, EmptyTagSetsAreDropped) {
  const Node x(1);
  OrSet s(x.replica, 256);
  // An entry with no tags is held by no replica and is dropped by the merge.
  s.merge(RawState{{{elem("k", "ghost"), {}}, {elem("k", "real"), {{x.replica, 1}}}},
                   {{x.replica, 1}},
                   {}}
              .decode());
  EXPECT_EQ(s.live_elements(), (Strings{elem("k", "real")}));
  EXPECT_EQ(s.entries().size(), 1u);
}

TEST(OrSetMerge, DropInvalidElementsBeforeMerge) {
  const Node x(1);
  // Decoding keeps elements with no separator or with controls in the key; drop_invalid_elements
  // removes them afterwards.
  OrSet received = RawState{{{elem("k", "ok"), {{x.replica, 1}}},
                             {"no-separator", {{x.replica, 2}}},
                             {elem("\x01", "v"), {{x.replica, 3}}}},
                            {},
                            {}}
                       .decode();
  received.drop_invalid_elements();
  EXPECT_EQ(received.live_elements(), (Strings{elem("k", "ok")}));
}

// What no put stores inline is dropped on receipt, at the exact edge.
TEST(OrSetMerge, DropElementsOverThePayloadLimit) {
  const Node x(1);
  const std::string at(proto::kMaxPayloadBytes, 'v'), over(proto::kMaxPayloadBytes + 1, 'v');
  struct Case {
    std::string element;
    bool kept;
  };
  // Key and value are limited separately. Both at kMaxPayloadBytes pass even though the element
  // exceeds twice that, while one byte over on either side is dropped.
  const Case cases[] = {
      {elem("k", at), true},        {elem("k", over), false},
      {elem(at, "v"), true},        {elem(over, "v"), false},
      {elem(at, at), true},         {elem("k2", over + over), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(element_within_limits(c.element), c.kept) << c.element.size();
    OrSet received = RawState{{{c.element, {{x.replica, 1}}}}, {}, {}}.decode();
    received.drop_invalid_elements();
    EXPECT_EQ(received.entries().size(), c.kept ? 1u : 0u) << c.element.size();
  }
  // Tombstones are filtered by the same limit. Their fake signatures survive decoding, so only the
  // size rule removes the second.
  OrSet tombs = RawState{{},
                         {},
                         {{Tag{x.replica, 1}, elem("k", at), std::string(64, 's')},
                          {Tag{x.replica, 2}, elem("k", over), std::string(64, 's')}}}
                    .decode();
  ASSERT_EQ(tombs.tombstones().size(), 2u);
  tombs.drop_invalid_elements();
  ASSERT_EQ(tombs.tombstones().size(), 1u);
  EXPECT_EQ(tombs.tombstones().begin()->second.element, elem("k", at));
}

TEST(OrSetPrune, ForgetsUnusedReplicasAfterRetainBeats) {
  const Node own(1), gone(2, "00000000000000aa"), live(3);
  // Five beats first, so that the merge records gone's last sighting at 5.
  OrSet s(own.replica, 1);
  for (int i = 0; i < 5; ++i) s.advance_collection_clock();

  OrSet remote(gone.replica, 256);
  gone.put(remote, "k", "a");
  gone.put(remote, "k", "b");  // tombstone of counter 1
  live.put(remote, "j", "x");
  OrSet retired = remote;
  // gone's third put retires counter 2. The tombstone for counter 3 then removes its last live
  // value, leaving gone with only tombstones and a clock entry.
  gone.put(retired, "k", "c");
  // Only gone's tombstones and clock remain; none of its tags is live.
  retired.apply_tombstone(Tag{gone.replica, 3}, elem("k", "c"),
                          gone.key.sign(tombstone_message(Tag{gone.replica, 3}, elem("k", "c"))));
  s.merge(retired);
  own.put(s, "mine", "1");
  // The own replica also ends with no live tag, to show that it is kept anyway.
  s.apply_tombstone(Tag{own.replica, 1}, elem("mine", "1"),
                    own.key.sign(tombstone_message(Tag{own.replica, 1}, elem("mine", "1"))));
  ASSERT_TRUE(s.values_for_key("k").empty());
  ASSERT_EQ(s.last_seen().at(gone.replica), 5u);

  s.prune_incarnations();  // collection_clock 5: not yet
  EXPECT_TRUE(s.clock().contains(gone.replica));
  // One more beat, to 6, and the replica last seen at 5 goes, with its clock entry, its last_seen
  // entry and every tombstone under its name.
  s.advance_collection_clock();
  s.prune_incarnations();
  EXPECT_FALSE(s.clock().contains(gone.replica));
  EXPECT_FALSE(s.last_seen().contains(gone.replica));
  for (const auto& [tag, tomb] : s.tombstones()) EXPECT_NE(tag.replica, gone.replica);
  EXPECT_TRUE(s.clock().contains(own.replica));  // never pruned, though unused
  EXPECT_TRUE(s.tombstones().contains(Tag{own.replica, 1}));
  EXPECT_TRUE(s.clock().contains(live.replica));  // still has a live tag
}

TEST(OrSetPrune, NothingWithoutOwnReplica) {
  // A decoded state has no own replica, and without one pruning removes nothing however far the
  // collection clock runs.
  OrSet s = RawState{{}, {{"r:1", 3}}, {}}.decode();
  for (int i = 0; i < 300; ++i) s.advance_collection_clock();
  s.prune_incarnations();
  EXPECT_TRUE(s.clock().contains("r:1"));
}

// Two writers, a retired value, a multi-byte UTF-8 key and an empty value, so the entries, clock
// and tombstones of the encoding are all non-empty.
OrSet sample_state() {
  const Node x(1), y(2);
  OrSet sx(x.replica, 256), sy(y.replica, 256);
  x.put(sx, "k", "a");
  x.put(sx, "k", "b");
  x.put(sx, "\xe2\x82\xac", "euro");
  y.put(sy, "k", "c");
  y.put(sy, "j", "");
  sx.merge(sy);
  return sx;
}

TEST(OrSetEncoding, RoundTripAndEveryTruncationFails) {
  const OrSet s = sample_state();
  const std::string enc = s.encode_state();
  auto back = OrSet::decode_state(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->entries(), s.entries());
  EXPECT_EQ(back->clock(), s.clock());
  EXPECT_EQ(back->tombstones(), s.tombstones());
  // Ownership is not part of the encoding, and re-encoding the decoded state gives the same bytes.
  EXPECT_FALSE(back->own_replica().has_value());
  EXPECT_EQ(back->encode_state(), enc);

  std::string appended = "prefix";
  s.encode_state_to(appended);
  EXPECT_EQ(appended, "prefix" + enc);

  // Every strict prefix fails, down to the empty string.
  for (size_t n = 0; n < enc.size(); ++n) {
    EXPECT_FALSE(OrSet::decode_state(std::string_view(enc).substr(0, n)).has_value()) << n;
  }
  // Trailing bytes after the tombstones are ignored.
  auto trailing = OrSet::decode_state(enc + "extra");
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->entries(), s.entries());
}

TEST(OrSetEncoding, RepeatedKeysCollapseLaterWins) {
  // Within one encoding, a later entry, clock pair or tombstone for the same key replaces the
  // earlier one rather than joining it. So the element keeps only {b, 2}, and the duplicated {a,
  // 1} vanishes with it.
  const OrSet s = RawState{{{elem("k", "v"), {{"a", 1}, {"a", 1}}}, {elem("k", "v"), {{"b", 2}}}},
                           {{"a", 1}, {"b", 2}, {"a", 7}},
                           {{Tag{"a", 1}, "first", "s1"}, {Tag{"a", 1}, "second", "s2"}}}
                      .decode();
  EXPECT_EQ(s.entries().at(elem("k", "v")), (TagSet{{"b", 2}}));
  EXPECT_EQ(s.clock().at("a"), 7u);
  EXPECT_EQ(s.tombstones().at(Tag{"a", 1}), (Tombstone{"second", "s2"}));
}

TEST(OrSetEncoding, InvalidUtf8FailsTheWholeDecode) {
  // Malformed UTF-8 in an element, a clock replica or a tombstone element fails the whole decode
  // with BadUtf8, not just that item.
  for (const RawState& raw : {RawState{{{"bad\xff", {}}}, {}, {}},
                              RawState{{}, {{"r\xed\xa0\x80", 1}}, {}},
                              RawState{{}, {}, {{Tag{"r", 1}, "\xc0\xaf", "sig"}}}}) {
    EXPECT_EQ(OrSet::decode_state(raw.encode()).error(), CodecError::BadUtf8);
  }
}

TEST(OrSetEncoding, FuzzedInputNeverCrashes) {
  // Random bytes, bit flips and truncations of a real encoding: decoding
  // either fails or yields a state that encodes and merges without trouble.
  const std::string enc = sample_state().encode_state();
  // A fixed seed gives the same 4000 inputs on every run.
  std::mt19937_64 rng(0x7a5b1c);
  int decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string input;
    // Round % 4 picks the mutation: up to 63 random bytes, one to four bit flips, a truncation, or
    // one byte set to 0xff.
    switch (round % 4) {
      case 0:
        input.resize(rng() % 64);
        for (char& c : input) c = static_cast<char>(rng());
        break;
      case 1:
        input = enc;
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
          input[rng() % input.size()] ^= static_cast<char>(1u << (rng() % 8));
        }
        break;
      case 2:
        input = enc.substr(0, rng() % enc.size());
        break;
      case 3:
        input = enc;
        input[rng() % input.size()] = static_cast<char>(0xff);  // huge counts and lengths
        break;
    }
    auto s = OrSet::decode_state(input);
    if (!s) continue;
    ++decoded;
    // The same steps a receiver takes: drop invalid elements, merge into a local set, encode.
    s->drop_invalid_elements();
    OrSet local;
    local.merge(*s);
    (void)local.encode_state();
  }
  // Makes sure some mutated inputs get past decoding, so that the merge and encode steps run at
  // all.
  EXPECT_GT(decoded, 0);
}

// States that replicas really reach: a few writers put, overwrite and
// delete over a small set of keys and values, and now and then take in one
// another's state. Snapshots along the way give states of different ages.
std::vector<OrSet> random_states(std::mt19937_64& rng, int ops) {
  // Static, so the keys are derived once and shared across calls; the fourth node uses incarnation
  // 2.
  static const Node nodes[] = {Node(1), Node(2), Node(3), Node(4, "0000000000000002")};
  constexpr size_t kNodes = std::size(nodes);
  const char* keys[] = {"a", "b", "c", "d\xc3\xa9"};
  const char* values[] = {"", "x", "y", "zz"};
  std::vector<OrSet> sets;
  for (const Node& n : nodes) sets.emplace_back(n.replica, 256);
  std::vector<OrSet> snapshots;
  for (int i = 0; i < ops; ++i) {
    const size_t who = rng() % kNodes;
    OrSet& set = sets[who];
    // Six equally likely choices: three for a put, then a retire, a merge with any set (itself
    // included), or a snapshot copy.
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2:
        nodes[who].put(set, keys[rng() % 4], values[rng() % 4]);
        break;
      case 3:
        set.retire_own(keys[rng() % 4], nodes[who].replica, nodes[who].key);
        break;
      case 4:
        set.merge(sets[rng() % kNodes]);
        break;
      case 5:
        snapshots.push_back(set);
        break;
    }
  }
  // The final sets join the snapshots, so each history also contributes its newest states.
  for (OrSet& s : sets) snapshots.push_back(std::move(s));
  return snapshots;
}

// What two replicas compare: the shared state (entries, clock, tombstones,
// as encoded) and the root over the live elements.
void expect_same(const OrSet& x, const OrSet& y, const char* law) {
  // Comparing encodings covers entries, clock and tombstones at once.
  ASSERT_EQ(x.encode_state(), y.encode_state()) << law;
  ASSERT_EQ(x.root_digest(), y.root_digest()) << law;
}

// Takes x by value, so the states under test stay unchanged.
OrSet merged(OrSet x, const OrSet& y) {
  x.merge(y);
  return x;
}

TEST(OrSetMerge, IsCommutativeAssociativeIdempotent) {
  std::mt19937_64 rng(23);
  bool collected = false;  // some merge collected a tombstone one side held
  // Trials 7, 15, 23, 31 and 39 run 1500 operations; the rest run 40.
  for (int trial = 0; trial < 40; ++trial) {
    // Mostly short histories; every eighth long enough for tombstones to be
    // collected, so that stage is under test too.
    const std::vector<OrSet> states = random_states(rng, trial % 8 == 7 ? 1500 : 40);
    for (int pick = 0; pick < 6; ++pick) {
      const OrSet& a = states[rng() % states.size()];
      const OrSet& b = states[rng() % states.size()];
      const OrSet& c = states[rng() % states.size()];
      const OrSet ab = merged(a, b);
      expect_same(ab, merged(b, a), "commutative");
      expect_same(merged(ab, c), merged(a, merged(b, c)), "associative");
      expect_same(merged(a, a), a, "idempotent");
      expect_same(merged(ab, b), ab, "absorbs what it merged");
      OrSet self = a;
      self.merge(self);
      expect_same(self, a, "merge with itself");
      for (const OrSet* side : {&a, &b}) {
        // at() also requires every replica in either side's clock to appear in the merge, with a
        // counter no lower.
        for (const auto& [replica, counter] : side->clock()) {
          ASSERT_GE(ab.clock().at(replica), counter);
        }
        for (const auto& [tag, tomb] : side->tombstones()) {
          // A tombstone held by a side but absent from the merge means the merge collected it.
          collected = collected || !ab.tombstones().contains(tag);
        }
      }
    }
  }
  // Fails if no long history reached tombstone collection, which would leave that stage untested.
  EXPECT_TRUE(collected);
}

}  // namespace
}  // namespace tavrin
