// What a replica has to tell the relay about its escalations: the open ones
// it has not announced yet and the ones grounded here since it last said.
// The state keeps which were announced, so each is told once; how it is told
// (the notice frames) is the network layer's business (net/notice.h).
#ifndef TAVRIN_CORE_EPISTEMIC_ANNOUNCE_H_
#define TAVRIN_CORE_EPISTEMIC_ANNOUNCE_H_

#include <cstdint>
#include <vector>

#include "core/epistemic/escalation.h"
#include "core/epistemic/refiner.h"

namespace tavrin::epistemic {

struct Announcement {
  uint64_t id = 0;
  EscalationReason reason = EscalationReason::DistributionalDrift;
};

// Every open escalation not announced yet (id 0 never), in store order,
// marked announced as it is taken. Ids of escalations the store no longer
// holds are forgotten, which keeps the marks as bounded as the store.
std::vector<Announcement> take_unannounced(EpistemicState& state);

// The ids grounded since the last call, ascending; the set is drained.
std::vector<uint64_t> take_grounded(EpistemicState& state);

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_ANNOUNCE_H_
