// BlackboardState: everything one replica holds, behind one lock.
//
// The lock poisons: when a holder leaves by an exception (an internal fault
// such as running out of memory half-way through a merge), the state may be
// half-updated, so every later attempt to take the lock fails instead of
// working on it. The replica is then unusable until the process restarts.
#ifndef TAVRIN_CORE_STATE_H_
#define TAVRIN_CORE_STATE_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/acfa.h"
#include "core/changes.h"
#include "core/epistemic/refiner.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/beliefs.h"
#include "core/trust.h"

namespace tavrin {

struct MemberRecord {
  std::string node_id;
  uint64_t issued_ms = 0;
  std::chrono::system_clock::time_point heard;
};

struct BlackboardState {
  // L1: the signed belief store.
  Beliefs beliefs;
  // What v1 (unsigned) material from peers and the log may add: a room
  // setting, signed-only unless the room still admits unsigned members.
  Policy policy = Policy::SignedOnly;
  std::unique_ptr<LogWriter> log;  // null: nothing is persisted
  // L2: evidence against peers. Kept in memory only, never in the log.
  TrustLedger trust;
  // (What the sync tasks remember between beats is theirs: they keep it
  // beside this state, under the same lock.)
  // The replica's own node number: the signer of its own contributions and
  // the observer of its own evidence. Zero in a bare state.
  uint64_t own_node = 0;
  // Node number -> public key; starts with the replica's own binding and
  // later learns peers' keys from the room.
  std::map<uint64_t, PublicKey> key_directory;
  // The shield: contributions, proofs, held entries and the room's pin of
  // how many faulty members it tolerates.
  AcfaState acfa;
  // Per-key baselines, escalations, episodes and the clean checkpoint.
  epistemic::EpistemicState epistemic;

  // Names the members of rooms announced (net/member.h), by room and node
  // number: the newest verified announcement and when it arrived.
  std::map<std::pair<std::string, uint64_t>, MemberRecord> members;

  // Records what the belief store gained since its last record, when there
  // is a log (a change record, or now and then a whole one: core/log.h).
  void append_snapshot();
};

// Joins one log record's payload into beliefs: a whole store ("TVR2"), a
// change ("TVR3") or a v1 OR-Set state ("TVR1", joined under
// UnsignedAllowed: the local log is as trusted as the seed file beside it).
// False when it does not decode.
bool merge_logged(Beliefs& beliefs, std::string_view payload, uint8_t version);
// Appends the version 2 payload of beliefs to out (core/log.h).
void encode_logged(const Beliefs& beliefs, std::string& out);

struct Fault {
  std::string message;
};

class SharedState {
 public:
  explicit SharedState(BlackboardState state) : state_(std::move(state)) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      // Leaving by an exception thrown while we held the lock: the state may
      // be half-changed, so nobody may use it again.
      if (std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
      } else if (owner_->state_.beliefs.has_changes()) {
        owner_->publish_changes();
      }
      owner_->mutex_.unlock();
    }
    BlackboardState* operator->() const { return &owner_->state_; }
    BlackboardState& operator*() const { return owner_->state_; }
    // Marks the state unusable (a violated invariant found by the holder).
    void poison() { owner_->poisoned_ = true; }

   private:
    friend class SharedState;
    explicit Guard(SharedState* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    SharedState* owner_;
    int exceptions_;
  };

  std::expected<Guard, Fault> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(Fault{"state lock poisoned by an earlier failure"});
    }
    return Guard(this);
  }

  bool poisoned() {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

  // A queue of the changes to keys starting with prefix, from now on (see
  // core/changes.h). Every holder of the lock that changed keys queues them
  // as it lets go.
  std::expected<std::shared_ptr<Subscription>, Fault> subscribe(std::string prefix) {
    auto st = lock();
    if (!st) return std::unexpected(st.error());
    auto sub = std::make_shared<Subscription>(std::move(prefix));
    feed_.add(sub, state_.beliefs);
    return sub;
  }
  // Closes every subscription (the owner is closing).
  void close_subscriptions() {
    auto st = lock();
    if (st) feed_.close_all(state_.beliefs);
  }

 private:
  // In the lock's release: a failure to queue (out of memory) leaves the
  // journal unread, so the state is marked unusable rather than watchers
  // silently missing a change.
  void publish_changes() noexcept {
    try {
      feed_.publish(state_.beliefs);
    } catch (...) {
      poisoned_ = true;
    }
  }


  std::mutex mutex_;
  bool poisoned_ = false;
  BlackboardState state_;
  ChangeFeed feed_;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_STATE_H_
