#include "core/merkle.h"

#include <algorithm>
#include <cstring>


namespace tavrin {

namespace {

constexpr uint8_t kLeafPrefix = 0x00;
constexpr uint8_t kInnerPrefix = 0x01;
constexpr size_t kClean = static_cast<size_t>(-1);
// Leaves under one node of the lowest kept level (inner level 4).
constexpr size_t kBlockShift = 4;
constexpr size_t kBlock = size_t{1} << kBlockShift;
// Up to this many leaves the whole tree is hashed again on a change.
constexpr size_t kSmallTree = 4 * kBlock;
// Up to this many queued changes are applied one by one (a binary search and
// a move each); more are sorted and merged in one pass.
constexpr size_t kFewChanges = 8;

bool less(const Digest& a, const Digest& b) { return std::memcmp(a.data(), b.data(), 32) < 0; }

void hash_inner(const Digest& left, const Digest& right, Digest& out) {
  uint8_t inner[65];
  inner[0] = kInnerPrefix;
  std::memcpy(inner + 1, left.data(), 32);
  std::memcpy(inner + 33, right.data(), 32);
  sha256_to(inner, sizeof inner, out.data());
}

void hash_leaf_node(const uint8_t* leaf32, uint8_t* out) {
  uint8_t buf[33];
  buf[0] = kLeafPrefix;
  std::memcpy(buf + 1, leaf32, 32);
  sha256_to(buf, sizeof buf, out);
}

// Sorts nodes ascending into out. Leaf nodes are SHA-256 outputs, spread
// evenly over their first two bytes, so one counting pass on those bytes puts
// most nodes in place and leaves buckets of one or two; a comparison sort of
// the whole array would cost a sizeable fraction of the hashing itself.
void sort_nodes(std::vector<Digest>& nodes, std::vector<Digest>& out) {
  constexpr size_t kBuckets = 1 << 16;
  if (nodes.size() < kBuckets / 16) {
    std::sort(nodes.begin(), nodes.end(), less);
    out.swap(nodes);
    return;
  }
  const auto bucket = [](const Digest& d) { return (size_t{d[0]} << 8) | d[1]; };
  std::vector<uint32_t> start(kBuckets + 1, 0);
  for (const Digest& d : nodes) ++start[bucket(d) + 1];
  for (size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
  out.resize(nodes.size());
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (const Digest& d : nodes) out[next[bucket(d)]++] = d;
  }
  for (size_t b = 0; b < kBuckets; ++b) {
    const auto first = out.begin() + start[b], last = out.begin() + start[b + 1];
    if (last - first < 2) continue;
    if (last - first > 16) {
      // Crafted leaves can crowd one bucket; stay n log n for them.
      std::sort(first, last, less);
      continue;
    }
    for (auto i = first + 1; i != last; ++i) {
      const Digest v = *i;
      auto j = i;
      for (; j != first && less(v, *(j - 1)); --j) *j = *(j - 1);
      *j = v;
    }
  }
}

Digest empty_root() { return sha256(std::string_view("\0empty", 6)); }

// The tree over sorted leaf nodes, hashed in place: node i of the next level
// overwrites slot i, read from slots 2i and 2i+1, which no later node of the
// level reads again.
Digest root_of_sorted(std::vector<Digest> nodes) {
  if (nodes.empty()) return empty_root();
  size_t count = nodes.size();
  while (count > 1) {
    const size_t pairs = (count + 1) / 2;
    for (size_t i = 0; i < pairs; ++i) {
      const size_t left = 2 * i;
      const size_t right = left + 1 < count ? left + 1 : left;  // odd: repeat the last
      hash_inner(nodes[left], nodes[right], nodes[i]);
    }
    count = pairs;
  }
  return nodes[0];
}

// The level-4 node over up to 16 leaves that start at a multiple of 16. Only
// the last block of a level can be short, and its local odd-repeats are then
// exactly the level's: its nodes are the tail of every level below.
Digest block_node(const Digest* leaves, size_t m) {
  Digest buf[kBlock / 2];
  const Digest* src = leaves;
  size_t count = m;
  for (size_t level = 0; level < kBlockShift; ++level) {
    const size_t pairs = (count + 1) / 2;
    for (size_t i = 0; i < pairs; ++i) {
      const size_t right = 2 * i + 1 < count ? 2 * i + 1 : 2 * i;
      hash_inner(src[2 * i], src[right], buf[i]);
    }
    src = buf;
    count = pairs;
  }
  return buf[0];
}

}  // namespace

Digest element_leaf_node(std::string_view element) {
  Digest leaf;
  sha256_to(element.data(), element.size(), leaf.data());
  hash_leaf_node(leaf.data(), leaf.data());
  return leaf;
}

Digest merkle_root(std::vector<Digest> leaves) {
  for (Digest& d : leaves) hash_leaf_node(d.data(), d.data());
  std::vector<Digest> sorted;
  sort_nodes(leaves, sorted);
  return root_of_sorted(std::move(sorted));
}

void MerkleCache::reset(std::vector<Digest> leaf_nodes) {
  leaves_.clear();
  sort_nodes(leaf_nodes, leaves_);
  adds_.clear();
  removes_.clear();
  levels_.clear();
  dirty_ = 0;
  dirty_end_ = kClean;
}

bool MerkleCache::apply_pending() {
  if (adds_.empty() && removes_.empty()) return true;
  bool consistent = true;
  const size_t before = leaves_.size();
  const size_t changes = adds_.size() + removes_.size();
  const bool was_clean = dirty_ == kClean;
  size_t end = 0;  // past the last changed position, if the count stays
  if (changes <= kFewChanges) {
    // Adds first: a node added and removed again within one batch must be
    // there when its removal comes.
    for (const Digest& d : adds_) {
      const auto pos = std::upper_bound(leaves_.begin(), leaves_.end(), d, less);
      dirty_ = std::min<size_t>(dirty_, pos - leaves_.begin());
      end = std::max<size_t>(end, pos - leaves_.begin() + 1);
      leaves_.insert(pos, d);
    }
    for (const Digest& d : removes_) {
      const auto pos = std::lower_bound(leaves_.begin(), leaves_.end(), d, less);
      if (pos == leaves_.end() || *pos != d) {
        consistent = false;
        continue;
      }
      dirty_ = std::min<size_t>(dirty_, pos - leaves_.begin());
      end = std::max<size_t>(end, pos - leaves_.begin() + 1);
      leaves_.erase(pos);
    }
    // Each change shifts what follows it by one; with the count back where
    // it was, nothing beyond the last change (give or take one position per
    // change, for the shifts in between) has moved.
    end += changes;
  } else {
    std::sort(adds_.begin(), adds_.end(), less);
    std::sort(removes_.begin(), removes_.end(), less);
    std::vector<Digest> next;
    next.reserve(leaves_.size() + adds_.size());
    // One pass over the old leaves and the adds in order; each removal
    // cancels one equal node as it goes by.
    auto a = adds_.begin();
    auto r = removes_.begin();
    const auto emit = [&](const Digest& d) {
      while (r != removes_.end() && less(*r, d)) {
        consistent = false;  // removal of a node that is not there
        ++r;
      }
      if (r != removes_.end() && *r == d) {
        ++r;
        return;
      }
      next.push_back(d);
    };
    for (const Digest& d : leaves_) {
      while (a != adds_.end() && !less(d, *a)) emit(*a++);
      emit(d);
    }
    while (a != adds_.end()) emit(*a++);
    if (r != removes_.end()) consistent = false;
    const auto diff = std::mismatch(leaves_.begin(), leaves_.end(), next.begin(), next.end());
    if (diff.first != leaves_.end() || diff.second != next.end()) {
      dirty_ = std::min<size_t>(dirty_, diff.first - leaves_.begin());
    }
    if (next.size() == leaves_.size()) {
      const auto tail = std::mismatch(leaves_.rbegin(), leaves_.rend(), next.rbegin());
      end = static_cast<size_t>(leaves_.rend() - tail.first);
    }
    leaves_.swap(next);
  }
  adds_.clear();
  removes_.clear();
  if (leaves_.size() != before) end = kClean;
  dirty_end_ = was_clean ? end : std::max(dirty_end_, end);
  return consistent;
}

void MerkleCache::recompute() {
  const size_t n = leaves_.size();
  if (n <= kSmallTree) {
    levels_.clear();
    root_ = root_of_sorted(leaves_);
    inner_hashes_ += n;  // n - 1 pairs plus the odd repeats, near enough
    return;
  }
  // A tree that was small, or just reset, has no kept levels yet. Nodes
  // [from, to) of each level are hashed again; to is the level's end unless
  // the change was confined (the leaf count stayed).
  const bool fresh = levels_.empty();
  const bool to_end = fresh || dirty_end_ == kClean;
  size_t from = fresh ? 0 : dirty_ >> kBlockShift;
  if (fresh) levels_.emplace_back();
  std::vector<Digest>& blocks = levels_[0];
  const size_t n_blocks = (n + kBlock - 1) / kBlock;
  size_t to = to_end ? n_blocks
                     : std::min(n_blocks, ((std::max(dirty_end_, dirty_ + 1) - 1) >> kBlockShift) + 1);
  blocks.resize(n_blocks);
  for (size_t b = from; b < to; ++b) {
    blocks[b] = block_node(&leaves_[b * kBlock], std::min(kBlock, n - b * kBlock));
  }
  inner_hashes_ += (to - std::min(from, to)) * (kBlock - 1);
  size_t level = 1;
  for (; levels_[level - 1].size() > 1; ++level) {
    from >>= 1;
    bool whole = to_end;
    if (levels_.size() == level) {
      levels_.emplace_back();
      from = 0;  // a new level: every node is new
      whole = true;
    }
    const std::vector<Digest>& below = levels_[level - 1];
    std::vector<Digest>& here = levels_[level];
    const size_t count = (below.size() + 1) / 2;
    here.resize(count);
    to = whole ? count : std::min(count, ((std::max(to, size_t{1}) - 1) >> 1) + 1);
    for (size_t j = from; j < to; ++j) {
      const size_t right = 2 * j + 1 < below.size() ? 2 * j + 1 : 2 * j;
      hash_inner(below[2 * j], below[right], here[j]);
    }
    inner_hashes_ += to - std::min(from, to);
  }
  levels_.resize(level);
  root_ = levels_.back()[0];
}

std::optional<Digest> MerkleCache::root() {
  if (!apply_pending()) return std::nullopt;
  if (dirty_ != kClean) {
    recompute();
    dirty_ = kClean;
  }
  return root_;
}

std::string l1_root(const Digest& root) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(root.data()), 8));
}

}  // namespace tavrin
