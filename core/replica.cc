#include "core/replica.h"

#include "core/merkle.h"

namespace tavrin {

void BlackboardState::append_snapshot() {
  if (!log) return;
  std::string payload;
  orset.encode_state_to(payload);
  log->append_snapshot(payload);
}

std::shared_ptr<const Replica> Replica::open(const Arguments& args, const EnvLookup& env) {
  auto r = std::make_shared<Replica>();
  r->config = resolve_config(args, env);
  const Config& c = r->config;

  r->identity = establish_identity(c.path, c.node_id, c.identity_material, c.stable_identity);

  BlackboardState st;
  st.orset = OrSet(std::nullopt, c.retain_beats);
  if (c.path) {
    LogScan scan = scan_log(*c.path);
    if (scan.payload) {
      // The file's tombstones are checked again by the ordinary merge; a
      // snapshot that does not decode loads nothing at all.
      if (auto loaded = OrSet::decode_state(*scan.payload)) st.orset.merge(*loaded);
    }
    st.log = LogWriter::open_for_append(*c.path, scan.intact_end);
  }
  r->replica_id = choose_replica_id(r->identity.public_hex, r->identity.public_key, st.orset);
  st.orset.set_own_replica(r->replica_id);
  st.orset.set_retain_beats(c.retain_beats);
  st.key_directory.emplace(r->identity.node_num, r->identity.public_key);
  st.acfa.room_f = c.room_f;
  r->state = std::make_shared<SharedState>(std::move(st));
  return r;
}

std::optional<SealKey> Replica::blob_key() const {
  if (!config.seal_secret) return std::nullopt;
  return tavrin::blob_key(*config.seal_secret);
}

std::expected<std::string, Fault> Replica::write(std::string_view key,
                                                 std::string_view value) const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  (*st)->orset.add_local(key, value, replica_id, *identity.key);
  (*st)->append_snapshot();
  return l1_root((*st)->orset);
}

std::expected<std::vector<std::string>, Fault> Replica::values(std::string_view key) const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  return (*st)->orset.values_for_key(key);
}

std::expected<std::string, Fault> Replica::root() const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  return l1_root((*st)->orset);
}

}  // namespace tavrin
