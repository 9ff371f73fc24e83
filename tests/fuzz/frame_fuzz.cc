// The receive path of the relay client from raw message bytes to the join:
// classify, open (cipher, inflate with its 64 MiB limit), decode, join into
// a replica. Whatever arrives, nothing may crash, a message may change the
// replica's store only through a body that decodes, and the replica's own
// signed value is never removed (nobody else holds its key).
//
// Byte 0 chooses how the rest is treated (byte 0 % 3), and whether the room
// admits unsigned members (byte 0 / 3 odd):
//   0  a message received in a room without a seal secret
//   1  a message received in a sealed room (pointers are not fetched)
//   2  a sealed payload (encoding byte, then body) that the harness seals
//      under the room key with inner kind byte[1] % 6 before receiving it,
//      so that the inflater and the decoders behind the cipher get fuzzed
//      too (nobody can forge the tag from outside)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/beliefs.h"
#include "core/merkle.h"
#include "core/orset.h"
#include "core/seal.h"
#include "core/state.h"
#include "net/beat.h"
#include "net/frame.h"
#include "net/gossip.h"

namespace {

constexpr char kSecret[] = "fuzz-secret";
constexpr char kRoom[] = "fuzz-room";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "frame_fuzz: %s\n", what);
    std::abort();
  }
}

// A small replica with values of its own, built once; each input starts
// from a fresh copy so that runs are independent.
const tavrin::Beliefs& base() {
  static const tavrin::Beliefs store = [] {
    tavrin::Seed seed{};
    seed.fill(7);
    static const tavrin::SigningKey key = tavrin::SigningKey::from_seed(seed);
    tavrin::PublicKey pk = key.public_key();
    std::string replica = tavrin::to_hex(
                              std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size())) +
                          ":0000000000000001";
    tavrin::Beliefs s(replica);
    s.put("mine", "kept", key);
    s.put("other", "x", key);
    return s;
  }();
  return store;
}

std::string store_of(const tavrin::BlackboardState& st) {
  std::string out;
  tavrin::encode_logged(st.beliefs, out);
  return out;
}

bool decodes(uint8_t kind, std::string_view body) {
  switch (kind) {
    case 0:
      return tavrin::OrSet::decode_state(body).has_value();
    case 3:
      return tavrin::decode_delta(body).has_value();
    default:
      return false;  // summaries and other layers leave the store alone
  }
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
    const char inner = static_cast<char>(static_cast<uint8_t>(message[0]) % 6);
    std::string frame(1, static_cast<char>(0x10 | inner));
    const std::string_view payload = std::string_view(message).substr(1);
    if (!tavrin::seal_append(keys.key(0), payload, std::string_view(&inner, 1), frame)) return 0;
    message = std::move(frame);
  }

  tavrin::BlackboardState st;
  st.beliefs = base();
  if ((data[0] / 3) % 2 == 1) st.policy = tavrin::Policy::UnsignedAllowed;
  const std::string before = store_of(st);

  using Type = tavrin::net::Classified::Type;
  const tavrin::net::Classified c = tavrin::net::classify(message, sealed_room);
  std::optional<tavrin::net::Opened> opened;
  if (c.type == Type::kSealed) {
    opened = tavrin::net::open(message, keys, tavrin::net::key_epoch(st));
    if (!opened) return 0;
    check(tavrin::net::sealable(opened->kind), "opened a kind that is never sealed");
    check(opened->body.size() <= tavrin::net::kMaxBodyBytes, "body over the inflate limit");
  } else if (c.type != Type::kPlain) {
    return 0;
  }
  const uint8_t kind = opened ? opened->kind : c.kind;
  const std::string_view body = opened ? std::string_view(opened->body) : c.body;
  tavrin::net::BeliefSync l1;
  tavrin::net::ExchangeBook book;
  const auto apply = [&] {
    return tavrin::net::apply_l1(st, l1, kind, body) ||
           tavrin::net::apply_frame(st, book, kind, body);
  };
  const bool applied = apply();

  const std::string after = store_of(st);
  const std::vector<std::string> mine = st.beliefs.values_for_key("mine");
  check(std::find(mine.begin(), mine.end(), "kept") != mine.end(),
        "the replica's own value was removed");
  if (!applied || !decodes(kind, body)) {
    check(after == before, "a message that does not change the store changed it");
    return 0;
  }
  // What was joined can be joined again without effect, and every live
  // element is a valid pair.
  apply();
  check(store_of(st) == after, "joining the same frame twice changed the store");
  for (const std::string& element : st.beliefs.live_elements()) {
    check(tavrin::valid_element(element), "an invalid element was joined");
  }
  check(tavrin::l1_root(st.beliefs.root()).size() == 16, "root of the joined replica");
  return 0;
}
