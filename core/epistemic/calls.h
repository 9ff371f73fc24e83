// The epistemic methods of a blackboard as the binding calls them: each takes
// the state lock for its whole work and reports a poisoned lock as a Fault.
#ifndef TAVRIN_CORE_EPISTEMIC_CALLS_H_
#define TAVRIN_CORE_EPISTEMIC_CALLS_H_

#include <cstdint>
#include <optional>
#include <utility>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/epistemic/refiner.h"
#include "core/state.h"

namespace tavrin::epistemic {

// The shield's side of a checked resolve of one round: the eligible
// contributions, the selection, the aggregate and root exactly as the plain
// resolve computes them (one pass of signature checks and scoring serves
// both), the convicted set and one competing claim per stored contribution
// of the round.
RoundView round_view(const AcfaState& acfa, const KeyDirectory& directory, uint64_t round,
                     uint64_t f);

struct ResolveCheckedArgs {
  std::string name;
  uint64_t round = 1;
  uint64_t f = 1;
  bool is_primitive = false;
  // (dependency key id, weight in value units); weights and the tolerance
  // are quantised here.
  std::optional<std::vector<std::pair<uint64_t, double>>> derivation;
  double deriv_tol = 0.001;
  int64_t now = 0;
  int64_t deriv_fresh_within = 0;
};

std::expected<CheckedResolve, Fault> resolve_checked(SharedState& shared,
                                                     const ResolveCheckedArgs& args);

std::expected<std::vector<std::string>, Fault> pending_escalations(SharedState& shared);
std::expected<bool, Fault> ground_escalation(SharedState& shared, uint64_t id, bool confirmed,
                                             int64_t at);
// Appends an OR-Set snapshot to the log (when there is one; a failed write
// is ignored), then stamps the checkpoint.
std::expected<void, Fault> checkpoint(SharedState& shared);
std::expected<bool, Fault> resume_from_checkpoint(SharedState& shared);
std::expected<uint64_t, Fault> checkpoint_stamps(SharedState& shared);
std::expected<void, Fault> record_reverify_outcome(SharedState& shared, std::string_view name,
                                                   bool confirmed, int64_t at);

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_CALLS_H_
