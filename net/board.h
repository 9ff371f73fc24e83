// The Blackboard's decisions, apart from Python: what put, get, root and
// connect do with their (already converted) arguments. The Python type is a
// thin shell over one Board: it converts, chooses where the interpreter lock
// is released, and maps Failure kinds onto exception types.
#ifndef TAVRIN_NET_BOARD_H_
#define TAVRIN_NET_BOARD_H_

#include <cstdint>
#include <expected>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/replica.h"
#include "net/blob.h"
#include "net/member.h"
#include "net/sync.h"

namespace tavrin::net {

struct Failure {
  enum Kind {
    kRefused,  // the system's own error, reported to the caller as is
    kFault,    // an internal fault: poisoned state lock, runtime that cannot start
    // The thread's WaitInterrupt stopped a wait: nothing was changed, and the
    // interrupt's own report (a pending KeyboardInterrupt) is the error.
    kInterrupted,
  };
  Kind kind = kRefused;
  std::string message;
  // Context beside the fixed message (URL, the server's reply, a hint).
  std::vector<std::string> notes = {};
};

class Board {
 public:
  explicit Board(std::shared_ptr<const Replica> replica) : replica_(std::move(replica)) {}
  // Never fails (Replica::open degrades instead); what the opening found is
  // in replica().notices, for the caller to pass on.
  static Board open(const Arguments& args, const EnvLookup& env = process_env);

  const Replica& replica() const { return *replica_; }
  const std::shared_ptr<const Replica>& shared() const { return replica_; }

  // put, before the state is touched: checks the pair and, for a value over
  // the inline limit, offloads it and returns the BlobRef text to store in
  // its place. May block on the blob store; takes no lock.
  std::expected<std::string, Failure> admit(std::string_view key, std::string value) const;
  // put, the state half: stores an admitted value and returns the L1 root.
  std::expected<std::string, Failure> store(std::string_view key, std::string_view value) const;
  // admit, then store.
  std::expected<std::string, Failure> put(std::string_view key, std::string value) const;

  // The live values of the key; BlobRefs are fetched back (without any lock
  // held) where the store serves them. Blocks on the blob store. A reference
  // that stays one is returned as its text; when warnings is given, one line
  // per such value is added to it, saying which key, which store and why.
  std::expected<std::vector<std::string>, Failure> get(
      std::string_view key, std::vector<std::string>* warnings = nullptr) const;
  std::expected<std::string, Failure> root() const;

  // Retires this identity's values of the key (others' stay) and returns the
  // L1 root. A key put would refuse is refused.
  std::expected<std::string, Failure> remove(std::string_view key) const;
  std::expected<std::vector<std::string>, Failure> keys(std::string_view prefix) const;
  // Every key under prefix with its values, restored as get restores them.
  std::expected<std::vector<std::pair<std::string, std::vector<std::string>>>, Failure> items(
      std::string_view prefix, std::vector<std::string>* warnings = nullptr) const;
  std::expected<bool, Failure> contains(std::string_view key) const;
  std::expected<size_t, Failure> size() const;
  // A queue of the changes to keys under prefix from now on (core/changes.h);
  // close() closes it.
  std::expected<std::shared_ptr<Subscription>, Failure> subscribe(std::string prefix) const;
  // The members of the latest connect()'s room heard from lately, this
  // replica included once it has announced itself (net/member.h); nothing
  // before the first connect().
  std::expected<std::vector<Peer>, Failure> peers() const;
  // A reader of offloaded values for one call (net/blob.h): it fetches each
  // blob once and bounds what the call brings back.
  BlobReader reader() const;
  // get's restoring of offloaded values, for values taken elsewhere (a
  // change): BlobRefs are fetched back through reader where the store serves
  // them; one that stays a reference adds a line to warnings (when given).
  // Blocks on the blob store; takes no lock. Fails when interrupted, or
  // (kRefused) when the values come to more than the reader's budget.
  std::expected<void, Failure> restore(std::string_view key, std::vector<std::string>& values,
                                       std::vector<std::string>* warnings,
                                       BlobReader& reader) const;

  // Checks the room name and that a relay is named, applies the room_f pin
  // (when given), builds the hello and starts a detached sync task that
  // shares the state. No network I/O here. Not thread-safe against status()
  // and close() (the Python shell calls all three under the interpreter lock).
  std::expected<void, Failure> connect(const std::string& room,
                                       std::optional<uint64_t> room_f) const;

  // The latest connect()'s task as its owner sees it; nothing before the
  // first connect().
  std::optional<SyncStatus> status() const;
  // Asks every task this board started to send what is pending and leave
  // its room (returns at once).
  void request_stop() const;
  // request_stop, then waits up to `limit` for the tasks to end, then lets
  // go of the log file. Blocks; takes the state lock briefly.
  void close(std::chrono::milliseconds limit) const;
  // What connect would start, without starting it (tests, tools).
  std::expected<SyncConfig, Failure> sync_config(const std::string& room,
                                                 std::optional<uint64_t> room_f) const;

 private:
  // Wakes every task started so far to push a write; put and delete run on
  // any thread, so the list has its own lock.
  void nudge() const;

  std::shared_ptr<const Replica> replica_;
  // One per connect(); read and changed only by the methods above.
  mutable std::vector<std::shared_ptr<SyncControl>> controls_;
  struct Pushers {
    std::mutex mu;
    std::vector<std::weak_ptr<SyncControl>> controls;
  };
  std::shared_ptr<Pushers> pushers_ = std::make_shared<Pushers>();
  // The shield and notice bookkeeping every task of this board shares.
  std::shared_ptr<ExchangeBook> book_ = std::make_shared<ExchangeBook>();
};

}  // namespace tavrin::net

#endif  // TAVRIN_NET_BOARD_H_
