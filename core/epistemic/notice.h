// Escalation notices between a replica and the relay. Integers big-endian.
//
//   EscalationNotice  0x06 | reason code + 1 (1 byte, 1..4) | escalation id (8)   10 bytes
//   GroundingNotice   0x07 | escalation id (8)                                     9 bytes
//   GroundRequest     0x08 | escalation id (8)                               exactly 9 bytes
//
// Kinds 6 and 7 go from a replica to the relay; kind 8 comes from the relay
// and grounds the escalation as confirmed at time 0. The builders mark what
// they report when they build the frame; the relay client undoes the marks
// of notices it could not write (net/beat.h), so a notice lost with a
// connection is built again on a later beat.
#ifndef TAVRIN_CORE_EPISTEMIC_NOTICE_H_
#define TAVRIN_CORE_EPISTEMIC_NOTICE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/epistemic/refiner.h"

namespace tavrin::epistemic {

// One EscalationNotice per open escalation not yet announced (id 0 never),
// in store order. Each frame is the whole message, kind byte included.
std::vector<std::string> build_escalation_notices(EpistemicState& state);
// One GroundingNotice per id grounded since the last call, ascending; drains
// the set.
std::vector<std::string> build_grounding_notices(EpistemicState& state);
// body: the GroundRequest after its kind byte. Anything but 8 bytes, or an
// id that no stored escalation has, changes nothing (false).
bool apply_ground_request(EpistemicState& state, std::string_view body);

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_NOTICE_H_
