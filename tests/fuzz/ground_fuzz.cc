// GroundRequest bodies from the relay: any bytes must leave the escalation
// store consistent. The first input byte picks how many escalations the
// state holds; the rest is the body handed to the applier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/notice.h"

using namespace tavrin::epistemic;
using tavrin::net::apply_ground_request;
using tavrin::net::escalation_notices;
using tavrin::net::grounding_notices;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  EpistemicState st;
  const size_t count = data[0] % 8;
  for (size_t i = 0; i < count; ++i) {
    CompetingClaim c;
    c.payload_hash.fill(static_cast<uint8_t>(i));
    c.node_id = i;
    st.escalations.store(make_escalation(static_cast<EscalationReason>(i % 4), {c}, {}));
  }
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool applied = apply_ground_request(st, body);
  if (applied && body.size() != 8) std::abort();
  size_t logged = 0;
  for (const Escalation& e : st.escalations.all()) logged += e.resolution_log.size();
  if (logged != (applied ? 1u : 0u)) std::abort();
  if (st.grounded_escalations.size() != logged) std::abort();
  const auto notices = grounding_notices(st);
  if (notices.size() != logged || !st.grounded_escalations.empty()) std::abort();
  for (const auto& n : notices) {
    if (n.size() != 9 || n[0] != 0x07 || std::string_view(n).substr(1) != body) std::abort();
  }
  for (const auto& n : escalation_notices(st)) {
    if (n.size() != 10 || n[0] != 0x06 || n[1] < 1 || n[1] > 4) std::abort();
  }
  return 0;
}
