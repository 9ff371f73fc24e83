/*
 * Entry points that lock the shared state and pass round and escalation calls to the epistemic
 * refiner. round_view collects a round's eligible contributions and picks among them with Krum
 * given f. It averages the picked vectors with a floor mean into the aggregate and its root, and
 * lists the convicted nodes. resolve_checked quantises the caller's derivation before locking,
 * then feeds the view to refine. Each other function locks, passes a lock Fault back unchanged,
 * and forwards to the matching call on the epistemic state.
 */
#include "core/epistemic/calls.h"

#include <span>

#include "core/fixed.h"
#include "core/krum.h"

namespace tavrin::epistemic {

RoundView round_view(const AcfaState& acfa, const KeyDirectory& directory, uint64_t round,
                     uint64_t f) {
  RoundView v;
  const std::vector<Candidate> candidates = eligible_contributions(acfa, round, directory);
  std::vector<std::span<const int64_t>> vectors;
  std::vector<Digest> ids;
  vectors.reserve(candidates.size());
  ids.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    vectors.emplace_back(c.contribution->values);
    ids.push_back(c.id);
  }
  // With no candidates, or with nothing selected, the round's root is none_root(round) and
  // aggregate stays empty.
  if (!candidates.empty()) v.selected = krum_select(vectors, ids, f, &v.distances);
  if (v.selected.empty()) {
    v.root = none_root(round);
  } else {
    std::vector<std::span<const int64_t>> chosen;
    chosen.reserve(v.selected.size());
    // selected holds indices into vectors, which follow the order of candidates and ids.
    for (size_t i : v.selected) chosen.push_back(vectors[i]);
    v.aggregate = floor_mean(chosen);
    v.root = aggregate_root(*v.aggregate);
  }
  const std::set<uint64_t> convicted = convicted_set(acfa, directory);
  v.convicted.assign(convicted.begin(), convicted.end());
  v.eligible = std::move(vectors);
  // stored counts every stored contribution of the round, eligible or not.
  for (const auto& [id, c] : acfa.contributions) v.stored += c.round == round;
  // The state stays locked for the whole checked resolve, so the claims can
  // be read from it later if an escalation needs them.
  v.claims = [&acfa, round] {
    // The claims cover every contribution of the round, not only the eligible ones.
    std::vector<CompetingClaim> claims;
    for (const auto& [id, c] : acfa.contributions) {
      if (c.round != round) continue;
      CompetingClaim claim;
      // A contribution checked on arrival has its content hash remembered.
      const auto done = acfa.verified.find(id);
      const Digest h = done != acfa.verified.end() ? done->second.content : content_hash(c.values);
      std::copy(h.begin(), h.end(), claim.payload_hash.begin());
      claim.node_id = c.node;
      claims.push_back(std::move(claim));
    }
    return claims;
  };
  return v;
}

std::expected<CheckedResolve, Fault> resolve_checked(SharedState& shared,
                                                     const ResolveCheckedArgs& args) {
  CheckArgs check;
  check.key = key_id(args.name);
  check.f = args.f;
  check.is_primitive = args.is_primitive;
  if (args.derivation) {
    std::vector<DerivationTerm> terms;
    terms.reserve(args.derivation->size());
    // Weights and the tolerance are quantised to fixed point before the lock is taken, so the
    // refiner compares fixed values.
    for (const auto& [dep, w] : *args.derivation) terms.push_back({dep, quantise(w)});
    check.derivation = std::move(terms);
    check.deriv_tol = quantise(args.deriv_tol);
  }
  check.now = args.now;
  check.deriv_fresh_within = args.deriv_fresh_within;

  auto st = shared.lock();
  if (!st) return std::unexpected(st.error());
  BlackboardState& s = **st;
  // The view is built and used inside refine under one lock, since its claims closure reads acfa.
  return refine(s.epistemic, round_view(s.acfa, s.key_directory, args.round, args.f), check);
}

std::expected<std::vector<std::string>, Fault> pending_escalations(SharedState& shared) {
  auto st = shared.lock();
  if (!st) return std::unexpected(st.error());
  return (*st)->epistemic.escalations.pending_json();
}

std::expected<bool, Fault> ground_escalation(SharedState& shared, uint64_t id, bool confirmed,
                                             int64_t at) {
  auto st = shared.lock();
  if (!st) return std::unexpected(st.error());
  return ground_escalation((*st)->epistemic, id, confirmed, at);
}

std::expected<void, Fault> checkpoint(SharedState& shared) {
  auto st = shared.lock();
  if (!st) return std::unexpected(st.error());
  (*st)->beliefs.require_whole();  // a checkpoint is a whole state in the log
  (*st)->append_snapshot();
  // The stamp follows the snapshot, so it is set only once the whole state has been appended.
  stamp_checkpoint((*st)->epistemic);
  return {};
}

std::expected<bool, Fault> resume_from_checkpoint(SharedState& shared) {
  auto st = shared.lock();
  if (!st) return std::unexpected(st.error());
  return resume_from_checkpoint((*st)->epistemic);
}

std::expected<uint64_t, Fault> checkpoint_stamps(SharedState& shared) {
  auto st = shared.lock();
  if (!st) return std::unexpected(st.error());
  return (*st)->epistemic.checkpoint_stamps;
}

std::expected<void, Fault> record_reverify_outcome(SharedState& shared, std::string_view name,
                                                   bool confirmed, int64_t at) {
  const uint64_t key = key_id(name);  // hashing needs no lock
  auto st = shared.lock();
  if (!st) return std::unexpected(st.error());
  record_reverify_outcome((*st)->epistemic, key, confirmed, at);
  return {};
}

}  // namespace tavrin::epistemic
