// decode_summary over arbitrary bytes; a summary that decodes must encode
// back to itself, and the delta a replica answers it with must decode and,
// joined into an empty replica, give only values the replica holds; joined
// with the answer to the empty summary, exactly them.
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

struct Source {
  tavrin::Beliefs beliefs;
  Source() {
    for (uint8_t w = 1; w <= 2; ++w) {
      const auto key = tavrin::SigningKey::from_seed(tavrin::Seed{0x42, w});
      tavrin::Beliefs own(first_incarnation(key.public_key()), {8, 16});
      for (int i = 0; i < 70 * w; ++i) own.put(numbered("k", i % 3), std::to_string(i), key);
      beliefs.apply(own.whole());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tavrin::CodecResult<tavrin::Summary> decoded;
  {
    tavrin::fuzz::HeapWatch heap;
    decoded = tavrin::decode_summary(input);
    check(heap.peak() <= 512 * size + (1 << 20), "decode allocated far beyond its input");
  }
  if (!decoded) return 0;
  auto again = tavrin::decode_summary(tavrin::encode_summary(*decoded));
  check(again.has_value() && *again == *decoded, "decode(encode(summary)) differs");

  static const Source source;
  const auto answer = tavrin::decode_delta(tavrin::encode_delta(source.beliefs.delta_for(*decoded)));
  check(answer.has_value(), "an answer does not decode");
  tavrin::Beliefs peer("");
  peer.apply(*answer);
  const auto have = source.beliefs.live_elements();
  for (const auto& e : peer.live_elements()) {
    check(std::binary_search(have.begin(), have.end(), e), "an answer made up a value");
  }
  peer.apply(source.beliefs.whole());
  check(peer.live_elements() == have && peer.root() == source.beliefs.root(),
        "the answer and the whole state do not join to the source");
  return 0;
}
