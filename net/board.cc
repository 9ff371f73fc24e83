/*
 * Board sits between callers and a Replica: it checks and, when too long, offloads values to the
 * blob store before writing; restores blob references on reads within one per-call budget; starts
 * sync tasks that talk to a relay; and hands tensor, trust, escalation and checkpoint calls to
 * core code, turning each core Fault into a Failure. Shared state lives behind two locks:
 * controls_ keeps every started SyncControl and the closed flag, and pushers_ keeps weak handles
 * that each local write or erase nudges. connect() adds a control to both; close() flips the flag
 * once, stops and waits on the tasks, then lets go of subscriptions, the log and the identity's
 * claims.
 */
#include "net/board.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/acfa.h"
#include "core/fixed.h"
#include "core/hash.h"
#include "proto/wire.h"
#include "core/orset.h"
#include "core/proof.h"
#include "core/shield.h"
#include "core/trust.h"
#include "core/url.h"
#include "net/blob.h"

namespace tavrin::net {

namespace {

// Wraps a message as Failure::kFault; used for every error that comes from the replica or core
// code rather than from the caller's input.
Failure fault(std::string message) { return Failure{Failure::kFault, std::move(message)}; }

// A core call's result with its Fault as this layer's failure.
template <class T>
std::expected<T, Failure> lift(std::expected<T, Fault> r) {
  // The message is kept and moved along; a value passes through untouched.
  if (!r) return std::unexpected(fault(std::move(r.error().message)));
  return std::move(*r);
}

// Separate overload because an expected<void> has no value to move through.
std::expected<void, Failure> lift(std::expected<void, Fault> r) {
  if (!r) return std::unexpected(fault(std::move(r.error().message)));
  return {};
}

// Says why a round has no aggregate, under a second hold of the lock: a
// sync may have brought the missing contributions in between, and then
// there is nothing left to explain.
std::expected<void, Failure> explain(SharedState& state, Resolved& out, uint64_t round,
                                     uint64_t f) {
  // A failing shortfall() fails the whole resolve; a result of kNone leaves out.shortfall empty,
  // since the round may have become complete since the first lock.
  auto why = lift(shortfall(state, round, f));
  if (!why) return std::unexpected(std::move(why.error()));
  if (why->kind != Shortfall::kNone) out.shortfall = describe(*why, round, f);
  return {};
}

// The root goes out as hex, and shortfall starts empty: only explain() fills it, and only when
// there is no aggregate.
Resolved resolved_of(Resolution res) {
  return Resolved{std::move(res.aggregate), to_hex(res.root), std::move(res.convicted),
                  std::nullopt};
}

}  // namespace

Board Board::open(const Arguments& args, const EnvLookup& env) {
  return Board(Replica::open(args, env));
}

std::expected<Board, Failure> Board::create(const Arguments& args, const EnvLookup& env) {
  // Refused here as kRefused, before Replica::open is reached, so a NUL in the path never gets to
  // the replica.
  if (args.path && args.path->find('\0') != std::string::npos) {
    return std::unexpected(Failure{Failure::kRefused, "path must not contain U+0000 (NUL)"});
  }
  return open(args, env);
}

std::expected<std::string, Failure> Board::admit(std::string_view key, std::string value) const {
  // Validation comes before the size check, so an invalid value is never uploaded to the blob
  // store.
  if (auto bad = validate_pair(key, value)) {
    return std::unexpected(
        Failure{Failure::kRefused, std::string("rejected contribution: ") + element_error_name(*bad)});
  }
  // A value of at most kMaxPayloadBytes is stored as is; one byte more and it is uploaded, and the
  // returned BlobRef text is stored in its place.
  if (value.size() <= proto::kMaxPayloadBytes) return value;
  const Config& c = replica_->config;
  auto ref = offload_value(value, c.r2_url, c.api_key, replica_->blob_key());
  if (!ref) {
    // kValue maps to kRefused, kInternal to kFault and kInterrupted to kInterrupted; the notes go
    // along so the caller still sees the URL and the store's reply.
    Failure::Kind kind = Failure::kRefused;
    if (ref.error().kind == OffloadError::kInternal) kind = Failure::kFault;
    if (ref.error().kind == OffloadError::kInterrupted) kind = Failure::kInterrupted;
    return std::unexpected(
        Failure{kind, std::move(ref.error().message), std::move(ref.error().notes)});
  }
  return std::move(*ref);
}

std::expected<std::string, Failure> Board::store(std::string_view key,
                                                 std::string_view value) const {
  // Only a successful write nudges the sync tasks; a failed one returns the replica's message as a
  // fault and nudges no one.
  auto root = replica_->write(key, value);
  if (!root) return std::unexpected(fault(root.error().message));
  nudge();
  return std::move(*root);
}

void Board::nudge() const {
  // Handles whose task has gone are skipped here; connect() is where expired ones are pruned.
  std::lock_guard hold(pushers_->mu);
  for (const auto& weak : pushers_->controls) {
    if (auto c = weak.lock()) c->nudge();
  }
}

std::expected<std::string, Failure> Board::put(std::string_view key, std::string value) const {
  // The upload, if any, happens before the write, so a refused or interrupted upload leaves the
  // replica's state unchanged.
  auto stored = admit(key, std::move(value));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return store(key, *stored);
}

BlobReader Board::reader() const {
  // A new reader for each call: fetches are shared and the budget of max_get_bytes() is counted
  // only within that one call.
  return BlobReader(replica_->config.r2_url, replica_->blob_key());
}

namespace {

// Restores the references among values through reader; key_of names the key
// each value belongs to, for the warnings.
template <class KeyOf>
std::expected<void, Failure> restore_values(BlobReader& reader, std::vector<std::string>& values,
                                            const KeyOf& key_of,
                                            std::vector<std::string>* warnings) {
  // Fetches run with no lock at all: a slow blob store must not hold up
  // other threads' work on this replica.
  std::vector<std::pair<size_t, std::string>> problems;
  const BlobReader::Outcome o = reader.restore(values, problems);
  // An interruption and an overrun of the budget both fail the call; over the budget the values
  // are part-restored, so callers must drop them rather than return them.
  if (o.end == BlobReader::End::kInterrupted) {
    return std::unexpected(Failure{Failure::kInterrupted, "interrupted"});
  }
  if (o.end == BlobReader::End::kOverBudget) {
    return std::unexpected(Failure{Failure::kRefused, o.message});
  }
  // With no warnings vector, the problems are dropped silently and the unrestored values keep
  // their reference text.
  if (!warnings) return {};
  for (const auto& [index, why] : problems) {
    // The key came from the caller or a peer: quoted, it cannot break the line.
    warnings->push_back(
        "get(" +
        nlohmann::json(std::string(key_of(index)))
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "): an offloaded value could not be restored, so its reference text is returned in "
        "its place: " +
        why);
  }
  return {};
}

}  // namespace

std::expected<void, Failure> Board::restore(std::string_view key, std::vector<std::string>& values,
                                            std::vector<std::string>* warnings,
                                            BlobReader& reader) const {
  // One key for every index, since all the values belong to it.
  return restore_values(reader, values, [key](size_t) { return key; }, warnings);
}

std::expected<std::vector<std::string>, Failure> Board::get(
    std::string_view key, std::vector<std::string>* warnings) const {
  // A reader is made only after the values are copied out, so the fetches run with the state lock
  // already released.
  auto values = replica_->values(key);  // takes and releases the state lock
  if (!values) return std::unexpected(fault(values.error().message));
  BlobReader blobs = reader();
  if (auto done = restore(key, *values, warnings, blobs); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(*values);
}

std::expected<std::string, Failure> Board::remove(std::string_view key) const {
  if (auto bad = validate_pair(key, "")) {
    return std::unexpected(Failure{Failure::kRefused, std::string("rejected contribution: ") +
                                                          element_error_name(*bad)});
  }
  auto root = replica_->erase(key);
  if (!root) return std::unexpected(fault(root.error().message));
  nudge();
  return std::move(*root);
}

std::expected<std::vector<std::string>, Failure> Board::keys(std::string_view prefix) const {
  auto keys = replica_->keys(prefix);
  if (!keys) return std::unexpected(fault(keys.error().message));
  return std::move(*keys);
}

std::expected<std::vector<std::pair<std::string, std::vector<std::string>>>, Failure> Board::items(
    std::string_view prefix, std::vector<std::string>* warnings) const {
  auto items = replica_->items(prefix);
  if (!items) return std::unexpected(fault(items.error().message));
  // Every key's values in one read: a blob named under several keys is
  // fetched once, and the sizes the references claim across the whole call
  // are weighed against the budget before anything is fetched.
  std::vector<std::string> all;
  // For example keys a with two values and b with three give starts {0, 2} and five entries in
  // all.
  std::vector<size_t> starts;  // where each key's values begin in all
  for (auto& [key, values] : *items) {
    starts.push_back(all.size());
    std::move(values.begin(), values.end(), std::back_inserter(all));
  }
  const auto key_of = [&](size_t index) -> std::string_view {
    // upper_bound finds the first start past index, and the key before it owns the value: index 3
    // against {0, 2} gives position 2, so k is 1, key b. A key with no values shares its start
    // with the next one, and upper_bound skips past both, so it is never chosen.
    const size_t k = std::upper_bound(starts.begin(), starts.end(), index) - starts.begin() - 1;
    return (*items)[k].first;
  };
  BlobReader blobs = reader();
  if (auto done = restore_values(blobs, all, key_of, warnings); !done) {
    return std::unexpected(std::move(done.error()));
  }
  for (size_t k = 0; k < items->size(); ++k) {
    auto& values = (*items)[k].second;
    // restore() replaces values in place without changing their count, so each key's slice of all
    // still lines up with its own vector.
    std::move(all.begin() + starts[k], all.begin() + starts[k] + values.size(), values.begin());
  }
  return std::move(*items);
}

std::expected<bool, Failure> Board::contains(std::string_view key) const {
  auto has = replica_->has_key(key);
  if (!has) return std::unexpected(fault(has.error().message));
  return *has;
}

std::expected<size_t, Failure> Board::size() const {
  auto n = replica_->key_count();
  if (!n) return std::unexpected(fault(n.error().message));
  return *n;
}

std::expected<std::shared_ptr<Subscription>, Failure> Board::subscribe(std::string prefix) const {
  auto sub = replica_->state->subscribe(std::move(prefix));
  if (!sub) return std::unexpected(fault(sub.error().message));
  return std::move(*sub);
}

std::expected<std::string, Failure> Board::root() const {
  auto root = replica_->root();
  if (!root) return std::unexpected(fault(root.error().message));
  return std::move(*root);
}

std::expected<SyncConfig, Failure> Board::sync_config(const std::string& room,
                                                      std::optional<uint64_t> room_f) const {
  const Replica& r = *replica_;
  // Checked before anything changes: a refused call leaves the pin alone.
  if (room.empty() || room.size() > proto::kMaxRoomBytes) {
    return std::unexpected(Failure{
        Failure::kRefused, "room must be 1 to " + std::to_string(proto::kMaxRoomBytes) +
                               " bytes of UTF-8, got " + std::to_string(room.size())});
  }
  // No relay URL means nothing to connect to; refused before any state is read.
  if (r.config.relay_url.empty()) {
    return std::unexpected(Failure{
        Failure::kRefused,
        "no relay to connect to: pass relay_url= to Blackboard() or set TAVRIN_RELAY_URL"});
  }
  uint64_t pin;
  auto l1 = std::make_shared<BeliefSync>();
  {
    auto st = r.state->lock();
    if (!st) return std::unexpected(fault(st.error().message));
    // The request is bounded by what the keys known so far support.
    if (room_f) set_room_f((*st)->acfa, *room_f, (*st)->key_directory.size());
    pin = (*st)->acfa.room_f;
    // Writes from before the connect reach the room by reconciliation
    // (summaries), not by a push of everything at the first beat.
    l1->sent_own = (*st)->beliefs.context(r.replica_id);
  }
  SyncConfig cfg;
  cfg.l1 = std::move(l1);
  cfg.book = book_;
  cfg.relay_url = r.config.relay_url;
  // The hello is built once, and the prove closure captures that same text, so every challenge is
  // answered over exactly the hello that is sent.
  cfg.hello = hello_text(r.config.api_key, r.node_num(), r.identity.public_hex, room, pin,
                         r.config.node_id);
  cfg.prove = [key = r.identity.key, hello = cfg.hello](std::string_view challenge) {
    return prove_hello(hello, *key, challenge);
  };
  cfg.api_key = r.config.api_key;
  // Sealing is set up only when a seal secret is configured, and is tied to this room.
  if (r.config.seal_secret) cfg.seal = SealContext{*r.config.seal_secret, room};
  cfg.blob_url = r.config.r2_url;
  cfg.state = r.state;
  cfg.room = room;
  // Own announcements are kept like received ones, so that peers() lists
  // this replica beside the others.
  cfg.announce = [replica = replica_, room](BlackboardState& st) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    // The announcement carries the wall-clock time in milliseconds since the epoch; accept_member
    // gets the frame from its second byte on, under the same now.
    std::string frame = encode_member(*replica->identity.key, room, replica->config.node_id,
                                      static_cast<uint64_t>(ms.count()));
    accept_member(st, std::string_view(frame).substr(1), room, now);
    return frame;
  };
  return cfg;
}

std::expected<void, Failure> Board::connect(const std::string& room,
                                            std::optional<uint64_t> room_f) const {
  // Held throughout, so that a close() on another thread either comes first
  // (and this refuses) or finds the new task to stop.
  std::lock_guard hold_controls(controls_->mu);
  if (controls_->closed) {
    return std::unexpected(Failure{Failure::kRefused, "Blackboard is closed"});
  }
  auto cfg = sync_config(room, room_f);
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  // The control keeps the relay URL only with its credentials removed.
  auto control =
      std::make_shared<SyncControl>(room, url_without_credentials(replica_->config.relay_url));
  cfg->control = control;
  // When start_sync fails nothing is registered, so neither list gains a control for a task that
  // never ran.
  auto started = start_sync(std::move(*cfg));
  if (!started) return std::unexpected(fault(started.error()));
  register_control(control);
  {
    std::lock_guard hold(pushers_->mu);
    // Expired handles are pruned on every connect, so repeated connects do not let the list grow
    // without end.
    std::erase_if(pushers_->controls, [](const auto& w) { return w.expired(); });
    pushers_->controls.push_back(control);
  }
  // The newest control is always last; peers(), status() and state_name() all read list.back().
  controls_->list.push_back(std::move(control));
  return {};
}

std::vector<std::shared_ptr<SyncControl>> Board::controls() const {
  std::lock_guard hold(controls_->mu);
  return controls_->list;
}

std::expected<std::vector<Peer>, Failure> Board::peers() const {
  // controls() copies the list under its lock and releases it, so the state lock below is never
  // held together with controls_->mu.
  const auto list = controls();
  if (list.empty()) return std::vector<Peer>{};
  // Peers are those of the room of the latest connection only.
  const std::string room = list.back()->snapshot().room;
  auto st = replica_->state->lock();
  if (!st) return std::unexpected(fault(st.error().message));
  return room_members(**st, room, std::chrono::system_clock::now());
}

std::optional<SyncStatus> Board::status() const {
  const auto list = controls();
  if (list.empty()) return std::nullopt;
  return list.back()->snapshot();
}

std::string Board::state_name() const {
  std::shared_ptr<SyncControl> latest;
  {
    std::lock_guard hold(controls_->mu);
    // Once closed, the name is "closed" whatever the last control's state was.
    if (controls_->closed) return "closed";
    if (controls_->list.empty()) return "not connected";
    latest = controls_->list.back();
  }
  return net::state_name(latest->snapshot().state);
}

bool Board::closed() const {
  std::lock_guard hold(controls_->mu);
  return controls_->closed;
}

void Board::request_stop() const {
  for (const auto& c : controls()) c->request_stop();
}

void Board::abandon() const {
  request_stop();
  replica_->state->close_subscriptions();
}

void Board::close(std::chrono::milliseconds limit) const {
  {
    std::lock_guard hold(controls_->mu);
    // exchange makes close() run once: a second call, even a concurrent one, sees true and returns
    // at once.
    if (std::exchange(controls_->closed, true)) return;
  }
  request_stop();
  // One deadline covers every task: with a limit of 1000 ms and a first wait of 700 ms, the second
  // gets about 300 ms. The first timeout or empty remainder ends the waiting, and shutdown goes on
  // either way.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& c : controls()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c->wait_finished(left)) break;
  }
  // The log file is let go; the state stays readable in memory for anything
  // still holding it (a task that has not ended yet).
  replica_->state->close_subscriptions();
  auto st = replica_->state->lock();
  // When the state lock cannot be taken the log is left as it is, without an error.
  if (st) (*st)->log.reset();
  // Claims are released only when the identity holds any.
  if (replica_->identity.claims) replica_->identity.claims->release();
}

std::expected<void, Failure> Board::record_evidence(std::string_view peer,
                                                    std::string_view dimension,
                                                    double amount) const {
  auto st = replica_->state->lock();
  if (!st) return std::unexpected(fault(st.error().message));
  // The observer is this replica's key, which signs the entry: peers take
  // evidence only from the observer it names.
  if (!record_signed_evidence((*st)->trust, *replica_->identity.key, peer, dimension, amount)) {
    // record_signed_evidence returning false is taken as the per-observer cap being reached, and
    // the call is refused.
    return std::unexpected(Failure{
        Failure::kRefused, "record_evidence(): this replica already holds evidence on " +
                               std::to_string(kMaxEntriesPerObserver) +
                               " (peer, dimension) pairs, the most it keeps"});
  }
  return {};
}

std::expected<double, Failure> Board::trust_weighted_mean(
    std::span<const std::pair<std::string, double>> contributions) const {
  auto st = replica_->state->lock();
  if (!st) return std::unexpected(fault(st.error().message));
  return tavrin::trust_weighted_mean((*st)->trust, contributions);
}

std::expected<std::string, Failure> Board::submit_tensor(std::string_view name,
                                                         std::span<const double> values,
                                                         uint64_t round) const {
  // The error's fault flag decides between kFault, a failure inside the replica, and kRefused, a
  // bad request.
  auto content = submit_tensor_once(*replica_->state, replica_->identity, name, values, round);
  if (!content) {
    return std::unexpected(Failure{content.error().fault ? Failure::kFault : Failure::kRefused,
                                   std::move(content.error().message)});
  }
  return to_hex(*content);
}

std::expected<std::string, Failure> Board::equivocate(std::span<const double> values,
                                                      uint64_t round) const {
  // Calls the core submit_tensor directly, with no name, rather than submit_tensor_once as
  // submit_tensor() does.
  auto content = lift(tavrin::submit_tensor(*replica_->state, replica_->identity, values, round));
  if (!content) return std::unexpected(std::move(content.error()));
  return to_hex(*content);
}

std::expected<Resolved, Failure> Board::resolve(uint64_t round, uint64_t f) const {
  auto res = lift(tavrin::resolve(*replica_->state, round, f));
  if (!res) return std::unexpected(std::move(res.error()));
  Resolved out = resolved_of(std::move(*res));
  // With an aggregate there is nothing to explain, so the shortfall check and its second lock are
  // skipped.
  if (out.aggregate) return out;
  auto explained = explain(*replica_->state, out, round, f);
  if (!explained) return std::unexpected(std::move(explained.error()));
  return out;
}

std::expected<Resolved, Failure> Board::resolve_wire(std::string_view state,
                                                     std::span<const PublicKey> keys,
                                                     uint64_t round, uint64_t f) {
  // Works on a given wire state and keys, with no replica; any decode failure is refused with one
  // fixed message.
  auto res = tavrin::resolve_wire(state, keys, round, f);
  if (!res) return std::unexpected(Failure{Failure::kRefused, "undecodable shield state"});
  return resolved_of(std::move(*res));
}

std::expected<std::string, Failure> Board::root_acfa() const {
  auto root = lift(tavrin::root_acfa(*replica_->state));
  if (!root) return std::unexpected(std::move(root.error()));
  return to_hex(*root);
}

std::expected<std::vector<uint64_t>, Failure> Board::convicted() const {
  return lift(tavrin::convicted(*replica_->state));
}

std::expected<CheckedResolved, Failure> Board::resolve_checked(
    const epistemic::ResolveCheckedArgs& args) const {
  auto r = lift(epistemic::resolve_checked(*replica_->state, args));
  if (!r) return std::unexpected(std::move(r.error()));
  CheckedResolved out;
  out.resolved.root = to_hex(r->root);
  out.resolved.convicted = std::move(r->convicted);
  out.drift_json = std::move(r->drift_json);
  out.authoritative = r->authoritative;
  if (r->aggregate) {
    auto& values = out.resolved.aggregate.emplace();
    values.reserve(r->aggregate->size());
    // Each fixed-point entry is turned back into a double before it is returned.
    for (int64_t q : *r->aggregate) values.push_back(dequantise(q));
    return out;
  }
  auto explained = explain(*replica_->state, out.resolved, args.round, args.f);
  if (!explained) return std::unexpected(std::move(explained.error()));
  return out;
}

std::expected<std::vector<std::string>, Failure> Board::pending_escalations() const {
  return lift(epistemic::pending_escalations(*replica_->state));
}

std::expected<bool, Failure> Board::ground_escalation(uint64_t id, bool confirmed,
                                                      int64_t at) const {
  return lift(epistemic::ground_escalation(*replica_->state, id, confirmed, at));
}

std::expected<void, Failure> Board::checkpoint() const {
  return lift(epistemic::checkpoint(*replica_->state));
}

std::expected<bool, Failure> Board::resume_from_checkpoint() const {
  return lift(epistemic::resume_from_checkpoint(*replica_->state));
}

std::expected<uint64_t, Failure> Board::checkpoint_stamps() const {
  return lift(epistemic::checkpoint_stamps(*replica_->state));
}

std::expected<void, Failure> Board::record_reverify_outcome(std::string_view name, bool confirmed,
                                                            int64_t at) const {
  return lift(epistemic::record_reverify_outcome(*replica_->state, name, confirmed, at));
}

std::expected<std::optional<std::vector<Change>>, Failure> Board::take(
    Subscription& sub, std::chrono::milliseconds limit, std::vector<std::string>* warnings) const {
  // An empty optional from sub.take is passed through as is, with no reader made.
  std::optional<std::vector<Change>> batch = sub.take(limit);
  if (!batch) return batch;
  // Already out of the queue: a change whose offloaded values come to more
  // than one read brings back keeps its references, with a warning, rather
  // than failing the batch.
  BlobReader blobs = reader();
  for (Change& c : *batch) {
    // The texts are copied first because a failed restore can leave values part-restored; an
    // over-budget change gets its references back whole.
    std::vector<std::string> texts = c.values;
    auto done = restore(c.key, c.values, warnings, blobs);
    if (done) continue;
    // An interruption ends the whole call with the error, and the batch, already taken from the
    // queue, is not returned.
    if (done.error().kind == Failure::kInterrupted) return std::unexpected(std::move(done.error()));
    c.values = std::move(texts);
    if (warnings) {
      warnings->push_back("a change's offloaded values are returned as their references: " +
                          done.error().message);
    }
  }
  return batch;
}

}  // namespace tavrin::net
