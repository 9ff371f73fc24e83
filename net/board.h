// The Blackboard's decisions, apart from Python: what every method does with
// its (already converted) arguments, from put and get through the trust
// ledger, the shield and the epistemic checks to connect and close. The
// Python type is a thin shell over one Board: it converts arguments and
// results, releases the interpreter lock around each call, and maps Failure
// kinds onto exception types and warning lines onto warnings.
#ifndef TAVRIN_NET_BOARD_H_
#define TAVRIN_NET_BOARD_H_

#include <cstdint>
#include <expected>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/changes.h"
#include "core/config.h"
#include "core/epistemic/calls.h"
#include "core/replica.h"
#include "net/blob.h"
#include "net/failure.h"
#include "net/member.h"
#include "net/sync.h"

namespace tavrin::net {

// A resolve's outcome as the caller sees it: the aggregate back in value
// units, the roots in lowercase hex.
struct Resolved {
  std::optional<std::vector<double>> aggregate;
  std::string root;                 // 64 hex digits
  std::vector<uint64_t> convicted;  // ascending
  // When there is no aggregate: one sentence saying why (the round unseen,
  // every signer convicted, too few eligible). Unset when the shortfall was
  // made up in the meantime, or there is an aggregate.
  std::optional<std::string> shortfall;
};

// resolve_checked's outcome: a Resolved plus the checks against the fact's
// history.
struct CheckedResolved {
  Resolved resolved;
  std::optional<std::string> drift_json;  // unset before a baseline exists
  bool authoritative = false;
};

class Board {
 public:
  explicit Board(std::shared_ptr<const Replica> replica) : replica_(std::move(replica)) {}
  // Never fails (Replica::open degrades instead); what the opening found is
  // in replica().notices, for the caller to pass on.
  static Board open(const Arguments& args, const EnvLookup& env = process_env);
  // open, for arguments straight from a caller: refuses (kRefused) a path
  // holding NUL, which the C library would cut short and so write elsewhere.
  static std::expected<Board, Failure> create(const Arguments& args,
                                              const EnvLookup& env = process_env);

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
  // shares the state. No network I/O here. Refused once close() began.
  std::expected<void, Failure> connect(const std::string& room,
                                       std::optional<uint64_t> room_f) const;

  // The latest connect()'s task as its owner sees it; nothing before the
  // first connect().
  std::optional<SyncStatus> status() const;
  // Asks every task this board started to send what is pending and leave
  // its room (returns at once).
  void request_stop() const;
  // What letting go of the board without close() does: request_stop, and
  // every subscription ends so that its readers stop. Returns at once.
  void abandon() const;
  // request_stop, then waits up to `limit` for the tasks to end, then lets
  // go of the log file. Blocks; takes the state lock briefly. Only the first
  // call does anything.
  void close(std::chrono::milliseconds limit) const;
  // The latest connect()'s state as the caller names it: "closed" after
  // close(), "not connected" before the first connect(), else the task's.
  std::string state_name() const;
  // True once close() began; the shell refuses every other call then.
  bool closed() const;

  // The trust ledger. record_evidence signs the entry with this replica's
  // key, the observer peers accept it from; it is refused (kRefused) when
  // this observer already holds as many entries as it may.
  std::expected<void, Failure> record_evidence(std::string_view peer, std::string_view dimension,
                                               double amount) const;
  std::expected<double, Failure> trust_weighted_mean(
      std::span<const std::pair<std::string, double>> contributions) const;

  // The shield. submit_tensor signs the values for the round unless this
  // identity already signed a different vector for it (kRefused, naming the
  // round and the earlier tensor); name is not signed and only names the
  // tensor in that refusal. Returns the content hash in hex.
  std::expected<std::string, Failure> submit_tensor(std::string_view name,
                                                    std::span<const double> values,
                                                    uint64_t round) const;
  // submit_tensor without that check: signs even a second vector for the
  // round, which convicts this identity (simulated faults, tests).
  std::expected<std::string, Failure> equivocate(std::span<const double> values,
                                                 uint64_t round) const;
  std::expected<Resolved, Failure> resolve(uint64_t round, uint64_t f) const;
  std::expected<std::string, Failure> root_acfa() const;
  std::expected<std::vector<uint64_t>, Failure> convicted() const;
  // resolve over a shield state in its wire form, with a directory holding
  // each key under its own node number; kRefused when it does not decode.
  // Reads and changes no replica.
  static std::expected<Resolved, Failure> resolve_wire(std::string_view state,
                                                       std::span<const PublicKey> keys,
                                                       uint64_t round, uint64_t f);

  // The epistemic checks (core/epistemic/calls.h), with the aggregate back
  // in value units.
  std::expected<CheckedResolved, Failure> resolve_checked(
      const epistemic::ResolveCheckedArgs& args) const;
  std::expected<std::vector<std::string>, Failure> pending_escalations() const;
  std::expected<bool, Failure> ground_escalation(uint64_t id, bool confirmed, int64_t at) const;
  std::expected<void, Failure> checkpoint() const;
  std::expected<bool, Failure> resume_from_checkpoint() const;
  std::expected<uint64_t, Failure> checkpoint_stamps() const;
  std::expected<void, Failure> record_reverify_outcome(std::string_view name, bool confirmed,
                                                       int64_t at) const;

  // The next changes of a subscription (at most limit's wait; nothing once
  // it is closed and drained), their offloaded values restored. The changes
  // are already taken from the queue, so one whose values cannot all be
  // brought back keeps its references and adds a line to warnings.
  // Fails only when interrupted.
  std::expected<std::optional<std::vector<Change>>, Failure> take(
      Subscription& sub, std::chrono::milliseconds limit,
      std::vector<std::string>* warnings) const;

  // What connect would start, without starting it (tests, tools).
  std::expected<SyncConfig, Failure> sync_config(const std::string& room,
                                                 std::optional<uint64_t> room_f) const;

 private:
  // Wakes every task started so far to push a write; put and delete run on
  // any thread, so the list has its own lock.
  void nudge() const;

  // The controls of the tasks started so far, a copy taken under the lock.
  std::vector<std::shared_ptr<SyncControl>> controls() const;

  std::shared_ptr<const Replica> replica_;
  // One per connect(). connect, status, peers and close may come from
  // several threads at once, so the list and the closed flag share a lock;
  // none of them waits for anything while holding it.
  struct Controls {
    std::mutex mu;
    std::vector<std::shared_ptr<SyncControl>> list;
    bool closed = false;
  };
  std::shared_ptr<Controls> controls_ = std::make_shared<Controls>();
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
