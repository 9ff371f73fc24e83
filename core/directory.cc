#include "core/directory.h"

#include <optional>
#include <tuple>

#include "core/identity.h"

namespace tavrin {

namespace {

// Signers of accepted or held contributions.
std::set<uint64_t> contributors(const AcfaState& state) {
  std::set<uint64_t> out;
  for (const auto& [id, c] : state.contributions) out.insert(c.node);
  for (const auto& [id, c] : state.pending) out.insert(c.node);
  return out;
}

// The key to give up for a waiting one when the directory is full: first
// the newest key nothing here depends on, else the newest key whose only
// standing is a proof against it. Keys known from the start count as the
// oldest. Never the own key, never a signer of held or accepted
// contributions.
std::optional<uint64_t> eviction_candidate(const KeyDirectory& directory, const AcfaState& state,
                                           uint64_t own) {
  const std::set<uint64_t> signers = contributors(state);
  std::set<uint64_t> proved;
  for (const auto& [id, p] : state.proofs) proved.insert(p.node);
  std::optional<std::tuple<bool, uint64_t, uint64_t>> best;  // (no proof, learned, node)
  for (const auto& [node, key] : directory) {
    if (node == own || signers.contains(node)) continue;
    const auto at = state.learned.find(node);
    const std::tuple<bool, uint64_t, uint64_t> rank{
        !proved.contains(node), at == state.learned.end() ? 0 : at->second, node};
    if (!best || rank > *best) best = rank;
  }
  if (!best) return std::nullopt;
  return std::get<2>(*best);
}

void evict(KeyDirectory& directory, AcfaState& state, uint64_t node) {
  directory.erase(node);
  state.learned.erase(node);
  // A proof whose signer's key is gone convicts nobody here; it comes back
  // with the key from whoever still holds both.
  for (auto it = state.proofs.begin(); it != state.proofs.end();) {
    if (it->second.node == node) {
      state.proof_checks.erase(it->first);
      it = state.proofs.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void next_beat(AcfaState& state) {
  ++state.beat;
  state.key_allowance = kKeysPerBeat;
}

std::set<uint64_t> awaited_signers(const AcfaState& state, const AcfaState& arriving) {
  std::set<uint64_t> out;
  for (const auto& [id, c] : state.pending) out.insert(c.node);
  for (const auto& [id, p] : arriving.proofs) out.insert(p.node);
  return out;
}

KeyDirectory shared_directory(const KeyDirectory& directory, const AcfaState& state) {
  std::set<uint64_t> held = contributors(state);
  for (const auto& [id, p] : state.proofs) held.insert(p.node);
  KeyDirectory out;
  for (const auto& [node, key] : directory) {
    if (!state.learned.contains(node) || held.contains(node)) out.emplace_hint(out.end(), node, key);
  }
  return out;
}

bool learn_key(KeyDirectory& directory, AcfaState& state, uint64_t own, uint64_t node,
               const PublicKey& key, const std::set<uint64_t>& awaited) {
  if (directory.contains(node)) return false;
  const bool waited_for = awaited.contains(node);
  // Refused before hashing: a flood past the allowance costs a lookup each.
  if (!waited_for && (state.key_allowance == 0 || directory.size() >= kMaxKeys)) return false;
  if (node_num_of(key) != node) return false;
  if (!waited_for) {
    --state.key_allowance;
  } else if (directory.size() >= kMaxKeys) {
    const std::optional<uint64_t> gone = eviction_candidate(directory, state, own);
    if (!gone) return false;
    evict(directory, state, *gone);
  }
  directory.emplace(node, key);
  state.learned.insert_or_assign(node, state.beat);
  return true;
}

}  // namespace tavrin
