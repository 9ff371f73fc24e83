/*
 * Turns what the epistemic state says is still to be told into relay frames, and applies the
 * relay's requests to ground an escalation. Each frame is built by id_frame. The builder and
 * applier wrappers adapt these calls to the sync beat's signatures and ignore the beat number.
 */
#include "net/notice.h"

#include "core/epistemic/announce.h"
#include "core/hash.h"
#include "proto/wire.h"

namespace tavrin::net {
namespace {

// Layout: kind byte, then middle, then the id as 8 big-endian bytes. A one-byte middle gives the
// 10-byte escalation notice; an empty one gives the 9-byte grounding notice.
std::string id_frame(uint8_t kind, std::string_view middle, uint64_t id) {
  std::string frame(1, static_cast<char>(kind));
  frame += middle;
  uint8_t be[8];
  store_be64(be, id);
  frame.append(reinterpret_cast<const char*>(be), sizeof be);
  return frame;
}

}  // namespace

std::vector<std::string> escalation_notices(epistemic::EpistemicState& st) {
  std::vector<std::string> frames;
  for (const epistemic::Announcement& a : epistemic::take_unannounced(st)) {
    // The reason's value plus one, so reason value 0 goes out as code 1.
    const char code = static_cast<char>(static_cast<uint8_t>(a.reason) + 1);
    frames.push_back(id_frame(proto::kind::kEscalation, std::string_view(&code, 1), a.id));
  }
  return frames;
}

std::vector<std::string> grounding_notices(epistemic::EpistemicState& st) {
  std::vector<std::string> frames;
  for (uint64_t id : epistemic::take_grounded(st)) {
    frames.push_back(id_frame(proto::kind::kGrounding, {}, id));
  }
  return frames;
}

bool apply_ground_request(epistemic::EpistemicState& st, std::string_view body) {
  // kGroundRequestBytes counts the kind byte, which body no longer has.
  if (body.size() != proto::kGroundRequestBytes - 1) return false;
  const uint64_t id = load_be64(reinterpret_cast<const uint8_t*>(body.data()));
  return epistemic::ground_escalation(st, id, true, 0);
}

void escalation_notice_builder(BlackboardState& st, uint64_t, std::vector<std::string>& out) {
  for (std::string& frame : escalation_notices(st.epistemic)) out.push_back(std::move(frame));
}

void grounding_notice_builder(BlackboardState& st, uint64_t, std::vector<std::string>& out) {
  for (std::string& frame : grounding_notices(st.epistemic)) out.push_back(std::move(frame));
}

void ground_request_applier(BlackboardState& st, std::string_view body) {
  apply_ground_request(st.epistemic, body);
}

}  // namespace tavrin::net
