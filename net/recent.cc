/*
 * Remembers each digest once; past capacity the earliest is forgotten, and capacity zero remembers
 * nothing.
 */
#include "net/recent.h"

namespace tavrin::net {

void PointerMemory::remember(const Digest& name) {
  if (capacity_ == 0 || !names_.insert(name).second) return;
  order_.push_back(name);
  if (order_.size() > capacity_) {
    names_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace tavrin::net
