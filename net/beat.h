// What one beat of a sync connection sends, and how a received frame
// changes the state. Everything here runs with the state lock held and does
// no I/O; the relay client seals, sends and offloads the result afterwards.
//
// A beat runs the builders of kBuilders in their order; each appends zero or
// more plain frames to the outbox, and that order is the order on the wire.
// L1 travels as signed deltas and summaries (net/gossip.h). Trust is sent
// whole: when its fingerprint changed since it was last built, and on every
// eighth beat of a connection regardless (which repairs lost frames and
// brings late joiners up to date). The shield, whose state grows with the
// room times its round window, is sent whole less often and otherwise only
// as what the room has not seen yet (net/exchange.h). The fingerprints stay
// local; nothing is acknowledged.
#ifndef TAVRIN_NET_BEAT_H_
#define TAVRIN_NET_BEAT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/epistemic/calls.h"
#include "core/state.h"
#include "net/exchange.h"
#include "net/gossip.h"
#include "net/notice.h"
#include "proto/wire.h"

namespace tavrin::net {

// b is the connection's beat number; the first beat is 1.
inline bool eighth_beat(uint64_t b) { return b % 8 == 0; }

using Builder = void (*)(BlackboardState&, ExchangeBook&, uint64_t, Outbox&);

// The beat's builders in wire order after L1 (which the relay client builds
// first with its own bookkeeping, net/gossip.h): the shield, trust, then
// the notices for the relay.
inline constexpr std::array<Builder, 5> kBuilders = {
    &build_shield,
    &build_trust,
    &build_conviction_notices,
    [](BlackboardState& st, ExchangeBook&, uint64_t b, Outbox& out) {
      escalation_notice_builder(st, b, out);
    },
    [](BlackboardState& st, ExchangeBook&, uint64_t b, Outbox& out) {
      grounding_notice_builder(st, b, out);
    },
};

// Runs every builder for beat b. Returns the frames in send order.
Outbox compose_beat(BlackboardState& st, ExchangeBook& book, uint64_t b);

// A notice counts as sent once its frame was written to the relay. The
// builders mark notices when they build them; a connection that fails
// before writing some hands them back here, which undoes their marks so
// that a later beat (on this or the next connection) builds them again.
// Frames of other kinds, and malformed ones, are passed over.
void unsend_notices(BlackboardState& st, ExchangeBook& book,
                    const std::vector<std::string>& frames);
// A conviction, escalation or grounding notice (by its kind byte).
bool is_notice(std::string_view frame);

// The key epoch frames are sealed with: the number of convicted nodes,
// capped at 8.
uint32_t key_epoch(const BlackboardState& st);

using Applier = void (*)(BlackboardState&, ExchangeBook&, std::string_view);

struct Dispatch {
  uint8_t kind;
  Applier apply;
};

// The kinds a replica applies; every other kind is ignored.
// The L1 kinds (BeliefDelta, BeliefSummary) go to apply_l1 (net/gossip.h)
// instead.
inline constexpr std::array<Dispatch, 5> kAppliers = {
    Dispatch{proto::kind::kBelief, [](BlackboardState& st, ExchangeBook&, std::string_view body) {
               apply_v1_state(st, body);
             }},
    Dispatch{proto::kind::kShield, &apply_shield},
    Dispatch{proto::kind::kTrust, [](BlackboardState& st, ExchangeBook&, std::string_view body) {
               apply_trust(st, body);
             }},
    Dispatch{proto::kind::kSignedTrust, &apply_signed_trust},
    Dispatch{proto::kind::kGroundRequest,
             [](BlackboardState& st, ExchangeBook&, std::string_view body) {
               ground_request_applier(st, body);
             }},
};

// Applies one opened frame. False when its kind is not applied at all.
bool apply_frame(BlackboardState& st, ExchangeBook& book, uint8_t kind, std::string_view body);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_BEAT_H_
