// decode_delta over arbitrary bytes, then the join of what decodes into a
// replica that holds an honest writer's values. The honest key appears in no
// seed, so no input can carry its signature: whatever the input claims (its
// ops, checkpoints, retirements, forged authors, gaps), every honest value
// must survive, a second join of the same delta must change nothing, and a
// delta that decodes must encode back to itself. Decoding must not allocate
// far beyond the input.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/identity.h"
#include "core/beliefs.h"
#include "tests/fuzz/support.h"

using tavrin::fuzz::check;
using tavrin::fuzz::first_incarnation;
using tavrin::fuzz::numbered;

namespace {

struct Honest {
  tavrin::SigningKey key = tavrin::SigningKey::from_seed(tavrin::Seed{0x42, 0x42, 0x42});
  std::string replica = first_incarnation(key.public_key());
  tavrin::Beliefs beliefs{replica, {8, 16}};
  Honest() {
    for (int i = 0; i < 70; ++i) beliefs.put(numbered("h", i % 4), std::to_string(i), key);
  }
};

const Honest& honest() {
  static const Honest h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tavrin::CodecResult<tavrin::Delta> decoded;
  {
    tavrin::fuzz::HeapWatch heap;
    decoded = tavrin::decode_delta(input);
    check(heap.peak() <= 512 * size + (1 << 20), "decode allocated far beyond its input");
  }
  if (!decoded) return 0;
  const std::string encoded = tavrin::encode_delta(*decoded);
  auto again = tavrin::decode_delta(encoded);
  check(again.has_value() && *again == *decoded, "decode(encode(delta)) differs");

  const auto& h = honest();
  tavrin::Beliefs replica("");
  replica.apply(h.beliefs.whole());
  const auto honest_values = replica.live_elements();
  replica.apply(*decoded);
  const auto after = replica.live_elements();
  for (const auto& e : honest_values) {
    check(std::binary_search(after.begin(), after.end(), e), "an honest value was dropped");
  }
  check(replica.context(h.replica) == h.beliefs.context(h.replica),
        "the honest writer's context moved");
  const auto summary = replica.summary();
  replica.apply(*decoded);
  check(replica.live_elements() == after && replica.summary() == summary,
        "a second join of the same delta changed the replica");
  check(replica.pending_count() <= tavrin::kMaxPendingOps, "pending material over its bound");
  return 0;
}
