#include "core/beliefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/identity.h"
#include "core/merkle.h"
#include "core/orset.h"

namespace tavrin {
namespace {

// prefix followed by the decimal number (built by appending: GCC 12 warns
// falsely about "literal" + std::string at -O3).
std::string numbered(std::string_view prefix, uint64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

using Strings = std::vector<std::string>;

struct Node {
  SigningKey key;
  std::string replica;
  Beliefs beliefs;

  explicit Node(uint8_t fill, std::string_view incarnation = "0000000000000001",
                BeliefsTuning tuning = {})
      : key(SigningKey::from_seed(seed(fill))),
        replica(to_hex(std::string_view(reinterpret_cast<const char*>(key.public_key().data()),
                                        32)) +
                ":" + std::string(incarnation)),
        beliefs(replica, tuning) {}

  static Seed seed(uint8_t fill) {
    Seed s;
    s.fill(fill);
    return s;
  }
  Op put(std::string_view k, std::string_view v) { return beliefs.put(k, v, key); }
};

// Checkpoints every 8 ops and signed ops kept for 16 counters: every path of
// the beliefs is reached with a few dozen writes.
constexpr BeliefsTuning kSmall{8, 16};
constexpr std::string_view kInc = "0000000000000001";

std::string elem(std::string_view k, std::string_view v) {
  return std::string(k) + '\0' + std::string(v);
}

// What a peer sends after hearing `to`'s summary, through the wire form.
ApplyReport sync(Beliefs& to, const Beliefs& from) {
  const auto d = decode_delta(encode_delta(from.delta_for(to.summary())));
  EXPECT_TRUE(d.has_value());
  return to.apply(*d);
}

void expect_same(const Beliefs& a, const Beliefs& b, const char* what) {
  EXPECT_EQ(a.live_elements(), b.live_elements()) << what;
  EXPECT_EQ(a.root(), b.root()) << what;
  EXPECT_EQ(a.summary(), b.summary()) << what;
}

// An op signed by `signer` but claiming `author` (a forgery when they differ).
Op signed_op(const SigningKey& signer, std::string_view author, uint64_t counter,
             std::optional<std::string> element, std::vector<Tag> retires = {}) {
  return sign_op(signer, author, counter, std::move(element), std::move(retires));
}

Delta one_op(std::string author, Op op) {
  Delta d;
  d.authors.push_back(AuthorDelta{std::move(author), std::nullopt, {}, {std::move(op)}});
  return d;
}

TEST(BeliefsLocal, OverwriteDeleteAndConcurrentWriters) {
  Node x(1), y(2);
  x.put("k", "a");
  y.put("k", "b");
  sync(x.beliefs, y.beliefs);
  sync(y.beliefs, x.beliefs);
  EXPECT_EQ(x.beliefs.values_for_key("k"), (Strings{"a", "b"}));
  expect_same(x.beliefs, y.beliefs, "after exchange");
  const Op c = x.put("k", "c");
  EXPECT_EQ(c.counter, 2u);
  EXPECT_EQ(c.retires, (std::vector<Tag>{{x.replica, 1}}));
  sync(y.beliefs, x.beliefs);
  EXPECT_EQ(y.beliefs.values_for_key("k"), (Strings{"b", "c"}));
  ASSERT_TRUE(y.beliefs.remove("k", y.key).has_value());
  EXPECT_FALSE(y.beliefs.remove("k", y.key).has_value());  // nothing of y's left
  sync(x.beliefs, y.beliefs);
  EXPECT_EQ(x.beliefs.values_for_key("k"), (Strings{"c"}));
  expect_same(x.beliefs, y.beliefs, "after delete");
  // The root is the L1 root of the whole-state store over the same elements.
  OrSet plain;
  plain.add_local("k", "c", x.replica, x.key);
  EXPECT_EQ(x.beliefs.root(), plain.root_digest());
}

TEST(BeliefsCodec, RoundTripsAndRefusesDamage) {
  Node x(1, kInc, kSmall), y(2, "00000000000000aa");
  for (int i = 0; i < 80; ++i) x.put(numbered("k", i % 3), numbered("v", i));
  x.beliefs.remove("k1", x.key);
  y.put("other", "w");
  sync(x.beliefs, y.beliefs);
  const Delta whole = x.beliefs.whole();
  ASSERT_TRUE(std::any_of(whole.authors.begin(), whole.authors.end(),
                          [](const AuthorDelta& a) { return a.checkpoint.has_value(); }));
  const std::string bytes = encode_delta(whole);
  const auto back = decode_delta(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, whole);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decode_delta(bytes.substr(0, cut)).has_value()) << cut;
  }
  EXPECT_FALSE(decode_delta(bytes + "x").has_value());

  const Summary s = x.beliefs.summary();
  const std::string sb = encode_summary(s);
  ASSERT_TRUE(decode_summary(sb).has_value());
  EXPECT_EQ(*decode_summary(sb), s);
  EXPECT_FALSE(decode_summary(sb.substr(0, sb.size() - 1)).has_value());
  EXPECT_FALSE(decode_summary(bytes).has_value());
  EXPECT_FALSE(decode_delta(sb).has_value());
  // A v1 state is not a delta.
  OrSet v1;
  v1.add_local("k", "v", x.replica, x.key);
  EXPECT_FALSE(decode_delta(v1.encode_state()).has_value());

  // The compact summary: equal contexts give equal digests, any other
  // contexts another one; damage is refused.
  const CompactSummary c = compact(s);
  const std::string cb = encode_compact(c);
  ASSERT_TRUE(decode_compact(cb).has_value());
  EXPECT_EQ(*decode_compact(cb), c);
  EXPECT_EQ(c.root, s.root);
  EXPECT_EQ(c.authors, s.contexts.size());
  Summary other = s;
  other.root = Digest{};
  EXPECT_EQ(compact(other).contexts, c.contexts);
  other.contexts.begin()->second += 1;
  EXPECT_NE(compact(other).contexts, c.contexts);
  for (size_t cut = 0; cut < cb.size(); ++cut) {
    EXPECT_FALSE(decode_compact(cb.substr(0, cut)).has_value()) << cut;
  }
  EXPECT_FALSE(decode_compact(cb + "x").has_value());
  EXPECT_FALSE(decode_compact(sb).has_value());
}

// A delta cut to a budget: every piece but one that cannot be cut stays
// within it, and the pieces applied in order give the same store as the
// whole delta (an add whose element was retired travels as its hash and
// waits for the piece with the op that retired it).
TEST(BeliefsCodec, SplitPiecesApplyOneByOne) {
  Node x(1, kInc, kSmall), y(2, "00000000000000aa"), z(3, kInc);
  for (int i = 0; i < 60; ++i) x.put(numbered("k", i % 7), std::string(100 + i, 'a'));
  for (int i = 0; i < 40; ++i) y.put(numbered("j", i), std::string(300, 'b'));
  sync(z.beliefs, x.beliefs);
  sync(z.beliefs, y.beliefs);
  for (int i = 0; i < 5; ++i) z.put(numbered("z", i), "c");
  const Delta whole = z.beliefs.whole();
  for (size_t budget : {size_t{1}, size_t{700}, size_t{4000}, size_t{1} << 20}) {
    const std::vector<Delta> pieces = split(whole, budget);
    ASSERT_FALSE(pieces.empty());
    Beliefs rx;
    size_t ops = 0;
    for (const Delta& piece : pieces) {
      const std::string bytes = encode_delta(piece);
      const bool cannot_cut = piece.authors.size() == 1 && piece.authors[0].ops.size() <= 1;
      EXPECT_TRUE(bytes.size() <= budget || cannot_cut) << budget << " " << bytes.size();
      const ApplyReport r = rx.apply(*decode_delta(bytes));
      EXPECT_EQ(r.rejected, 0u);
      for (const AuthorDelta& ad : piece.authors) ops += ad.ops.size();
    }
    EXPECT_EQ(rx.pending_count(), 0u) << budget;
    size_t whole_ops = 0;
    for (const AuthorDelta& ad : whole.authors) whole_ops += ad.ops.size();
    EXPECT_EQ(ops, whole_ops) << budget;
    expect_same(rx, z.beliefs, "after the pieces");
  }
}

std::string seed_file(std::string_view name) {
  std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/tests/fuzz/corpus/delta/" + std::string(name),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Deltas written and signed by an encoder of their own
// (tests/fuzz/make_delta_seeds.py, from the layouts in beliefs.h): the byte
// layouts and the signed messages must agree with it.
TEST(BeliefsCodec, DeltasFromAnIndependentEncoderVerify) {
  const struct {
    const char* file;
    Strings live;
    size_t rejected, kills;
  } cases[] = {
      {"one-put", {elem("k", "v")}, 0, 0},
      // a: add (text withheld, retired next), overwrite, delete; b: two adds
      {"overwrite-and-delete", {elem("k", "b"), elem("other", "x")}, 0, 0},
      // a checkpoint with its texts, then one more op
      {"checkpoint", {elem("j", "z"), elem("k", "w"), elem("m", "n")}, 0, 0},
      // a later run retires the earlier run's value (1) and one it has not
      // reached (3), then its own
      {"other-incarnation", {}, 0, 1},
      {"forged-author", {}, 1, 0},
      {"keyless-author", {}, 1, 0},
  };
  for (const auto& c : cases) {
    const std::string bytes = seed_file(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    const auto d = decode_delta(bytes);
    ASSERT_TRUE(d.has_value()) << c.file;
    EXPECT_EQ(encode_delta(*d), bytes) << c.file;
    Beliefs l("");
    const ApplyReport r = l.apply(*d);
    EXPECT_EQ(l.live_elements(), c.live) << c.file;
    EXPECT_EQ(r.rejected, c.rejected) << c.file;
    EXPECT_FALSE(r.fallback) << c.file;
    EXPECT_EQ(l.kill_count(), c.kills) << c.file;
  }
}

// Random writers over a few keys, deltas delivered late, twice, out of order,
// cut short or not at all; then honest repair rounds. Every replica must end
// with the live set the writers meant (each identity's last value per key),
// which is also what whole states alone give.
TEST(BeliefsRandom, DeltaSyncMatchesWholeStateSync) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Node> nodes;
    for (uint8_t i = 0; i < 4; ++i) nodes.emplace_back(static_cast<uint8_t>(i + 1), kInc, kSmall);
    std::map<std::pair<size_t, std::string>, std::string> intended;  // (node, key) -> value
    struct InFlight {
      size_t to;
      std::string bytes;
    };
    std::deque<InFlight> queue;
    size_t checkpoint_transfers = 0, fallbacks = 0;
    std::vector<uint64_t> last_sent(nodes.size(), 0);
    for (int step = 0; step < 900; ++step) {
      const size_t n = rng() % nodes.size();
      const int what = static_cast<int>(rng() % 10);
      if (what < 4) {
        const std::string k = numbered("k", rng() % 6);
        if (rng() % 5 == 0) {
          nodes[n].beliefs.remove(k, nodes[n].key);
          intended.erase({n, k});
        } else {
          const std::string v = numbered("v", step);
          nodes[n].put(k, v);
          intended[{n, k}] = v;
        }
      } else if (what == 7) {
        // An eager send: the writer's own ops since its last send, to all,
        // whatever each has; one that misses it sees the next one leave a gap.
        Summary since;
        for (const auto& other : nodes) since.contexts[other.replica] = UINT64_MAX;
        since.contexts[nodes[n].replica] = last_sent[n];
        last_sent[n] = nodes[n].beliefs.context(nodes[n].replica);
        const Delta d = nodes[n].beliefs.delta_for(since);
        for (size_t to = 0; to < nodes.size(); ++to) {
          if (to != n) queue.push_back({to, encode_delta(d)});
        }
      } else if (what < 7) {
        // A delta against the receiver's summary as it is now; it may be
        // delivered much later, after other deltas.
        const size_t to = (n + 1 + rng() % (nodes.size() - 1)) % nodes.size();
        const Delta d = nodes[n].beliefs.delta_for(nodes[to].beliefs.summary());
        for (const auto& a : d.authors) checkpoint_transfers += a.checkpoint.has_value();
        queue.push_back({to, encode_delta(d)});
      } else if (!queue.empty()) {
        const size_t pick = rng() % queue.size();
        InFlight f = queue[pick];
        const int fate = static_cast<int>(rng() % 6);
        if (fate == 0) {
          queue.erase(queue.begin() + pick);  // dropped
          continue;
        }
        if (fate == 1) f.bytes.resize(rng() % f.bytes.size());  // cut short
        const auto d = decode_delta(f.bytes);
        if (fate == 1) {
          EXPECT_FALSE(d.has_value());
        } else {
          ASSERT_TRUE(d.has_value());
          fallbacks += nodes[f.to].beliefs.apply(*d).fallback;
          if (fate == 2) nodes[f.to].beliefs.apply(*d);  // twice
        }
        if (fate != 3) queue.erase(queue.begin() + pick);  // fate 3 stays for a replay
      }
    }
    // Repair: replay what is still in flight, then honest rounds.
    for (const auto& f : queue) {
      if (auto d = decode_delta(f.bytes)) nodes[f.to].beliefs.apply(*d);
    }
    for (int round = 0; round < 3; ++round) {
      for (auto& a : nodes) {
        for (auto& b : nodes) {
          if (&a != &b) sync(a.beliefs, b.beliefs);
        }
      }
    }
    Strings want;
    for (const auto& [nk, v] : intended) want.push_back(elem(nk.second, v));
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    // Whole states only, into fresh replicas.
    Beliefs whole_only("", kSmall);
    for (const auto& nd : nodes) whole_only.apply(nd.beliefs.whole());
    for (const auto& nd : nodes) {
      EXPECT_EQ(nd.beliefs.live_elements(), want) << "seed " << seed;
      expect_same(nd.beliefs, nodes[0].beliefs, "replicas differ");
      EXPECT_EQ(nd.beliefs.pending_count(), 0u);
    }
    EXPECT_EQ(whole_only.live_elements(), want) << "seed " << seed;
    EXPECT_EQ(whole_only.root(), nodes[0].beliefs.root());
    EXPECT_EQ(whole_only.summary(), nodes[0].beliefs.summary());
    EXPECT_GT(checkpoint_transfers, 0u) << "seed " << seed << ": no delta fell behind a checkpoint";
    EXPECT_GT(fallbacks, 0u) << "seed " << seed << ": no delta arrived ahead of its gap";
  }
}

Beliefs random_ledger(std::mt19937& rng, std::vector<Node>& writers) {
  for (int i = 0; i < 40; ++i) {
    Node& w = writers[rng() % writers.size()];
    const std::string k = numbered("k", rng() % 5);
    if (rng() % 6 == 0) {
      w.beliefs.remove(k, w.key);
    } else {
      w.put(k, std::to_string(rng() % 1000));
    }
  }
  Beliefs out("", kSmall);
  // Each replica has seen a random part of each writer's history.
  for (auto& w : writers) {
    Delta d = w.beliefs.whole();
    for (auto& a : d.authors) {
      // A prefix of the ops (past a checkpoint the cut could strand the
      // retirement of a checkpoint entry, and the rest would wait as
      // pending material, which is no part of a state).
      if (!a.checkpoint) a.ops.resize(rng() % (a.ops.size() + 1));
    }
    out.apply(d);
  }
  return out;
}

TEST(BeliefsJoin, CommutativeAssociativeIdempotent) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Node> writers;
    for (uint8_t i = 0; i < 3; ++i) writers.emplace_back(static_cast<uint8_t>(10 + i), kInc, kSmall);
    const Beliefs a = random_ledger(rng, writers);
    const Beliefs b = random_ledger(rng, writers);
    const Beliefs c = random_ledger(rng, writers);
    const auto join = [](Beliefs x, const Beliefs& y) {
      x.apply(y.whole());
      return x;
    };
    expect_same(join(a, b), join(b, a), "a+b vs b+a");
    expect_same(join(join(a, b), c), join(a, join(b, c)), "(a+b)+c vs a+(b+c)");
    Beliefs twice = join(a, b);
    const Beliefs once = twice;
    twice.apply(b.whole());
    twice.apply(twice.whole());
    expect_same(twice, once, "idempotent");
  }
}

// ------------------------------------------------------------------ attacks

struct Room {
  Node honest{1};
  Node hostile{9};
  Node reader{2};
  Room() {
    for (int i = 0; i < 5; ++i) honest.put(numbered("h", i), "good");
    sync(reader.beliefs, honest.beliefs);
  }
  Strings before() const { return honest.beliefs.live_elements(); }
};

TEST(BeliefsAttack, ForgedClockInV1StateRemovesNothing) {
  for (Policy policy : {Policy::SignedOnly, Policy::UnsignedAllowed}) {
    Room room;
    OrSet forged;
    forged.merge(OrSet::decode_state([&] {
                   std::string b;
                   write_varint(b, 0);
                   write_varint(b, 1);
                   write_bytes(b, room.honest.replica);
                   write_varint(b, 1000000);
                   write_varint(b, 0);
                   return b;
                 }())
                     .value());
    ASSERT_EQ(forged.clock().at(room.honest.replica), 1000000u);
    room.reader.beliefs.import_v1(forged, policy);
    EXPECT_EQ(room.reader.beliefs.live_elements(), room.before());
    EXPECT_EQ(room.reader.beliefs.context(room.honest.replica), 5u);
  }
}

TEST(BeliefsAttack, ForgedAndKeylessAddsAreRefused) {
  Room room;
  const std::string keyless = "not-a-key:0000000000000001";
  const struct {
    const char* name;
    Delta delta;
  } cases[] = {
      {"under another's tag",
       one_op(room.honest.replica, signed_op(room.hostile.key, room.honest.replica, 6, elem("h0", "evil")))},
      {"retiring another's value",
       one_op(room.hostile.replica,
              signed_op(room.hostile.key, room.hostile.replica, 1, std::nullopt,
                        {Tag{room.honest.replica, 1}}))},
      {"under an id with no key",
       one_op(keyless, signed_op(room.hostile.key, keyless, 1, elem("x", "evil")))},
      {"bad signature length", [&] {
         Op op = signed_op(room.honest.key, room.honest.replica, 6, elem("h0", "x"));
         op.signature.pop_back();
         return one_op(room.honest.replica, op);
       }()},
      {"element that fails validation",
       one_op(room.hostile.replica, signed_op(room.hostile.key, room.hostile.replica, 1, "nosep"))},
  };
  for (const auto& c : cases) {
    const ApplyReport r = room.reader.beliefs.apply(c.delta);
    EXPECT_EQ(r.rejected, 1u) << c.name;
    EXPECT_EQ(r.ops_applied, 0u) << c.name;
    EXPECT_EQ(room.reader.beliefs.live_elements(), room.before()) << c.name;
  }
  // v1 adds under a key-less id are refused even where unsigned adds pass.
  OrSet v1;
  v1.add_local("x", "keyless", keyless, room.hostile.key);
  room.reader.beliefs.import_v1(v1, Policy::UnsignedAllowed);
  EXPECT_EQ(room.reader.beliefs.live_elements(), room.before());
  // And forged v1 adds under an honest tag are refused by default.
  OrSet forged;
  forged.add_local("h0", "evil", room.honest.replica, room.hostile.key);
  room.reader.beliefs.import_v1(forged, Policy::SignedOnly);
  EXPECT_EQ(room.reader.beliefs.live_elements(), room.before());
}

TEST(BeliefsAttack, ForgedLegacyAddGivesWayToTheAuthorsOwnOp) {
  Room room;
  // Under the mixed-version policy a v1 add under the honest tag (h, 6) is
  // shown, but the author's real op 6 decides it.
  OrSet forged;
  for (int i = 0; i < 5; ++i) forged.add_local("pad", std::to_string(i), room.honest.replica, room.hostile.key);
  forged.add_local("h9", "evil", room.honest.replica, room.hostile.key);  // tag (h, 6)
  room.reader.beliefs.import_v1(forged, Policy::UnsignedAllowed);
  EXPECT_EQ(room.reader.beliefs.legacy_count(), 1u);  // counters 1..5 are already decided
  EXPECT_EQ(room.reader.beliefs.values_for_key("h9"), (Strings{"evil"}));
  room.honest.put("h9", "real");
  sync(room.reader.beliefs, room.honest.beliefs);
  EXPECT_EQ(room.reader.beliefs.values_for_key("h9"), (Strings{"real"}));
  EXPECT_EQ(room.reader.beliefs.legacy_count(), 0u);
  expect_same(room.reader.beliefs, room.honest.beliefs, "after the real op");
}

TEST(BeliefsAttack, WithheldElementBlocksInsteadOfRemoving) {
  Room room;
  const Strings before = room.before();
  room.honest.put("h5", "new");   // op 6
  room.honest.put("h6", "newer");  // op 7
  Delta d = room.honest.beliefs.delta_for(room.reader.beliefs.summary());
  ASSERT_EQ(d.authors.size(), 1u);
  ASSERT_EQ(d.authors[0].ops.size(), 2u);
  d.authors[0].ops[0].element.reset();  // sent as hash only, though it is live
  const ApplyReport r = room.reader.beliefs.apply(d);
  EXPECT_TRUE(r.fallback);
  EXPECT_EQ(room.reader.beliefs.context(room.honest.replica), 5u);
  EXPECT_EQ(room.reader.beliefs.live_elements(), before);
  sync(room.reader.beliefs, room.honest.beliefs);  // an honest peer repairs it
  expect_same(room.reader.beliefs, room.honest.beliefs, "after repair");

  // A checkpoint whose live texts are withheld is not applied at all.
  Node writer(3, kInc, kSmall);
  for (int i = 0; i < 70; ++i) writer.put(numbered("w", i % 20), std::to_string(i));
  Delta cp = writer.beliefs.whole();
  ASSERT_TRUE(cp.authors[0].checkpoint.has_value());
  ASSERT_FALSE(cp.authors[0].texts.empty());
  cp.authors[0].texts.erase(cp.authors[0].texts.begin());
  Beliefs fresh("");
  EXPECT_TRUE(fresh.apply(cp).fallback);
  EXPECT_EQ(fresh.context(writer.replica), 0u);
  fresh.apply(writer.beliefs.whole());
  expect_same(fresh, writer.beliefs, "after the whole checkpoint");
}

TEST(BeliefsAttack, ReplayedOldAddStaysRemovedAfterItsTombstoneIsGone) {
  Node author(4, kInc, kSmall), reader(5, kInc, kSmall);
  author.put("k", "old");
  const std::string old_bytes = encode_delta(author.beliefs.whole());
  OrSet old_v1;
  old_v1.add_local("k", "old", author.replica, author.key);  // the same tag (author, 1) in v1 form
  const int writes = static_cast<int>(kSmall.retain_ops + 3 * kSmall.checkpoint_every);
  for (int i = 0; i < writes; ++i) author.put("k", std::to_string(i));
  sync(reader.beliefs, author.beliefs);
  EXPECT_EQ(reader.beliefs.kill_count(), 0u);  // nothing kept for the removal
  EXPECT_LE(author.beliefs.ops_held(), kSmall.retain_ops + kSmall.checkpoint_every);
  EXPECT_LE(reader.beliefs.ops_held(), kSmall.retain_ops + kSmall.checkpoint_every);
  reader.beliefs.apply(*decode_delta(old_bytes));
  reader.beliefs.import_v1(old_v1, Policy::UnsignedAllowed);
  expect_same(reader.beliefs, author.beliefs, "replay");
  EXPECT_EQ(reader.beliefs.values_for_key("k"), (Strings{std::to_string(writes - 1)}));
  // A newcomer who sees the old add first still ends without it.
  Beliefs newcomer("", kSmall);
  newcomer.apply(*decode_delta(old_bytes));
  EXPECT_EQ(newcomer.values_for_key("k"), (Strings{"old"}));
  newcomer.apply(author.beliefs.whole());
  expect_same(newcomer, author.beliefs, "newcomer");
}

TEST(BeliefsAttack, LyingSummaryAndFloodsCostOnlyTheLiar) {
  Room room;
  const Strings before = room.before();
  // A summary that claims more than it has gets less, never a removal.
  Summary lie = room.reader.beliefs.summary();
  lie.contexts[room.honest.replica] = 1000;
  room.honest.put("h0", "v2");
  EXPECT_TRUE(room.honest.beliefs.delta_for(lie).authors.empty());
  // Ops far ahead of the context wait in a bounded buffer.
  Delta flood;
  flood.authors.push_back(AuthorDelta{room.hostile.replica, std::nullopt, {}, {}});
  for (uint64_t c = 10; c < 10 + 3 * kMaxPendingPerAuthor; ++c) {
    flood.authors[0].ops.push_back(
        signed_op(room.hostile.key, room.hostile.replica, c, elem("f", std::to_string(c))));
  }
  const ApplyReport r = room.reader.beliefs.apply(flood);
  EXPECT_EQ(room.reader.beliefs.pending_count(), kMaxPendingPerAuthor);
  EXPECT_EQ(r.rejected, 2 * kMaxPendingPerAuthor);
  EXPECT_EQ(room.reader.beliefs.live_elements(), before);
}

TEST(BeliefsIncarnations, RetiringAnEarlierRunSurvivesEveryOrder) {
  Node run1(6, "00000000000000aa", kSmall), run2(6, "00000000000000bb", kSmall);
  run1.put("k", "first");
  sync(run2.beliefs, run1.beliefs);
  run2.put("k", "second");  // retires (run1, 1)
  EXPECT_EQ(run2.beliefs.values_for_key("k"), (Strings{"second"}));
  // Receiver A hears run2 before run1; B the other way round.
  Beliefs a(""), b("");
  a.apply(run2.beliefs.delta_for(Summary{{{run1.replica, 1}}, {}}));
  EXPECT_EQ(a.kill_count(), 1u);
  a.apply(run1.beliefs.whole());
  EXPECT_EQ(a.kill_count(), 0u);
  b.apply(run1.beliefs.whole());
  b.apply(run2.beliefs.whole());
  expect_same(a, run2.beliefs, "run2 first");
  expect_same(b, run2.beliefs, "run1 first");
  // run1's own checkpoint, made without knowing, still lists "first"; it
  // does not bring it back.
  for (int i = 0; i < static_cast<int>(kSmall.checkpoint_every) + 1; ++i) {
    run1.put("j", std::to_string(i));
  }
  ASSERT_TRUE(run1.beliefs.whole().authors[0].checkpoint.has_value());
  a.apply(run1.beliefs.whole());
  b.apply(run1.beliefs.whole());
  Beliefs c("");
  c.apply(run1.beliefs.whole());
  c.apply(run2.beliefs.whole());
  for (const Beliefs* l : {&a, &b, &c}) {
    EXPECT_EQ(l->values_for_key("k"), (Strings{"second"}));
  }
  expect_same(a, c, "late checkpoint");
}

TEST(BeliefsV1, LoadedStateJoinsAndOwnWritesRetireIt) {
  // A log written today: one identity's values, and a tombstone.
  Node me(7, "0000000000000001");
  OrSet old(me.replica, 256);
  old.add_local("a", "1", me.replica, me.key);
  old.add_local("b", "1", me.replica, me.key);
  old.add_local("b", "2", me.replica, me.key);
  const auto decoded = OrSet::decode_state(old.encode_state());
  ASSERT_TRUE(decoded.has_value());
  Node now(7, "0000000000000002");  // the new run writes under a fresh incarnation
  now.beliefs.import_v1(*decoded, Policy::UnsignedAllowed);
  EXPECT_EQ(now.beliefs.live_elements(), old.live_elements());
  EXPECT_EQ(now.beliefs.root(), old.root_digest());
  now.put("b", "3");  // retires the loaded value of its own key
  EXPECT_EQ(now.beliefs.values_for_key("b"), (Strings{"3"}));
  // A peer holding the old v1 value drops it on the signed retirement.
  Beliefs peer("");
  peer.import_v1(*decoded, Policy::UnsignedAllowed);
  sync(peer, now.beliefs);
  EXPECT_EQ(peer.values_for_key("b"), (Strings{"3"}));
  EXPECT_EQ(peer.values_for_key("a"), (Strings{"1"}));
  // Under the default policy only the signed tombstone of the v1 state acts.
  Beliefs strict("");
  strict.import_v1(*decoded, Policy::SignedOnly);
  EXPECT_TRUE(strict.live_elements().empty());
}

}  // namespace
}  // namespace tavrin
