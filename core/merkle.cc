#include "core/merkle.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "core/orset.h"

namespace tavrin {

namespace {

constexpr uint8_t kLeafPrefix = 0x00;
constexpr uint8_t kInnerPrefix = 0x01;

bool less(const Digest& a, const Digest& b) { return std::memcmp(a.data(), b.data(), 32) < 0; }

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

// The tree over leaf nodes that are already hashed (leaf prefix included).
Digest root_of_nodes(std::vector<Digest> nodes) {
  if (nodes.empty()) return sha256(std::string_view("\0empty", 6));
  std::vector<Digest> sorted;
  sort_nodes(nodes, sorted);

  // Level by level, node i of the next level overwrites slot i: it is read
  // from slots 2i and 2i+1, which no later node of the level reads again.
  // Nodes are hashed from a small stack buffer, so nothing is allocated.
  uint8_t inner[65];
  inner[0] = kInnerPrefix;
  size_t count = sorted.size();
  while (count > 1) {
    const size_t pairs = (count + 1) / 2;
    for (size_t i = 0; i < pairs; ++i) {
      const size_t left = 2 * i;
      const size_t right = left + 1 < count ? left + 1 : left;  // odd: repeat the last
      std::memcpy(inner + 1, sorted[left].data(), 32);
      std::memcpy(inner + 33, sorted[right].data(), 32);
      crypto_hash_sha256(sorted[i].data(), inner, sizeof inner);
    }
    count = pairs;
  }
  return sorted[0];
}

void hash_leaf_node(const uint8_t* leaf32, uint8_t* out) {
  uint8_t buf[33];
  buf[0] = kLeafPrefix;
  std::memcpy(buf + 1, leaf32, 32);
  crypto_hash_sha256(out, buf, sizeof buf);
}

}  // namespace

Digest merkle_root(std::vector<Digest> leaves) {
  for (Digest& d : leaves) hash_leaf_node(d.data(), d.data());
  return root_of_nodes(std::move(leaves));
}

std::string l1_root(const OrSet& set) {
  // Each element's leaf and leaf node are hashed back to back, so the leaf
  // never travels through memory.
  std::vector<Digest> nodes;
  nodes.reserve(set.entries().size());
  const auto& entries = set.entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // Ask for the next element's bytes while this one is hashed: the map's
    // nodes and strings are scattered over the heap.
    if (auto next = std::next(it); next != entries.end()) __builtin_prefetch(next->first.data());
    if (it->second.empty()) continue;
    const std::string& element = it->first;
    Digest leaf;
    crypto_hash_sha256(leaf.data(), reinterpret_cast<const uint8_t*>(element.data()),
                       element.size());
    hash_leaf_node(leaf.data(), nodes.emplace_back().data());
  }
  const Digest root = root_of_nodes(std::move(nodes));
  return to_hex(std::string_view(reinterpret_cast<const char*>(root.data()), 8));
}

}  // namespace tavrin
