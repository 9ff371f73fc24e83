// The escalation notices a replica sends the relay, and the relay's request
// to ground one (layouts in proto/wire.h):
//
//   EscalationNotice  0x06 | reason code + 1 (1 byte, 1..4) | escalation id (8)   10 bytes
//   GroundingNotice   0x07 | escalation id (8)                                     9 bytes
//   GroundRequest     0x08 | escalation id (8)                               exactly 9 bytes
//
// What to announce is the epistemic state's to say (core/epistemic/announce.h);
// taking it marks it told. The relay client undoes the marks of notices it
// could not write (net/beat.h), so a notice lost with a connection is built
// again on a later beat. A GroundRequest grounds the escalation as confirmed
// at time 0.
#ifndef TAVRIN_NET_NOTICE_H_
#define TAVRIN_NET_NOTICE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/epistemic/refiner.h"
#include "core/state.h"

namespace tavrin::net {

// One EscalationNotice per open escalation not yet announced, in store
// order. Each frame is the whole message, kind byte included.
std::vector<std::string> escalation_notices(epistemic::EpistemicState& state);
// One GroundingNotice per id grounded since the last call, ascending.
std::vector<std::string> grounding_notices(epistemic::EpistemicState& state);
// body: the GroundRequest after its kind byte. Anything but 8 bytes, or an
// id that no stored escalation has, changes nothing (false).
bool apply_ground_request(epistemic::EpistemicState& state, std::string_view body);

// The same in the shape of the sync beat's builders and appliers (state lock
// held by the caller): each builder appends its frames to the beat's outbox.
void escalation_notice_builder(BlackboardState& st, uint64_t beat, std::vector<std::string>& out);
void grounding_notice_builder(BlackboardState& st, uint64_t beat, std::vector<std::string>& out);
void ground_request_applier(BlackboardState& st, std::string_view body);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_NOTICE_H_
