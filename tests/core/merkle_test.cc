/*
 * Checks the Merkle root over a list of digests. Each leaf is hashed under a 0x00 prefix, and the
 * leaf nodes are sorted. Each level then pairs neighbours under a 0x01 prefix, repeating the last
 * node when the level is odd. Small cases are rebuilt by hand with the same helpers, and larger
 * ones are compared against a plain level-by-level construction. l1_root is checked to be the
 * first 16 hex digits of that root, taken over the hashes of an OrSet's live elements.
 */
#include "core/merkle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/identity.h"
#include "core/orset.h"

namespace tavrin {
namespace {

// Distinct test digests: the SHA-256 of a short text carrying the number, so leaf(i) and leaf(j)
// differ whenever i and j do.
Digest leaf(int i) { return sha256("leaf " + std::to_string(i)); }

// One prefix byte, then the raw bytes of each digest in order; the prefix separates leaf hashing
// (0x00) from inner hashing (0x01).
std::string cat(uint8_t prefix, std::initializer_list<Digest> parts) {
  std::string s(1, static_cast<char>(prefix));
  for (const Digest& d : parts) s.append(as_view(d));
  return s;
}

Digest leaf_node(const Digest& v) { return sha256(cat(0x00, {v})); }
Digest inner_node(const Digest& l, const Digest& r) { return sha256(cat(0x01, {l, r})); }

TEST(Merkle, EmptyAndSingle) {
  // An empty list has a fixed root rather than failing, and a single leaf's root is its leaf node
  // with no inner level above it. l1_root of an empty set is the first 16 hex digits of that fixed
  // root.
  EXPECT_EQ(merkle_root({}), sha256(std::string("\0empty", 6)));
  EXPECT_EQ(merkle_root({leaf(1)}), leaf_node(leaf(1)));
  EXPECT_EQ(l1_root(OrSet()), to_hex(sha256(std::string("\0empty", 6))).substr(0, 16));
}

TEST(Merkle, ThreeLeavesByHand) {
  // Sorting the leaf nodes is what makes the root independent of input order; with three nodes the
  // odd level pairs nodes[2] with itself.
  std::vector<Digest> nodes = {leaf_node(leaf(1)), leaf_node(leaf(2)), leaf_node(leaf(3))};
  std::sort(nodes.begin(), nodes.end());
  const Digest want = inner_node(inner_node(nodes[0], nodes[1]), inner_node(nodes[2], nodes[2]));
  EXPECT_EQ(merkle_root({leaf(3), leaf(1), leaf(2)}), want);
}

TEST(Merkle, FiveLeavesRepeatTheLastNodeOnEveryOddLevel) {
  std::vector<Digest> n;
  for (int i = 0; i < 5; ++i) n.push_back(leaf_node(leaf(i)));
  std::sort(n.begin(), n.end());
  // Five leaf nodes give levels of 5, 3 and 2 nodes. The fifth pairs with itself, and then c pairs
  // with itself again on the level of three.
  const Digest a = inner_node(n[0], n[1]), b = inner_node(n[2], n[3]), c = inner_node(n[4], n[4]);
  const Digest want = inner_node(inner_node(a, b), inner_node(c, c));
  EXPECT_EQ(merkle_root({leaf(4), leaf(0), leaf(3), leaf(1), leaf(2)}), want);
}

TEST(Merkle, OrderIndependentAndMultisetSensitive) {
  std::vector<Digest> leaves;
  for (int i = 0; i < 37; ++i) leaves.push_back(leaf(i));
  const Digest root = merkle_root(leaves);
  std::reverse(leaves.begin(), leaves.end());
  EXPECT_EQ(merkle_root(leaves), root);
  std::rotate(leaves.begin(), leaves.begin() + 11, leaves.end());
  EXPECT_EQ(merkle_root(leaves), root);

  // Sorting keeps duplicates: a repeated leaf adds a node and changes the root.
  EXPECT_NE(merkle_root({leaf(1), leaf(1)}), merkle_root({leaf(1)}));
  leaves.push_back(leaves.front());
  EXPECT_NE(merkle_root(leaves), root);
}

// The tree built the plain way, level by level into new vectors.
Digest reference_root(const std::vector<Digest>& leaves) {
  std::vector<Digest> level;
  for (const Digest& v : leaves) level.push_back(leaf_node(v));
  std::sort(level.begin(), level.end());
  while (level.size() > 1) {
    // Pads an odd level with a copy of its last node before pairing, the rule the hand-built cases
    // check. The leaf list must be non-empty, since level[0] is read after the loop.
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<Digest> next;
    for (size_t i = 0; i < level.size(); i += 2) next.push_back(inner_node(level[i], level[i + 1]));
    level = std::move(next);
  }
  return level[0];
}

TEST(Merkle, LargeListsMatchThePlainConstruction) {
  // Sizes on both sides of the switch to bucketed sorting, with repeated
  // leaves crowding single buckets.
  for (int n : {2, 4095, 4096, 20001}) {
    std::vector<Digest> leaves;
    // Indices with i % 997 == 5 reuse leaf 5, and 40 extra copies of leaf 7 follow, so equal
    // digests meet in the sort. Reversing keeps the input out of sorted order.
    for (int i = 0; i < n; ++i) leaves.push_back(leaf(i % 997 == 5 ? 5 : i));
    for (int i = 0; i < 40; ++i) leaves.push_back(leaf(7));
    std::reverse(leaves.begin(), leaves.end());
    EXPECT_EQ(merkle_root(leaves), reference_root(leaves)) << n;
  }
}

TEST(Merkle, L1RootDependsOnLiveElementsOnly) {
  const SigningKey kx = SigningKey::from_seed(Seed{1});
  const SigningKey ky = SigningKey::from_seed(Seed{2});
  const std::string rx = to_hex(std::string_view(
                             reinterpret_cast<const char*>(kx.public_key().data()), 32)) +
                         ":0000000000000001";
  const std::string ry = to_hex(std::string_view(
                             reinterpret_cast<const char*>(ky.public_key().data()), 32)) +
                         ":0000000000000002";
  OrSet a(rx, 256), b(ry, 256);
  // add_local of a second value under the same key by the same replica retires the first, so a
  // holds a tombstone for "old" that b lacks.
  a.add_local("k", "old", rx, kx);  // retired below: leaves a tombstone behind
  a.add_local("k", "v", rx, kx);
  a.add_local("j", "w", rx, kx);
  b.add_local("j", "w", ry, ky);
  b.add_local("k", "v", ry, ky);
  EXPECT_EQ(l1_root(a), l1_root(b));  // different tags, clocks and tombstones

  // Each leaf is the SHA-256 of a live element: key and value joined by a NUL byte.
  std::vector<Digest> leaves = {sha256(std::string("j\0w", 3)), sha256(std::string("k\0v", 3))};
  EXPECT_EQ(l1_root(a), to_hex(merkle_root(leaves)).substr(0, 16));
  EXPECT_EQ(l1_root(a).size(), 16u);

  OrSet merged(rx, 256);
  merged.merge(b);
  EXPECT_EQ(l1_root(merged), l1_root(a));
  // b's new value for k retires its own k\0v, so its live set becomes j\0w and k\0z.
  b.add_local("k", "z", ry, ky);
  EXPECT_NE(l1_root(b), l1_root(a));
}

}  // namespace
}  // namespace tavrin
