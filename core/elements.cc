/*
 * Implements tag sets that keep their tags sorted and unique, storing a single tag inside the
 * object and moving to one heap array only from the second tag on. It also implements the
 * bookkeeping that keeps the element map's helpers in step with the underlying std::map: every
 * insertion goes through indexed and tracked_add, and every erasure goes through erase. That keeps
 * the per-key hash index, the Merkle cache and the change journal in step with the map. The index
 * is an open-addressing table with linear probing, kept at most 7/8 full, and it removes entries
 * by backward shift rather than leaving tombstones.
 */
#include "core/elements.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <utility>

namespace tavrin {
namespace {

// The key part of an element, or nothing for an element without a separator.
bool key_of(std::string_view element, std::string_view& key) {
  // The first U+0000 ends the key, so "ab\0x" gives the key "ab", and "\0x" gives an empty key.
  const size_t sep = element.find('\0');
  if (sep == std::string_view::npos) return false;
  key = element.substr(0, sep);
  return true;
}

constexpr size_t kNoSlot = static_cast<size_t>(-1);

size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }
// The mark takes the top eight bits of the hash and forces the low bit on, so a mark is never 0,
// the value marks_ keeps for an empty slot. For example, a top byte of 0x42 gives 0x43. The probe
// start uses the low bits instead, so the two mostly vary apart.
uint8_t mark_of(size_t h) { return static_cast<uint8_t>(h >> (8 * sizeof(size_t) - 8)) | 1; }

}  // namespace

// --- TagSet ---

TagSet::TagSet(std::initializer_list<Tag> tags) {
  reserve(tags.size());
  for (const Tag& t : tags) push_back(t);
  // The list may arrive unsorted or with repeats: {b, a, a} ends as {a, b}.
  normalize();
}

TagSet::TagSet(const TagSet& other) {
  // The source is already sorted and unique, so appending in order keeps that true. A one-tag set
  // stays in place because grow(1) does nothing at cap_ 1; a larger set gets a heap block of
  // exactly its size.
  reserve(other.size_);
  for (const Tag& t : other) push_back(t);
}

TagSet::TagSet(TagSet&& other) noexcept { take(other); }

void TagSet::take(TagSet& other) noexcept {
  // This set is empty and holds its tag in place.
  if (other.cap_ > 1) {
    heap_ = other.heap_;
    size_ = other.size_;
    cap_ = other.cap_;
    other.cap_ = 1;
    other.size_ = 0;
    return;
  }
  if (other.size_ == 1) {
    // An in-place tag lives in other's own bytes, so it has to be moved out; other.clear() then
    // destroys the moved-from tag.
    new (one_) Tag(std::move(*other.data()));
    size_ = 1;
  }
  other.clear();
}

TagSet& TagSet::operator=(const TagSet& other) {
  if (this != &other) {
    // Copying first means that if an allocation throws, this set is left unchanged.
    TagSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TagSet& TagSet::operator=(TagSet&& other) noexcept {
  if (this != &other) {
    // take expects an empty in-place set, so the old tags are destroyed and the heap block is
    // freed first.
    clear();
    if (cap_ > 1) std::free(heap_);
    cap_ = 1;
    take(other);
  }
  return *this;
}

TagSet::~TagSet() {
  clear();
  if (cap_ > 1) std::free(heap_);
}

void TagSet::clear() {
  Tag* d = data();
  for (uint32_t i = 0; i < size_; ++i) d[i].~Tag();
  size_ = 0;
}

void TagSet::grow(size_t min_cap) {
  if (min_cap <= cap_) return;
  // A set cannot reach 2^32 tags: each takes at least two bytes of the
  // state it came in, and no state is that large.
  if (min_cap > std::numeric_limits<uint32_t>::max()) std::abort();
  // The new block holds exactly min_cap tags. Growth goes 1 (in place) to 2 to 4 and so on, since
  // push_back doubles.
  auto* fresh = static_cast<Tag*>(std::malloc(min_cap * sizeof(Tag)));
  if (fresh == nullptr) throw std::bad_alloc();
  Tag* old = data();
  for (uint32_t i = 0; i < size_; ++i) {
    new (fresh + i) Tag(std::move(old[i]));
    old[i].~Tag();
  }
  if (cap_ > 1) std::free(heap_);
  heap_ = fresh;
  cap_ = static_cast<uint32_t>(min_cap);
}

void TagSet::reserve(size_t n) { grow(n); }

void TagSet::push_back(Tag tag) {
  // cap_ is widened before doubling so that 2^31 doubles to 2^32 instead of wrapping, which lets
  // grow's limit check see it.
  if (size_ == cap_) grow(size_t{cap_} * 2);
  new (data() + size_) Tag(std::move(tag));
  ++size_;
}

bool TagSet::contains(const Tag& tag) const {
  return std::binary_search(begin(), end(), tag);
}

bool TagSet::insert(const Tag& tag) {
  const Tag* pos = std::lower_bound(begin(), end(), tag);
  if (pos != end() && *pos == tag) return false;
  // The position is kept as an index because push_back may reallocate and leave pos dangling. For
  // example, inserting b into {a, c}: at is 1, the array becomes {a, c, b}, and the rotate turns
  // it into {a, b, c}.
  const size_t at = static_cast<size_t>(pos - begin());
  push_back(tag);  // may move the array
  Tag* d = data();
  std::rotate(d + at, d + size_ - 1, d + size_);
  return true;
}

size_t TagSet::erase(const Tag& tag) {
  const Tag* pos = std::lower_bound(begin(), end(), tag);
  if (pos == end() || !(*pos == tag)) return 0;
  erase(pos);
  return 1;
}

const Tag* TagSet::erase(const Tag* pos) {
  Tag* d = data();
  // This turns the const pointer into a mutable one into the same array by its offset.
  Tag* p = d + (pos - d);
  // The later tags shift left by one, then the moved-from last slot is destroyed.
  std::move(p + 1, d + size_, p);
  d[size_ - 1].~Tag();
  --size_;
  return p;
}

void TagSet::normalize() {
  Tag* d = data();
  std::sort(d, d + size_);
  // unique leaves the tail moved-from, so it is destroyed here. For example, {c, a, c} sorts to
  // {a, c, c}, last points at the third tag, and size becomes 2.
  Tag* last = std::unique(d, d + size_);
  for (Tag* t = last; t != d + size_; ++t) t->~Tag();
  size_ = static_cast<uint32_t>(last - d);
}

bool TagSet::operator==(const TagSet& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

// --- ElementMap ---

ElementMap& ElementMap::operator=(const ElementMap& other) {
  if (this != &other) {
    map_ = other.map_;
    merkle_ = other.merkle_;
    tracking_ = other.tracking_;
    // The copied index would point into other's nodes, so it is rebuilt over this map.
    reindex();
  }
  return *this;
}

Digest ElementMap::root() const {
  for (;;) {
    // On the first call the cache is built from the leaves of all elements. When it cannot answer,
    // it is rebuilt from the map and asked again.
    if (!tracking_) {
      std::vector<Digest> nodes;
      nodes.reserve(map_.size());
      for (const auto& [element, tags] : map_) nodes.push_back(element_leaf_node(element));
      merkle_.reset(std::move(nodes));
      tracking_ = true;
    }
    if (const std::optional<Digest> r = merkle_.root()) return *r;
    // The cache lost track of an element: start it over from the map.
    tracking_ = false;
  }
}

size_t ElementMap::slot_of(std::string_view key) const {
  // With no table there is no key to find, and no mask to compute from a size of 0.
  if (slots_.empty()) return kNoSlot;
  const size_t mask = slots_.size() - 1;
  const size_t h = hash_key(key);
  const uint8_t mark = mark_of(h);
  // The probe wraps around the table. It ends at an empty slot, which the 7/8 fill bound
  // guarantees; the mark is compared first so most mismatches never read the element.
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    if (marks_[i] == 0) return kNoSlot;
    std::string_view k;
    if (marks_[i] == mark && key_of(slots_[i]->first, k) && k == key) return i;
  }
}

void ElementMap::index_grow() {
  std::vector<iterator> old = std::move(slots_);
  // Capacity starts at 16 and doubles, so it is always a power of two, which the masks rely on.
  const size_t cap = old.empty() ? 16 : old.size() * 2;
  slots_.assign(cap, iterator{});
  marks_.assign(cap, 0);
  indexed_ = 0;
  for (iterator it : old) {
    std::string_view k;
    if (it != iterator{} && key_of(it->first, k)) index_set(k, it);
  }
}

void ElementMap::index_set(std::string_view key, iterator it) {
  // At most 7/8 full, so a probe always ends at an empty slot.
  if ((indexed_ + 1) * 8 > slots_.size() * 7) index_grow();
  const size_t mask = slots_.size() - 1;
  const size_t h = hash_key(key);
  const uint8_t mark = mark_of(h);
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    std::string_view k;
    if (marks_[i] == 0) {
      marks_[i] = mark;
      slots_[i] = it;
      ++indexed_;
      return;
    }
    // The key is already indexed, so only its iterator changes and the count stays the same.
    if (marks_[i] == mark && key_of(slots_[i]->first, k) && k == key) {
      slots_[i] = it;
      return;
    }
  }
}

void ElementMap::index_erase(size_t slot) {
  // Backward shift: later entries of the probe run move up into the hole,
  // unless their home slot lies after it, so every lookup still finds them.
  const size_t mask = slots_.size() - 1;
  size_t hole = slot;
  // The walk stops at the first empty slot, which ends the probe run.
  for (size_t j = (slot + 1) & mask; marks_[j] != 0; j = (j + 1) & mask) {
    std::string_view k;
    key_of(slots_[j]->first, k);
    const size_t home = hash_key(k) & mask;
    // Move j into the hole when its home is not within (hole, j].
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    marks_[hole] = marks_[j];
    hole = j;
  }
  marks_[hole] = 0;
  slots_[hole] = iterator{};
  --indexed_;
}

ElementMap::const_iterator ElementMap::first_of_key(std::string_view key) const {
  const size_t slot = slot_of(key);
  return slot == kNoSlot ? map_.end() : const_iterator(slots_[slot]);
}

// This runs only for a new element. It keeps the smaller element of the key, so inserting "k\0a"
// while "k\0b" is indexed moves the slot to the new element.
void ElementMap::indexed(iterator it) {
  std::string_view key;
  if (!key_of(it->first, key)) return;
  const size_t slot = slot_of(key);
  if (slot == kNoSlot) {
    index_set(key, it);
  } else if (it->first < slots_[slot]->first) {
    slots_[slot] = it;  // the new element comes first
  }
}

void ElementMap::reindex() {
  slots_.clear();
  marks_.clear();
  indexed_ = 0;
  std::string_view run;  // key of the run being walked
  bool in_run = false;
  // In map order the first element of each run is its smallest. Later elements of the same key are
  // skipped; run points into node keys, which do not move.
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    std::string_view key;
    if (!key_of(it->first, key)) continue;
    if (in_run && key == run) continue;
    index_set(key, it);
    run = key;
    in_run = true;
  }
}

TagSet& ElementMap::operator[](std::string element) {
  auto [it, inserted] = map_.try_emplace(std::move(element));
  // Only a new element touches the index, the cache and the journal; an existing one is returned
  // as it is.
  if (inserted) {
    indexed(it);
    tracked_add(it->first);
  }
  return it->second;
}

ElementMap::iterator ElementMap::emplace_hint(const_iterator hint, const std::string& element,
                                              TagSet tags) {
  const size_t before = map_.size();
  auto it = map_.emplace_hint(hint, element, std::move(tags));
  // std::map::emplace_hint reports no inserted flag, so the size tells whether a node was made.
  if (map_.size() != before) {
    indexed(it);
    tracked_add(it->first);
  }
  return it;
}

void ElementMap::insert_or_assign(std::string element, TagSet tags) {
  auto [it, inserted] = map_.insert_or_assign(std::move(element), std::move(tags));
  // An assignment replaces only the tags; the element string is unchanged, so the index and the
  // cache need no update.
  if (inserted) {
    indexed(it);
    tracked_add(it->first);
  }
}

ElementMap::iterator ElementMap::erase(iterator it) {
  // The cache and the journal read the element, so they are updated before the node is erased.
  if (tracking_) merkle_.remove(element_leaf_node(it->first));
  if (journaling_) note_change(it->first);
  std::string_view key;
  if (key_of(it->first, key)) {
    const size_t slot = slot_of(key);
    // Only the first element of a key sits in the index. A key's elements are contiguous and
    // sorted, so the next element, if it has the same key, is the new smallest.
    if (slot != kNoSlot && slots_[slot] == it) {
      // The next element takes over when it has the same key.
      const auto next = std::next(it);
      std::string_view next_key;
      if (next != map_.end() && key_of(next->first, next_key) && next_key == key) {
        slots_[slot] = next;
      } else {
        index_erase(slot);
      }
    }
  }
  return map_.erase(it);
}

void ElementMap::note_change(std::string_view element) {
  std::string_view key;
  if (!key_of(element, key)) return;
  // Looking up first avoids building a string for a key that is already noted; the set's
  // std::less<> comparator allows lookup by string_view.
  if (changed_.find(key) == changed_.end()) changed_.emplace(key);
}

std::vector<std::string> ElementMap::keys(std::string_view prefix) const {
  std::vector<std::string> out;
  // A prefix holding U+0000 would reach into values: no key matches it.
  if (prefix.find('\0') != std::string_view::npos) return out;
  std::string_view last;  // into the map's node, which stays put
  // Elements that start with prefix are contiguous from lower_bound on, and the keys of one run
  // are adjacent. For example, prefix "a" over "a\0x", "a\0y" and "ab\0z" gives the keys "a" and
  // "ab".
  for (auto it = map_.lower_bound(prefix); it != map_.end(); ++it) {
    const std::string& e = it->first;
    if (!e.starts_with(prefix)) break;
    const size_t sep = e.find('\0');
    if (sep == std::string::npos) continue;
    const std::string_view key(e.data(), sep);
    if (!out.empty() && key == last) continue;
    out.emplace_back(key);
    last = key;
  }
  return out;
}

std::vector<std::string> ElementMap::take_changed_keys() {
  std::vector<std::string> keys;
  keys.reserve(changed_.size());
  while (!changed_.empty()) keys.push_back(std::move(changed_.extract(changed_.begin()).value()));
  return keys;
}

}  // namespace tavrin
