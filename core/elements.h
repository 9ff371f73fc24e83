// The element map of the OR-Set: live elements ("key\0value") in byte order,
// each with its tag set, plus an index from every key to the first element of
// that key.
//
// The elements of one key form one contiguous run of the ordered map (U+0000
// sorts before every other byte), so a key's values are found by range. The
// index lets get and put jump straight to the start of that run: on a large
// state a descent of the tree costs a cache miss per level, a hash probe a
// few in all, so per-key calls stay nearly flat as the state grows.
//
// Index invariant: first_[k] is the smallest element "k\0..." of the map, for
// every key k that has one. Elements without a separator (only ever present
// in a received state before its invalid elements are dropped) belong to no
// key and are not indexed. Index keys view the map's own key strings, which
// never move while their node lives.
//
// The map also keeps the L1 root cache (MerkleCache) over its elements. It is
// built the first time root() is asked for and from then on follows every
// insertion and erasure made through this class, so whoever changes the map
// (writes, merges, pruning, decoding) keeps it true without doing anything.
// A state that never serves a root (a received one) never hashes. The owner
// keeps no element with an empty tag set at rest, so an element of the map is
// a live element.
#ifndef TAVRIN_CORE_ELEMENTS_H_
#define TAVRIN_CORE_ELEMENTS_H_

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/merkle.h"

namespace tavrin {

struct Tag {
  std::string replica;
  uint64_t counter = 0;

  // replica bytewise, then counter numerically.
  auto operator<=>(const Tag&) const = default;
};

class ElementMap {
 public:
  using Map = std::map<std::string, std::set<Tag>, std::less<>>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  ElementMap() = default;
  ElementMap(const ElementMap& other)
      : map_(other.map_), merkle_(other.merkle_), tracking_(other.tracking_) {
    reindex();
  }
  ElementMap& operator=(const ElementMap& other);
  // Moving keeps the nodes, so the index stays valid as it is.
  ElementMap(ElementMap&&) noexcept = default;
  ElementMap& operator=(ElementMap&&) noexcept = default;

  const Map& map() const { return map_; }
  size_t size() const { return map_.size(); }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  iterator find(std::string_view element) { return map_.find(element); }

  // Merkle root over the leaf nodes of all elements. Not safe to call from
  // two threads at once on one map (it updates the cache); the state lock
  // serialises every caller.
  Digest root() const;
  // Inner Merkle nodes hashed for root() so far (for benchmarks).
  uint64_t root_hashes() const { return merkle_.inner_hashes(); }

  // The first element of `key` (end() when the key has none).
  const_iterator first_of_key(std::string_view key) const;

  // The tag set of `element`, created empty when missing.
  std::set<Tag>& operator[](std::string element);
  iterator emplace_hint(const_iterator hint, const std::string& element, std::set<Tag> tags);
  void insert_or_assign(std::string element, std::set<Tag> tags);
  // Returns the element after the erased one.
  iterator erase(iterator it);
  template <class Pred>
  void erase_if(Pred pred) {
    for (auto it = map_.begin(); it != map_.end();) it = pred(*it) ? erase(it) : std::next(it);
  }

 private:
  void indexed(iterator it);
  void reindex();
  void tracked_add(const std::string& element) {
    if (tracking_) merkle_.add(element_leaf_node(element));
  }

  Map map_;
  std::unordered_map<std::string_view, iterator> first_;
  mutable MerkleCache merkle_;
  mutable bool tracking_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_ELEMENTS_H_
