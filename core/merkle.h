// Order-independent Merkle root over 32-byte leaves.
//
// leaf node  = SHA-256(00 || leaf); nodes sorted ascending (duplicates kept);
// inner node = SHA-256(01 || left || right), an odd level repeats its last
// node; the empty list has the root SHA-256(00 "empty").
#ifndef TAVRIN_CORE_MERKLE_H_
#define TAVRIN_CORE_MERKLE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.h"

namespace tavrin {

Digest merkle_root(std::vector<Digest> leaves);

// The L1 root text of a root digest: its first 8 bytes as 16 lowercase hex
// characters.
std::string l1_root(const Digest& root);

// The leaf node of an L1 element: SHA-256(00 || SHA-256(element)).
Digest element_leaf_node(std::string_view element);

// The same root as merkle_root, kept up to date as leaf nodes come and go.
//
// Holds the sorted leaf level and the inner levels from the fourth up; the
// three lowest inner levels are cheaper to hash again from the leaves than to
// keep (they would cost 28 of every 32 bytes the tree holds). A change at
// leaf position p shifts every pairing after p, so only the nodes above
// positions p.. are hashed again (and when a leaf only moves from p to q, the
// nodes above p..q); with nothing changed the root is returned
// as it is. Changes are queued and applied in one merge pass when the root is
// asked for, so a merge that adds thousands of elements costs one pass.
class MerkleCache {
 public:
  // Starts over from unsorted leaf nodes.
  void reset(std::vector<Digest> leaf_nodes);
  void add(const Digest& leaf_node) { adds_.push_back(leaf_node); }
  void remove(const Digest& leaf_node) { removes_.push_back(leaf_node); }
  // Nothing when a removed node was never added: the owner's bookkeeping is
  // broken and it should reset the cache from its elements.
  std::optional<Digest> root();
  size_t size() const { return leaves_.size() + adds_.size() - removes_.size(); }
  // Inner nodes hashed so far (for benchmarks).
  uint64_t inner_hashes() const { return inner_hashes_; }

 private:
  bool apply_pending();
  void recompute();

  std::vector<Digest> leaves_;  // sorted leaf nodes
  std::vector<Digest> adds_, removes_;
  // levels_[0] is inner level 4 (one node per 16 leaves), then upwards to the
  // single top node. Empty while the tree is small enough to hash whole.
  std::vector<std::vector<Digest>> levels_;
  size_t dirty_ = 0;  // first leaf position that changed; npos when none
  // Just past the last position that changed, when the leaf count stayed
  // (an overwrite moves one leaf: the pairs after both ends are as before);
  // npos: everything from dirty_ on.
  size_t dirty_end_ = static_cast<size_t>(-1);
  Digest root_{};
  uint64_t inner_hashes_ = 0;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_MERKLE_H_
