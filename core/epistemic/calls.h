// The epistemic methods of a blackboard as the binding calls them: each takes
// the state lock for its whole work and reports a poisoned lock as a Fault.
#ifndef TAVRIN_CORE_EPISTEMIC_CALLS_H_
#define TAVRIN_CORE_EPISTEMIC_CALLS_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace tavrin::epistemic {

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
