#include "core/replica.h"

#include "core/merkle.h"
#include "core/orset.h"
#include "core/url.h"

namespace tavrin {

void BlackboardState::append_snapshot() {
  if (!log) return;
  // What other writers of the file appended since our last record is merged
  // first, so that the record we write holds their data as well as ours.
  // Usually the record is the change since our last one; what only a whole
  // state can carry (unsigned entries) makes it a whole one.
  const bool written = log->append_change(
      [this](std::string_view payload, uint8_t version) {
        return merge_logged(beliefs, payload, version);
      },
      [this](std::string& record) {
        if (beliefs.whole_due()) return false;
        record += encode_delta(beliefs.unlogged());
        return true;
      },
      [this](std::string& record) { encode_logged(beliefs, record); });
  if (written) beliefs.mark_logged();
}

bool merge_logged(Beliefs& beliefs, std::string_view payload, uint8_t version) {
  // Signatures are checked again by the ordinary join. A record that does
  // not decode is refused, and the log offers an earlier one.
  if (version == kLogVersionV1) {
    auto loaded = OrSet::decode_state(payload);
    if (!loaded) return false;
    loaded->drop_invalid_elements();
    beliefs.import_v1(*loaded, Policy::UnsignedAllowed);
    return true;
  }
  if (version == kLogVersionChange) {
    auto change = decode_delta(payload);
    if (!change) return false;
    beliefs.apply(*change);
    return true;
  }
  Reader in(payload);
  auto delta = in.read_bytes();
  if (!delta) return false;
  auto loaded = decode_delta(*delta);
  auto legacy = OrSet::decode_state(payload.substr(payload.size() - in.remaining()));
  if (!loaded || !legacy) return false;
  beliefs.apply(*loaded);
  legacy->drop_invalid_elements();
  beliefs.import_v1(*legacy, Policy::UnsignedAllowed);
  return true;
}

void encode_logged(const Beliefs& beliefs, std::string& out) {
  write_bytes(out, encode_delta(beliefs.whole()));
  out += beliefs.encode_v1(/*legacy_only=*/true);
}

std::shared_ptr<const Replica> Replica::open(const Arguments& args, const EnvLookup& env) {
  auto r = std::make_shared<Replica>();
  r->config = resolve_config(args, env);
  const Config& c = r->config;

  r->identity = establish_identity(c.path, c.node_id, c.identity_material, c.stable_identity);

  BlackboardState st;
  st.policy = c.admit_unsigned ? Policy::UnsignedAllowed : Policy::SignedOnly;
  std::string problems;
  if (c.path) {
    const auto absorb = [&st](std::string_view payload, uint8_t version) {
      return merge_logged(st.beliefs, payload, version);
    };
    const std::optional<std::string> sync = env("TAVRIN_LOG_SYNC");
    auto log = LogWriter::open(*c.path, LogOptions{.sync = sync && *sync == "1"});
    if (log) {
      (*log)->load(absorb);
      st.log = std::move(*log);
      st.beliefs.mark_logged();  // what was loaded is in the file
      // Unsigned entries (a log of the older version) are rewritten in a
      // whole record of this version at the first write.
      if (st.beliefs.legacy_count() > 0) st.beliefs.require_whole();
    } else {
      load_log_into(*c.path, absorb);  // a file we may read but not write
      problems = "beliefs will not persist (log file " + *c.path + ": " + log.error() + ")";
    }
  }
  if (!r->identity.persistence_problem.empty()) {
    if (!problems.empty()) problems += "; ";
    problems += "identity will not persist (" + r->identity.persistence_problem + ")";
  }
  // The one line a user sees about it: everything else works in memory.
  if (!problems.empty()) r->notices.push_back(problems);
  // A URL the clients cannot use is accepted (construction does not fail)
  // but named now, rather than at the first large write or connect.
  for (const auto& problem : {c.r2_url ? r2_url_problem(*c.r2_url) : std::nullopt,
                              c.relay_url.empty() ? std::nullopt
                                                  : relay_url_problem(c.relay_url)}) {
    if (problem) r->notices.push_back(*problem);
  }
  if (r->identity.claims && r->identity.claims->shared_with_another()) {
    r->notices.push_back(
        "another live instance uses the identity kept beside " + *c.path +
        ": the two sign as one node, and two different vectors for one round from them "
        "convict it for good");
  }
  // Only an incarnation this store holds signed ops of is continued: its
  // counter goes on from there. One known only from a v1 log starts afresh,
  // and its values are signed again under the new one below.
  r->replica_id = choose_replica_id(r->identity.public_hex, r->identity.public_key,
                                    st.beliefs.contexts(), r->identity.claims.get());
  st.beliefs.set_own_replica(r->replica_id);
  if (st.beliefs.adopt_legacy(*r->identity.key) > 0) st.append_snapshot();
  st.key_directory.emplace(r->identity.node_num, r->identity.public_key);
  st.own_node = r->identity.node_num;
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
  (*st)->beliefs.put(key, value, *identity.key);
  (*st)->append_snapshot();
  return l1_root((*st)->beliefs.root());
}

std::expected<std::vector<std::string>, Fault> Replica::values(std::string_view key) const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  return (*st)->beliefs.values_for_key(key);
}

std::expected<std::string, Fault> Replica::erase(std::string_view key) const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  if ((*st)->beliefs.remove(key, *identity.key)) (*st)->append_snapshot();
  return l1_root((*st)->beliefs.root());
}

std::expected<std::vector<std::string>, Fault> Replica::keys(std::string_view prefix) const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  return (*st)->beliefs.keys(prefix);
}

std::expected<std::vector<std::pair<std::string, std::vector<std::string>>>, Fault> Replica::items(
    std::string_view prefix) const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (std::string& key : (*st)->beliefs.keys(prefix)) {
    std::vector<std::string> values = (*st)->beliefs.values_for_key(key);
    out.emplace_back(std::move(key), std::move(values));
  }
  return out;
}

std::expected<bool, Fault> Replica::has_key(std::string_view key) const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  return (*st)->beliefs.has_key(key);
}

std::expected<size_t, Fault> Replica::key_count() const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  return (*st)->beliefs.key_count();
}

std::expected<std::string, Fault> Replica::root() const {
  auto st = state->lock();
  if (!st) return std::unexpected(st.error());
  return l1_root((*st)->beliefs.root());
}

}  // namespace tavrin
