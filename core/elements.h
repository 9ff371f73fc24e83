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
// Index invariant: the index maps every key k that has an element to the
// smallest element "k\0..." of the map. Elements without a separator (only
// ever present in a received state before its invalid elements are dropped)
// belong to no key and are not indexed. The index stores no keys: it reads
// them from the elements its slots point at.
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
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/intern.h"
#include "core/merkle.h"

namespace tavrin {

struct Tag {
  // Interned: the tags of one replica share one copy of its id.
  Interned replica;
  uint64_t counter = 0;

  // replica bytewise, then counter numerically.
  auto operator<=>(const Tag&) const = default;
  bool operator==(const Tag&) const = default;
};

// The tag set of one element: its tags sorted and without repeats, in one
// flat array. Almost every element has exactly one tag, which is held in
// place, so such an element costs no allocation for its tags; larger sets
// live in one heap block of exactly the tags they hold after a decode.
class TagSet {
 public:
  using value_type = Tag;
  using const_iterator = const Tag*;
  using iterator = const Tag*;

  TagSet() = default;
  TagSet(std::initializer_list<Tag> tags);
  TagSet(const TagSet& other);
  TagSet(TagSet&& other) noexcept;
  TagSet& operator=(const TagSet& other);
  TagSet& operator=(TagSet&& other) noexcept;
  ~TagSet();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Tag* begin() const { return data(); }
  const Tag* end() const { return data() + size_; }
  bool contains(const Tag& tag) const;
  // False when the tag was there already.
  bool insert(const Tag& tag);
  // Tags after the last one, in order: a set built in tag order.
  void push_back(Tag tag);
  size_t erase(const Tag& tag);
  // Returns the tag after the erased one.
  const Tag* erase(const Tag* pos);
  void reserve(size_t n);
  // Sorts tags appended out of order and collapses repeats.
  void normalize();
  bool operator==(const TagSet& other) const;

 private:
  Tag* data() { return cap_ <= 1 ? reinterpret_cast<Tag*>(one_) : heap_; }
  const Tag* data() const { return cap_ <= 1 ? reinterpret_cast<const Tag*>(one_) : heap_; }
  void grow(size_t min_cap);
  void clear();
  void take(TagSet& other) noexcept;

  union {
    alignas(Tag) unsigned char one_[sizeof(Tag)];
    Tag* heap_;
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 1;  // 1: the tag, if any, is held in place
};

class ElementMap {
 public:
  using Map = std::map<std::string, TagSet, std::less<>>;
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
  TagSet& operator[](std::string element);
  iterator emplace_hint(const_iterator hint, const std::string& element, TagSet tags);
  void insert_or_assign(std::string element, TagSet tags);
  // Returns the element after the erased one.
  iterator erase(iterator it);
  template <class Pred>
  void erase_if(Pred pred) {
    for (auto it = map_.begin(); it != map_.end();) it = pred(*it) ? erase(it) : std::next(it);
  }

  // Number of keys that have an element (read from the index).
  size_t key_count() const { return indexed_; }
  // The keys that have an element and start with prefix, in byte order.
  std::vector<std::string> keys(std::string_view prefix) const;

  // The change journal: while on, the key of every element inserted or
  // erased through this class is noted, so that whoever watches the state
  // learns which keys changed without comparing states. Off by default and
  // never copied: a received state or a copy costs nothing.
  void set_journaling(bool on) {
    journaling_ = on;
    if (!on) changed_.clear();
  }
  bool has_changes() const { return !changed_.empty(); }
  // The keys noted since the last call, in byte order, and clears them.
  std::vector<std::string> take_changed_keys();

 private:
  void indexed(iterator it);
  void reindex();
  // The index: an open-addressing table (linear probing) of iterators to
  // the first element of each key. The key is read from the element itself,
  // so a slot costs 8 bytes, plus one byte of the key's hash that spares
  // most probes a visit to the element.
  size_t slot_of(std::string_view key) const;  // its slot, or npos
  void index_set(std::string_view key, iterator it);
  void index_erase(size_t slot);
  void index_grow();
  void tracked_add(const std::string& element) {
    if (tracking_) merkle_.add(element_leaf_node(element));
    if (journaling_) note_change(element);
  }
  void note_change(std::string_view element);

  Map map_;
  std::vector<iterator> slots_;
  std::vector<uint8_t> marks_;  // 0: empty slot; else hash bits, low bit set
  size_t indexed_ = 0;
  mutable MerkleCache merkle_;
  mutable bool tracking_ = false;
  bool journaling_ = false;
  std::set<std::string, std::less<>> changed_;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_ELEMENTS_H_
