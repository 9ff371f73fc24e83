#include "core/merkle.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "core/orset.h"

namespace tavrin {

namespace {

constexpr uint8_t kLeafPrefix = 0x00;
constexpr uint8_t kInnerPrefix = 0x01;

}  // namespace

Digest merkle_root(std::vector<Digest> leaves) {
  if (leaves.empty()) return sha256(std::string_view("\0empty", 6));

  // Everything happens inside the leaves' own array: each node is hashed from
  // a small stack buffer and written back in place, so a root costs no
  // allocation beyond the caller's vector.
  uint8_t leaf[33];
  leaf[0] = kLeafPrefix;
  for (Digest& d : leaves) {
    std::memcpy(leaf + 1, d.data(), 32);
    crypto_hash_sha256(d.data(), leaf, sizeof leaf);
  }
  std::sort(leaves.begin(), leaves.end(), [](const Digest& a, const Digest& b) {
    return std::memcmp(a.data(), b.data(), 32) < 0;
  });

  // Level by level, node i of the next level overwrites slot i: it is read
  // from slots 2i and 2i+1, which no later node of the level reads again.
  uint8_t inner[65];
  inner[0] = kInnerPrefix;
  size_t count = leaves.size();
  while (count > 1) {
    const size_t pairs = (count + 1) / 2;
    for (size_t i = 0; i < pairs; ++i) {
      const size_t left = 2 * i;
      const size_t right = left + 1 < count ? left + 1 : left;  // odd: repeat the last
      std::memcpy(inner + 1, leaves[left].data(), 32);
      std::memcpy(inner + 33, leaves[right].data(), 32);
      crypto_hash_sha256(leaves[i].data(), inner, sizeof inner);
    }
    count = pairs;
  }
  return leaves[0];
}

std::string l1_root(const OrSet& set) {
  std::vector<Digest> leaves;
  leaves.reserve(set.entries().size());
  for (const auto& [element, tags] : set.entries()) {
    if (tags.empty()) continue;
    leaves.emplace_back();
    crypto_hash_sha256(leaves.back().data(), reinterpret_cast<const uint8_t*>(element.data()),
                       element.size());
  }
  const Digest root = merkle_root(std::move(leaves));
  return to_hex(std::string_view(reinterpret_cast<const char*>(root.data()), 8));
}

}  // namespace tavrin
