/*
 * Turns the escalation store in the epistemic state into outgoing notice frames and applies
 * incoming ground requests to it. Escalation notices go out once per open id, tracked in
 * announced_escalations, while grounding notices drain the grounded_escalations queue.
 */
#include "core/epistemic/notice.h"

#include "proto/wire.h"

namespace tavrin::epistemic {
namespace {

std::string id_frame(uint8_t kind, std::string_view middle, uint64_t id) {
  std::string frame(1, static_cast<char>(kind));
  frame += middle;
  uint8_t be[8];
  store_be64(be, id);
  frame.append(reinterpret_cast<const char*>(be), sizeof be);
  return frame;
}

}  // namespace

std::vector<std::string> build_escalation_notices(EpistemicState& st) {
  // Ids of escalations the store no longer holds are never built again:
  // forgetting them keeps the set as bounded as the store.
  std::erase_if(st.announced_escalations, [&](uint64_t id) { return !st.escalations.holds(id); });
  std::vector<std::string> frames;
  for (const Escalation* e : st.escalations.open()) {
    if (e->id == 0) continue;
    if (!st.announced_escalations.insert(e->id).second) continue;
    // Reason codes go out shifted by one, so DerivationConflict (3) is sent as byte 4, in a
    // 10-byte frame.
    const char code = static_cast<char>(static_cast<uint8_t>(e->reason) + 1);
    frames.push_back(id_frame(proto::kind::kEscalation, std::string_view(&code, 1), e->id));
  }
  return frames;
}

std::vector<std::string> build_grounding_notices(EpistemicState& st) {
  std::vector<std::string> frames;
  frames.reserve(st.grounded_escalations.size());
  for (uint64_t id : st.grounded_escalations) frames.push_back(id_frame(proto::kind::kGrounding, {}, id));
  // Clearing after building means each queued id is sent once.
  st.grounded_escalations.clear();
  return frames;
}

bool apply_ground_request(EpistemicState& st, std::string_view body) {
  if (body.size() != proto::kGroundRequestBytes - 1) return false;
  const uint64_t id = load_be64(reinterpret_cast<const uint8_t*>(body.data()));
  // A ground request always confirms, with time 0; the id is the first 8 body bytes read
  // big-endian.
  return ground_escalation(st, id, true, 0);
}

}  // namespace tavrin::epistemic
