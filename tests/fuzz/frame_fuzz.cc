// The receive path of the relay client from raw message bytes to the merge:
// classify, open (cipher, inflate with its 64 MiB limit), decode, merge into
// a replica. Whatever arrives, nothing may crash, and a message may change
// the replica only through a state that decodes.
//
// Byte 0 chooses how the rest is treated:
//   0  a message received in a room without a seal secret
//   1  a message received in a sealed room (pointers are not fetched)
//   2  a sealed payload (encoding byte, then body) that the harness seals
//      under the room key with inner kind byte[1] % 4 before receiving it,
//      so that the inflater and the decoders behind the cipher get fuzzed
//      too (nobody can forge the tag from outside)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/merkle.h"
#include "core/orset.h"
#include "core/seal.h"
#include "core/state.h"
#include "net/beat.h"
#include "net/frame.h"

namespace {

constexpr char kSecret[] = "fuzz-secret";
constexpr char kRoom[] = "fuzz-room";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "frame_fuzz: %s\n", what);
    std::abort();
  }
}

// A small replica with a value of its own, built once; each input starts
// from a fresh copy so that runs are independent.
const tavrin::OrSet& base() {
  static const tavrin::OrSet set = [] {
    tavrin::Seed seed{};
    seed.fill(7);
    static const tavrin::SigningKey key = tavrin::SigningKey::from_seed(seed);
    tavrin::PublicKey pk = key.public_key();
    std::string replica = tavrin::to_hex(
                              std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size())) +
                          ":0000000000000001";
    tavrin::OrSet s(replica, 256);
    s.add_local("mine", "kept", replica, key);
    s.add_local("other", "x", replica, key);
    return s;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool sealed_room = mode != 0;
  static tavrin::net::RoomKeys keys(kSecret, kRoom);

  if (mode == 2) {
    if (message.empty()) return 0;
    const char inner = static_cast<char>(static_cast<uint8_t>(message[0]) % 4);
    std::string frame(1, static_cast<char>(0x10 | inner));
    const std::string_view payload = std::string_view(message).substr(1);
    if (!tavrin::seal_append(keys.key(0), payload, std::string_view(&inner, 1), frame)) return 0;
    message = std::move(frame);
  }

  tavrin::BlackboardState st;
  st.orset = base();
  const std::string before = st.orset.encode_state();

  using Type = tavrin::net::Classified::Type;
  const tavrin::net::Classified c = tavrin::net::classify(message, sealed_room);
  std::optional<tavrin::net::Opened> opened;
  if (c.type == Type::kSealed) {
    opened = tavrin::net::open(message, keys, tavrin::net::key_epoch(st));
    if (!opened) return 0;
    check(opened->kind <= 2, "opened a kind that is never sealed");
    check(opened->body.size() <= tavrin::net::kMaxBodyBytes, "body over the inflate limit");
  } else if (c.type != Type::kPlain) {
    return 0;
  }
  const uint8_t kind = opened ? opened->kind : c.kind;
  const std::string_view body = opened ? std::string_view(opened->body) : c.body;
  const bool applied = tavrin::net::apply_frame(st, kind, body);

  const std::string after = st.orset.encode_state();
  if (!applied || !tavrin::OrSet::decode_state(body)) {
    check(after == before, "a message that does not decode changed the replica");
    return 0;
  }
  // What was merged can be merged again without effect on the live
  // elements and the clock, and every live element is a valid pair.
  const auto entries = st.orset.entries();
  const auto clock = st.orset.clock();
  tavrin::net::apply_frame(st, kind, body);
  check(st.orset.entries() == entries, "merging the same frame twice changed the elements");
  check(st.orset.clock() == clock, "merging the same frame twice changed the clock");
  for (const auto& [element, tags] : st.orset.entries()) {
    check(tavrin::valid_element(element), "an invalid element was merged");
    check(!tags.empty(), "an element without tags");
  }
  // The root stays computable over whatever was merged.
  check(tavrin::l1_root(st.orset).size() == 16, "root of the merged replica");
  return 0;
}
