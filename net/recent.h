// A bounded memory of digests: what a connection has already taken in
// (blob names fetched, messages reassembled), so that the same bytes sent
// again cost their receiver nothing.
#ifndef TAVRIN_NET_RECENT_H_
#define TAVRIN_NET_RECENT_H_

#include <cstddef>
#include <deque>
#include <set>

#include "core/hash.h"

namespace tavrin::net {

// A bounded set of digests: the oldest is forgotten first.
class PointerMemory {
 public:
  explicit PointerMemory(size_t capacity) : capacity_(capacity) {}
  bool contains(const Digest& name) const { return names_.contains(name); }
  void remember(const Digest& name);
  size_t size() const { return names_.size(); }

 private:
  size_t capacity_;
  std::set<Digest> names_;
  std::deque<Digest> order_;
};

}  // namespace tavrin::net

#endif  // TAVRIN_NET_RECENT_H_
