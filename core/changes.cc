/*
 * Keeps per-prefix queues of key changes fed from a Beliefs journal. ChangeFeed::add turns
 * journaling on, and publish drains the changed keys, reads each key's current values and pushes a
 * Change into every Subscription whose prefix matches. Readers block in take on the subscription's
 * own condition variable. close wakes them and stops new pushes.
 */
#include "core/changes.h"

#include <algorithm>
#include <utility>

#include "core/beliefs.h"

namespace tavrin {

void Subscription::push(Change change) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A push after close is dropped, so a closed queue only shrinks.
    if (closed_) return;
    queue_.push_back(std::move(change));
  }
  // Notifying after the lock is released lets a woken reader take the mutex at once.
  ready_.notify_all();
}

std::optional<std::vector<Change>> Subscription::take(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate covers spurious wakeups. On timeout with nothing queued, the result is an empty
  // vector, not nullopt.
  ready_.wait_for(hold, limit, [this] { return closed_ || !queue_.empty(); });
  if (queue_.empty() && closed_) return std::nullopt;
  std::vector<Change> out(std::make_move_iterator(queue_.begin()),
                          std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void Subscription::close() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool Subscription::closed() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return closed_;
}

void ChangeFeed::add(std::shared_ptr<Subscription> sub, Beliefs& set) {
  subs_.push_back(std::move(sub));
  set.set_journaling(true);
}

void ChangeFeed::publish(Beliefs& set) {
  if (!set.has_changes()) return;
  // Taking the keys first empties the journal even when every subscription turns out to be closed.
  const std::vector<std::string> keys = set.take_changed_keys();
  std::erase_if(subs_, [](const auto& s) { return s->closed(); });
  if (subs_.empty()) {
    // With no reader left, the store stops noting keys until the next add.
    set.set_journaling(false);
    return;
  }
  for (const std::string& key : keys) {
    std::optional<std::vector<std::string>> values;  // read once, for the first match
    for (const auto& sub : subs_) {
      if (!sub->matches(key)) continue;
      if (!values) values = set.values_for_key(key);
      sub->push(Change{key, *values});
    }
  }
}

void ChangeFeed::close_all(Beliefs& set) {
  for (const auto& sub : subs_) sub->close();
  subs_.clear();
  // Journaling stops because no subscription remains to receive changes.
  set.set_journaling(false);
}

}  // namespace tavrin
