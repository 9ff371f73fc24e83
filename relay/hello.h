// The first message of every member connection: who it is and which room it
// joins.
#ifndef TAVRIN_RELAY_HELLO_H_
#define TAVRIN_RELAY_HELLO_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/limits.h"
#include "relay/keys.h"

namespace tavrin::relay {

using tavrin::kMaxRoomBytes;
// Longest hello text read at all; a real one is well under 300 bytes.
inline constexpr size_t kMaxHelloBytes = 4096;

// parse_hello's error for a well-formed hello whose API key is refused; the
// relay counts it apart from malformed hellos.
inline constexpr std::string_view kHelloKeyRefused = "bad hello: API key not accepted";

// Longest display name kept, in bytes; a longer one is dropped.
inline constexpr size_t kMaxNameBytes = 64;

struct Hello {
  uint64_t node = 0;
  std::string room;
  uint64_t room_f = 0;
  // The optional "name": the client's display name for operators. Claimed,
  // not proven. Empty when absent, or when it is not a string of 1 to
  // kMaxNameBytes bytes free of control characters: a name is only ever
  // shown, so a bad one is dropped rather than the member refused.
  std::string name;
};

// Checks the JSON shape, that the node number is the one the public key
// certifies, the room, and the API key. The error is a short reason that the
// relay sends back in its close frame (at most 123 bytes).
std::expected<Hello, std::string> parse_hello(std::string_view text, const Keys& keys);

// The node number a public key certifies: the first 8 bytes of its SHA-256,
// read big-endian.
uint64_t node_of(std::string_view pubkey);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_HELLO_H_
