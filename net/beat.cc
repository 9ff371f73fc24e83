#include "net/beat.h"

#include <algorithm>

#include "core/acfa.h"
#include "core/merkle.h"
#include "core/orset.h"
#include "net/frame.h"

namespace tavrin::net {

void collect_step(BlackboardState& st, uint64_t b, Outbox&) {
  if (!eighth_beat(b)) return;
  st.orset.advance_collection_clock();
  st.orset.prune_incarnations();
}

void build_belief(BlackboardState& st, uint64_t b, Outbox& out) {
  std::string root = l1_root(st.orset);
  if (root == st.last_l1_root && !eighth_beat(b)) return;
  out.push_back(encode_belief(st.orset));
  st.last_l1_root = std::move(root);
}

Outbox compose_beat(BlackboardState& st, uint64_t b) {
  Outbox out;
  for (Builder build : kBuilders) build(st, b, out);
  return out;
}

uint32_t key_epoch(const BlackboardState& st) {
  const size_t convicted = convicted_set(st.acfa, st.key_directory).size();
  return static_cast<uint32_t>(std::min<size_t>(convicted, kMaxKeyEpoch));
}

void apply_belief(BlackboardState& st, std::string_view body) {
  auto received = OrSet::decode_state(body);
  if (!received) return;
  received->drop_invalid_elements();
  st.orset.merge(*received);
}

bool apply_frame(BlackboardState& st, uint8_t kind, std::string_view body) {
  for (const Dispatch& d : kAppliers) {
    if (d.kind == kind) {
      d.apply(st, body);
      return true;
    }
  }
  return false;
}

}  // namespace tavrin::net
