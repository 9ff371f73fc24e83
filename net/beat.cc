/*
 * Builds each beat's outbox by running every builder of kBuilders in order, clears the marks of
 * notice frames a failed connection hands back, derives the seal key epoch from the convicted
 * count, and routes an opened frame to the applier registered for its kind.
 */
#include "net/beat.h"

#include <algorithm>

#include "core/acfa.h"
#include "core/hash.h"
#include "net/frame.h"

namespace tavrin::net {

Outbox compose_beat(BlackboardState& st, ExchangeBook& book, uint64_t b) {
  Outbox out;
  for (Builder build : kBuilders) build(st, book, b, out);
  return out;
}

bool is_notice(std::string_view frame) {
  if (frame.empty()) return false;
  return proto::is_notice(static_cast<uint8_t>(frame[0]));
}

void unsend_notices(BlackboardState& st, ExchangeBook& book,
                    const std::vector<std::string>& frames) {
  for (const std::string& f : frames) {
    if (!is_notice(f) || f.size() < 1 + sizeof(uint64_t)) continue;  // kind byte, id
    // The notice id is the frame's last eight bytes, big-endian; the size check above guarantees
    // they exist.
    const uint64_t id = load_be64(reinterpret_cast<const uint8_t*>(f.data() + f.size() - 8));
    switch (static_cast<uint8_t>(f[0])) {
      case kind::kConviction:
        // Only a frame of the exact notice size counts; erasing its id lets a later beat build it
        // again.
        if (f.size() == proto::kConvictionNoticeBytes) book.announced_convictions.erase(id);
        break;
      case kind::kEscalation:
        if (f.size() == proto::kEscalationNoticeBytes) st.epistemic.announced_escalations.erase(id);
        break;
      case kind::kGrounding:
        if (f.size() == proto::kGroundingNoticeBytes) st.epistemic.grounded_escalations.insert(id);
        break;
    }
  }
}

uint32_t key_epoch(const BlackboardState& st) {
  const size_t convicted = convicted_set(st.acfa, st.key_directory).size();
  // Capping before the cast keeps the epoch within kMaxKeyEpoch and uint32_t, so any convicted
  // count above the cap still yields kMaxKeyEpoch.
  return static_cast<uint32_t>(std::min<size_t>(convicted, kMaxKeyEpoch));
}

bool apply_frame(BlackboardState& st, ExchangeBook& book, uint8_t kind, std::string_view body) {
  // Linear scan over the five appliers; the first matching kind wins, and an unmatched kind leaves
  // the state untouched.
  for (const Dispatch& d : kAppliers) {
    if (d.kind == kind) {
      d.apply(st, book, body);
      return true;
    }
  }
  return false;
}

}  // namespace tavrin::net
