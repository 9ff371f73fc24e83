#include "core/elements.h"

namespace tavrin {
namespace {

// The key part of an element, or nothing for an element without a separator.
bool key_of(std::string_view element, std::string_view& key) {
  const size_t sep = element.find('\0');
  if (sep == std::string_view::npos) return false;
  key = element.substr(0, sep);
  return true;
}

}  // namespace

ElementMap& ElementMap::operator=(const ElementMap& other) {
  if (this != &other) {
    map_ = other.map_;
    merkle_ = other.merkle_;
    tracking_ = other.tracking_;
    reindex();
  }
  return *this;
}

Digest ElementMap::root() const {
  for (;;) {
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

ElementMap::const_iterator ElementMap::first_of_key(std::string_view key) const {
  const auto it = first_.find(key);
  return it == first_.end() ? map_.end() : const_iterator(it->second);
}

void ElementMap::indexed(iterator it) {
  std::string_view key;
  if (!key_of(it->first, key)) return;
  auto [pos, inserted] = first_.try_emplace(key, it);
  if (!inserted && it->first < pos->second->first) {
    // The new element comes first: the index key must view its string now.
    first_.erase(pos);
    first_.emplace(key, it);
  }
}

void ElementMap::reindex() {
  first_.clear();
  std::string_view run;  // key of the run being walked
  bool in_run = false;
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    std::string_view key;
    if (!key_of(it->first, key)) continue;
    if (in_run && key == run) continue;
    first_.emplace(key, it);
    run = key;
    in_run = true;
  }
}

std::set<Tag>& ElementMap::operator[](std::string element) {
  auto [it, inserted] = map_.try_emplace(std::move(element));
  if (inserted) {
    indexed(it);
    tracked_add(it->first);
  }
  return it->second;
}

ElementMap::iterator ElementMap::emplace_hint(const_iterator hint, const std::string& element,
                                              std::set<Tag> tags) {
  const size_t before = map_.size();
  auto it = map_.emplace_hint(hint, element, std::move(tags));
  if (map_.size() != before) {
    indexed(it);
    tracked_add(it->first);
  }
  return it;
}

void ElementMap::insert_or_assign(std::string element, std::set<Tag> tags) {
  auto [it, inserted] = map_.insert_or_assign(std::move(element), std::move(tags));
  if (inserted) {
    indexed(it);
    tracked_add(it->first);
  }
}

ElementMap::iterator ElementMap::erase(iterator it) {
  if (tracking_) merkle_.remove(element_leaf_node(it->first));
  std::string_view key;
  if (key_of(it->first, key)) {
    auto pos = first_.find(key);
    if (pos != first_.end() && pos->second == it) {
      first_.erase(pos);
      // The next element takes over when it has the same key; the index key
      // is re-made from its string, as the erased one's goes with its node.
      const auto next = std::next(it);
      std::string_view next_key;
      if (next != map_.end() && key_of(next->first, next_key) && next_key == key) {
        first_.emplace(next_key, next);
      }
    }
  }
  return map_.erase(it);
}

}  // namespace tavrin
