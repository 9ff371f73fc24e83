// Change notification: which keys of the L1 store changed, and their values
// afterwards, for whoever subscribed to a key prefix.
//
// The belief store's element map notes the key of every element it inserts or
// erases while a subscription exists (the journal). When the holder of the
// state lock lets go, the feed reads the values of each noted key and
// appends them to every matching subscription's queue, so the queues see
// changes in the order they were applied whatever applied them (a local put,
// a delete, a merge from a peer, log catch-up). Readers take from a queue
// under the queue's own mutex, never the state lock: a slow reader holds up
// nobody, and the queue keeps everything until it is read or closed.
#ifndef TAVRIN_CORE_CHANGES_H_
#define TAVRIN_CORE_CHANGES_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class Beliefs;

struct Change {
  std::string key;
  // The key's live values after the change, in byte order (empty: none left).
  std::vector<std::string> values;
};

class Subscription {
 public:
  explicit Subscription(std::string prefix) : prefix_(std::move(prefix)) {}
  const std::string& prefix() const { return prefix_; }
  bool matches(std::string_view key) const { return key.starts_with(prefix_); }

  void push(Change change);
  // Waits until a change is queued, the subscription is closed or limit has
  // passed, then returns everything queued (empty after the limit). Nothing
  // once it is closed and its queue is empty.
  std::optional<std::vector<Change>> take(std::chrono::milliseconds limit);
  // Wakes every reader; changes still queued can be taken, no new ones come.
  void close();
  bool closed() const;

 private:
  const std::string prefix_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Change> queue_;
  bool closed_ = false;
};

// The subscriptions of one state. Every method runs under the state lock.
class ChangeFeed {
 public:
  // Turns the journal of set on.
  void add(std::shared_ptr<Subscription> sub, Beliefs& set);
  // Takes the journal of set and queues each changed key with its values to
  // the subscriptions it matches. Closed subscriptions are dropped here; with
  // none left, the journal is turned off again.
  void publish(Beliefs& set);
  void close_all(Beliefs& set);

 private:
  std::vector<std::shared_ptr<Subscription>> subs_;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_CHANGES_H_
