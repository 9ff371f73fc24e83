// The incremental root against the root hashed from scratch, after every kind
// of change a set goes through: local writes, merges, remote removals,
// pruning, decoding, dropping invalid elements, copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/hash.h"
#include "core/identity.h"
#include "core/merkle.h"
#include "core/orset.h"

namespace tavrin {
namespace {

// prefix followed by the number (built in a buffer: GCC 12 warns falsely
// about std::string concatenation here).
std::string named(const char* prefix, uint64_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu", prefix, static_cast<unsigned long long>(i));
  return buf;
}

Digest leaf_node_of(const Digest& leaf) {
  std::string buf(1, '\0');
  buf.append(as_view(leaf));
  return sha256(buf);
}

// The root as defined: every live element hashed, the tree built whole.
Digest scratch_root(const OrSet& set) {
  std::vector<Digest> leaves;
  for (const std::string& e : set.live_elements()) leaves.push_back(sha256(e));
  return merkle_root(std::move(leaves));
}

TEST(MerkleCache, RandomAddsAndRemovesWithDuplicates) {
  std::mt19937_64 rng(7);
  MerkleCache cache;
  std::vector<Digest> leaves;  // the multiset the cache should hold
  for (int step = 0; step < 400; ++step) {
    // Batches of one to a few hundred changes, so both the one-by-one and
    // the merge-pass paths run, at sizes on both sides of the small tree and
    // across several kept levels.
    const size_t batch = step % 5 == 0 ? 1 + rng() % 300 : 1 + rng() % 6;
    const bool grow = leaves.size() < 40 || rng() % 3 != 0;
    for (size_t i = 0; i < batch; ++i) {
      if (grow || leaves.empty()) {
        // One in eight repeats a leaf already present.
        Digest leaf = !leaves.empty() && rng() % 8 == 0 ? leaves[rng() % leaves.size()]
                                                         : sha256(std::to_string(rng()));
        leaves.push_back(leaf);
        cache.add(leaf_node_of(leaf));
      } else {
        const size_t k = rng() % leaves.size();
        cache.remove(leaf_node_of(leaves[k]));
        leaves.erase(leaves.begin() + static_cast<long>(k));
      }
    }
    const std::optional<Digest> got = cache.root();
    ASSERT_TRUE(got.has_value()) << step;
    ASSERT_EQ(*got, merkle_root(leaves)) << "step " << step << ", " << leaves.size() << " leaves";
    ASSERT_EQ(cache.root(), got);  // asked again with nothing changed
  }
}

TEST(MerkleCache, EveryInsertionPositionAroundBlockEdges) {
  // Sizes around the small-tree limit and the 16-leaf blocks; a new leaf at
  // each position in turn (first, middle, last) and then its removal.
  for (size_t n : {63u, 64u, 65u, 79u, 80u, 81u, 255u, 256u, 257u}) {
    std::vector<Digest> leaves;
    for (size_t i = 0; i < n; ++i) leaves.push_back(sha256(named("n", i)));
    std::vector<Digest> nodes;
    for (const Digest& l : leaves) nodes.push_back(leaf_node_of(l));
    MerkleCache cache;
    cache.reset(nodes);
    ASSERT_EQ(cache.root(), merkle_root(leaves)) << n;
    for (int probe = 0; probe < 24; ++probe) {
      const Digest extra = sha256(named("extra", probe));
      cache.add(leaf_node_of(extra));
      leaves.push_back(extra);
      ASSERT_EQ(cache.root(), merkle_root(leaves)) << n << " add " << probe;
      cache.remove(leaf_node_of(extra));
      leaves.pop_back();
      ASSERT_EQ(cache.root(), merkle_root(leaves)) << n << " remove " << probe;
    }
    // Shrinking one leaf at a time down through every level count.
    while (!leaves.empty()) {
      cache.remove(leaf_node_of(leaves.back()));
      leaves.pop_back();
      ASSERT_EQ(cache.root(), merkle_root(leaves)) << n << " shrink to " << leaves.size();
    }
  }
}

TEST(MerkleCache, MovesThatKeepTheCountHashOnlyBetweenTheirEnds) {
  // Overwrites replace one leaf by another: the count stays, and only the
  // span between the two positions shifts. Batches of one to twenty such
  // swaps, checked against the whole construction.
  std::mt19937_64 rng(3);
  std::vector<Digest> leaves;
  for (int i = 0; i < 3000; ++i) leaves.push_back(sha256(named("m", i)));
  std::vector<Digest> nodes;
  for (const Digest& l : leaves) nodes.push_back(leaf_node_of(l));
  MerkleCache cache;
  cache.reset(nodes);
  ASSERT_EQ(cache.root(), merkle_root(leaves));
  uint64_t next = 100000, single_hashes = 0, singles = 0;
  for (int step = 0; step < 120; ++step) {
    const size_t swaps = step % 4 == 0 ? 1 + rng() % 20 : 1;
    const uint64_t hashed_before = cache.inner_hashes();
    for (size_t i = 0; i < swaps; ++i) {
      const size_t k = rng() % leaves.size();
      cache.remove(leaf_node_of(leaves[k]));
      leaves[k] = sha256(named("m", next++));
      cache.add(leaf_node_of(leaves[k]));
    }
    ASSERT_EQ(cache.root(), merkle_root(leaves)) << step;
    if (swaps == 1) {
      single_hashes += cache.inner_hashes() - hashed_before;
      ++singles;
    }
  }
  // Two random positions lie a third of the tree apart on average; hashing
  // on to the end would cost two thirds.
  EXPECT_LT(double(single_hashes) / singles, 0.5 * leaves.size());
}

TEST(MerkleCache, RemovingWhatIsNotThereIsReported) {
  MerkleCache cache;
  cache.add(sha256("a"));
  EXPECT_TRUE(cache.root().has_value());
  cache.remove(sha256("b"));
  EXPECT_FALSE(cache.root().has_value());
  cache.reset({sha256("a")});
  EXPECT_EQ(cache.root(), sha256("a"));  // one leaf node is the root
}

struct Writer {
  SigningKey key;
  std::string replica;
  explicit Writer(uint8_t fill, const char* incarnation = "00000000000000a1")
      : key(SigningKey::from_seed(seed(fill))),
        replica(to_hex(std::string_view(reinterpret_cast<const char*>(key.public_key().data()),
                                        32)) +
                ":" + incarnation) {}
  static Seed seed(uint8_t fill) {
    Seed s;
    s.fill(fill);
    return s;
  }
};

TEST(RootCache, FollowsEveryKindOfChange) {
  std::mt19937_64 rng(11);
  const Writer writers[] = {Writer(1), Writer(2), Writer(3), Writer(1, "00000000000000b2")};
  OrSet local(writers[0].replica, 1);
  std::vector<OrSet> peers;
  for (int i = 1; i < 4; ++i) peers.emplace_back(writers[i].replica, 1);

  const auto check = [&](const OrSet& set, const std::string& what) {
    ASSERT_EQ(set.root_digest(), scratch_root(set)) << what;
    ASSERT_EQ(l1_root(set), to_hex(scratch_root(set)).substr(0, 16)) << what;
  };
  const auto key = [&](size_t range) { return named("k", rng() % range); };

  check(local, "empty");
  for (int step = 0; step < 300; ++step) {
    const std::string at = "step " + std::to_string(step);
    const size_t range = step < 150 ? 60 : 400;  // small tree first, then a larger one
    switch (rng() % 7) {
      case 0:
      case 1:  // local writes: new keys and overwrites
        for (int i = 0, n = 1 + rng() % 20; i < n; ++i) {
          local.add_local(key(range), std::to_string(rng() % 4), writers[0].replica,
                          writers[0].key);
        }
        check(local, at + " add_local");
        break;
      case 2: {  // a peer writes, then its state arrives (decoded, as from the wire)
        const size_t p = rng() % peers.size();
        for (int i = 0, n = 1 + rng() % 40; i < n; ++i) {
          peers[p].add_local(key(range), std::to_string(rng() % 4), writers[p + 1].replica,
                             writers[p + 1].key);
        }
        OrSet received = OrSet::decode_state(peers[p].encode_state()).value();
        check(received, at + " decoded");
        received.drop_invalid_elements();
        local.merge(received);
        check(local, at + " merge");
        break;
      }
      case 3: {  // the peer learns ours and overwrites much of it: merge removes
        const size_t p = rng() % peers.size();
        peers[p].merge(local);
        check(peers[p], at + " peer merge");
        local.merge(peers[p]);
        check(local, at + " merge back");
        break;
      }
      case 4: {  // a remote removal of one of our own tags
        if (local.entries().empty()) break;
        auto it = local.entries().begin();
        std::advance(it, static_cast<long>(rng() % local.entries().size()));
        const std::string element = it->first;
        const Tag tag = *it->second.begin();
        for (const Writer& w : writers) {
          if (w.replica == tag.replica) {
            local.apply_tombstone(tag, element, w.key.sign(tombstone_message(tag, element)));
          }
        }
        check(local, at + " tombstone");
        break;
      }
      case 5:  // pruning and the clock that drives it
        local.advance_collection_clock();
        local.advance_collection_clock();
        local.prune_incarnations();
        check(local, at + " prune");
        break;
      case 6: {  // copies and a round trip keep or rebuild the cache
        OrSet copy = local;
        copy.add_local("copy-only", "x", writers[0].replica, writers[0].key);
        check(copy, at + " copy");
        check(local, at + " original after copy");
        OrSet back = OrSet::decode_state(local.encode_state()).value();
        check(back, at + " round trip");
        local = back;
        local.set_own_replica(writers[0].replica);
        check(local, at + " assigned");
        break;
      }
    }
  }
  EXPECT_GT(local.size(), 64u);  // the larger tree was reached
}

TEST(RootCache, ReceivedInvalidAndEmptyElementsAreNotLive) {
  // A received state holding an element without a separator and one without
  // tags: the root counts neither, before and after dropping.
  const Writer w(5);
  std::string buf;
  write_varint(buf, 3);
  write_bytes(buf, "no separator");
  write_varint(buf, 1);
  write_bytes(buf, w.replica);
  write_varint(buf, 1);
  write_bytes(buf, std::string("k\0v", 3));
  write_varint(buf, 0);  // no tags: not live
  write_bytes(buf, std::string("j\0w", 3));
  write_varint(buf, 1);
  write_bytes(buf, w.replica);
  write_varint(buf, 2);
  write_varint(buf, 0);
  write_varint(buf, 0);
  OrSet got = OrSet::decode_state(buf).value();
  EXPECT_EQ(got.root_digest(), scratch_root(got));
  EXPECT_EQ(got.live_elements(), (std::vector<std::string>{std::string("j\0w", 3), "no separator"}));
  got.drop_invalid_elements();
  EXPECT_EQ(got.root_digest(), merkle_root({sha256(std::string("j\0w", 3))}));
}

}  // namespace
}  // namespace tavrin
