#include "net/board.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/acfa.h"
#include "core/limits.h"
#include "core/orset.h"
#include "core/proof.h"
#include "core/url.h"
#include "net/blob.h"

namespace tavrin::net {

namespace {

Failure fault(std::string message) { return Failure{Failure::kFault, std::move(message)}; }

}  // namespace

Board Board::open(const Arguments& args, const EnvLookup& env) {
  return Board(Replica::open(args, env));
}

std::expected<std::string, Failure> Board::admit(std::string_view key, std::string value) const {
  if (auto bad = validate_pair(key, value)) {
    return std::unexpected(
        Failure{Failure::kRefused, std::string("rejected contribution: ") + element_error_name(*bad)});
  }
  if (value.size() <= kMaxPayloadBytes) return value;
  const Config& c = replica_->config;
  auto ref = offload_value(value, c.r2_url, c.api_key, replica_->blob_key());
  if (!ref) {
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
  auto root = replica_->write(key, value);
  if (!root) return std::unexpected(fault(root.error().message));
  nudge();
  return std::move(*root);
}

void Board::nudge() const {
  std::lock_guard hold(pushers_->mu);
  for (const auto& weak : pushers_->controls) {
    if (auto c = weak.lock()) c->nudge();
  }
}

std::expected<std::string, Failure> Board::put(std::string_view key, std::string value) const {
  auto stored = admit(key, std::move(value));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return store(key, *stored);
}

BlobReader Board::reader() const {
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
  if (o.end == BlobReader::End::kInterrupted) {
    return std::unexpected(Failure{Failure::kInterrupted, "interrupted"});
  }
  if (o.end == BlobReader::End::kOverBudget) {
    return std::unexpected(Failure{Failure::kRefused, o.message});
  }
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
  return restore_values(reader, values, [key](size_t) { return key; }, warnings);
}

std::expected<std::vector<std::string>, Failure> Board::get(
    std::string_view key, std::vector<std::string>* warnings) const {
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
  std::vector<size_t> starts;  // where each key's values begin in all
  for (auto& [key, values] : *items) {
    starts.push_back(all.size());
    std::move(values.begin(), values.end(), std::back_inserter(all));
  }
  const auto key_of = [&](size_t index) -> std::string_view {
    const size_t k = std::upper_bound(starts.begin(), starts.end(), index) - starts.begin() - 1;
    return (*items)[k].first;
  };
  BlobReader blobs = reader();
  if (auto done = restore_values(blobs, all, key_of, warnings); !done) {
    return std::unexpected(std::move(done.error()));
  }
  for (size_t k = 0; k < items->size(); ++k) {
    auto& values = (*items)[k].second;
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
  if (room.empty() || room.size() > kMaxRoomBytes) {
    return std::unexpected(Failure{
        Failure::kRefused, "room must be 1 to " + std::to_string(kMaxRoomBytes) +
                               " bytes of UTF-8, got " + std::to_string(room.size())});
  }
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
  cfg.hello = hello_text(r.config.api_key, r.node_num(), r.identity.public_hex, room, pin,
                         r.config.node_id);
  cfg.prove = [key = r.identity.key, hello = cfg.hello](std::string_view challenge) {
    return prove_hello(hello, *key, challenge);
  };
  cfg.api_key = r.config.api_key;
  if (r.config.seal_secret) cfg.seal = SealContext{*r.config.seal_secret, room};
  cfg.blob_url = r.config.r2_url;
  cfg.state = r.state;
  cfg.room = room;
  // Own announcements are kept like received ones, so that peers() lists
  // this replica beside the others.
  cfg.announce = [replica = replica_, room](BlackboardState& st) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::string frame = encode_member(*replica->identity.key, room, replica->config.node_id,
                                      static_cast<uint64_t>(ms.count()));
    accept_member(st, std::string_view(frame).substr(1), room, now);
    return frame;
  };
  return cfg;
}

std::expected<void, Failure> Board::connect(const std::string& room,
                                            std::optional<uint64_t> room_f) const {
  auto cfg = sync_config(room, room_f);
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  auto control =
      std::make_shared<SyncControl>(room, url_without_credentials(replica_->config.relay_url));
  cfg->control = control;
  auto started = start_sync(std::move(*cfg));
  if (!started) return std::unexpected(fault(started.error()));
  register_control(control);
  {
    std::lock_guard hold(pushers_->mu);
    std::erase_if(pushers_->controls, [](const auto& w) { return w.expired(); });
    pushers_->controls.push_back(control);
  }
  controls_.push_back(std::move(control));
  return {};
}

std::expected<std::vector<Peer>, Failure> Board::peers() const {
  if (controls_.empty()) return std::vector<Peer>{};
  const std::string room = controls_.back()->snapshot().room;
  auto st = replica_->state->lock();
  if (!st) return std::unexpected(fault(st.error().message));
  return room_members(**st, room, std::chrono::system_clock::now());
}

std::optional<SyncStatus> Board::status() const {
  if (controls_.empty()) return std::nullopt;
  return controls_.back()->snapshot();
}

void Board::request_stop() const {
  for (const auto& c : controls_) c->request_stop();
}

void Board::close(std::chrono::milliseconds limit) const {
  request_stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& c : controls_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c->wait_finished(left)) break;
  }
  // The log file is let go; the state stays readable in memory for anything
  // still holding it (a task that has not ended yet).
  replica_->state->close_subscriptions();
  auto st = replica_->state->lock();
  if (st) (*st)->log.reset();
  if (replica_->identity.claims) replica_->identity.claims->release();
}

}  // namespace tavrin::net
