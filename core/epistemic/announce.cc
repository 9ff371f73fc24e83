/*
 * Gives what a replica owes the relay from its epistemic state: open escalations not yet marked as
 * announced, and the ids grounded since the last call. Each is returned once, because the marks
 * are set, or the set is drained, as they are read.
 */
#include "core/epistemic/announce.h"

namespace tavrin::epistemic {

std::vector<Announcement> take_unannounced(EpistemicState& st) {
  // Marks for ids the store no longer holds are dropped first.
  std::erase_if(st.announced_escalations, [&](uint64_t id) { return !st.escalations.holds(id); });
  std::vector<Announcement> out;
  for (const Escalation* e : st.escalations.open()) {
    if (e->id == 0) continue;
    if (!st.announced_escalations.insert(e->id).second) continue;
    out.push_back({e->id, e->reason});
  }
  return out;
}

std::vector<uint64_t> take_grounded(EpistemicState& st) {
  std::vector<uint64_t> ids(st.grounded_escalations.begin(), st.grounded_escalations.end());
  st.grounded_escalations.clear();
  return ids;
}

}  // namespace tavrin::epistemic
