// decode_state over arbitrary bytes. A state that decodes must encode to
// bytes that decode to the same state (and encode identically again), merging
// it must be idempotent, and decoding must not allocate far beyond the input.
#include <cstdint>
#include <string>

#include "core/merkle.h"
#include "core/orset.h"
#include "tests/fuzz/support.h"

using tavrin::OrSet;
using tavrin::fuzz::check;

namespace {

void same_state(const OrSet& a, const OrSet& b, const char* what) {
  check(a.entries() == b.entries(), what);
  check(a.clock() == b.clock(), what);
  check(a.tombstones() == b.tombstones(), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tavrin::CodecResult<OrSet> decoded;
  {
    tavrin::fuzz::HeapWatch heap;
    decoded = OrSet::decode_state(input);
    // Every entry the state holds was spelt out by at least two input bytes,
    // so a few hundred bytes of nodes per input byte is the most it can need.
    check(heap.peak() <= 512 * size + (1 << 20), "decode allocated far beyond its input");
  }
  if (!decoded) return 0;

  const std::string encoded = decoded->encode_state();
  auto again = OrSet::decode_state(encoded);
  check(again.has_value(), "an encoded state does not decode");
  same_state(*decoded, *again, "decode(encode(state)) differs");
  check(again->encode_state() == encoded, "encoding is not canonical");

  // What a received or loaded state goes through: merged into a replica.
  // Merging the same state again, or an equal replica, changes nothing.
  OrSet replica;
  replica.merge(*decoded);
  const std::string root = tavrin::l1_root(replica);
  const OrSet once = replica;
  replica.merge(*decoded);
  same_state(replica, once, "merging the same state twice changed the replica");
  check(tavrin::l1_root(replica) == root, "merging the same state twice changed the root");
  OrSet twin = replica;
  twin.merge(replica);
  check(twin.entries() == replica.entries() && twin.clock() == replica.clock(),
        "merging an equal replica changed it");
  check(tavrin::l1_root(twin) == root, "merging an equal replica changed the root");

  // The received-state path filters first; what it keeps must be valid.
  OrSet received = *decoded;
  received.drop_invalid_elements();
  for (const auto& [element, tags] : received.entries()) {
    check(tavrin::valid_element(element), "an invalid element survived the filter");
  }
  return 0;
}
