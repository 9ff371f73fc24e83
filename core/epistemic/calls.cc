#include "core/epistemic/calls.h"

namespace tavrin::epistemic {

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
  (*st)->append_snapshot();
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
