// The first message of every member connection: who it is and which room it
// joins, and, from members that can, the proof that it holds its key.
//
// The relay answers every WebSocket upgrade with a fresh challenge in the
// "Tavrin-Challenge" header (core/proof.h has the signed layout). The hello,
// a compact JSON object:
//   api_key  string                        checked against the key file
//   name     string, optional              display name, covered by the proof
//   node_id  u64                           the node number of pubkey
//   proof    128 hex digits, optional      Ed25519 over the challenge and
//                                          room, node_id, pubkey and name
//   pubkey   64 lowercase hex digits
//   room     1 to 256 bytes
//   room_f   u64
// A hello with a proof that does not verify is refused. A hello without one
// comes from a client that predates proofs: it is admitted as unverified,
// its notices are not recorded, and it is refused when a verified member of
// the room already holds its key.
#ifndef TAVRIN_RELAY_HELLO_H_
#define TAVRIN_RELAY_HELLO_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "proto/wire.h"
#include "relay/keys.h"

namespace tavrin::relay {

// Longest hello text read at all; a real one is well under 300 bytes.
inline constexpr size_t kMaxHelloBytes = 4096;

// parse_hello's error for a well-formed hello whose API key is refused; the
// relay counts it apart from malformed hellos.
inline constexpr std::string_view kHelloKeyRefused = "bad hello: API key not accepted";

// The reasons a proof's check and the room give; counted apart as well.
inline constexpr std::string_view kHelloProofRefused =
    "bad hello: \"proof\" is not the key's signature of this connection's challenge";
inline constexpr std::string_view kImpostorRefused =
    "a verified member of the room holds this key: prove it to join";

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
  // What the proof covers as sent: the pubkey hex and the name (any string,
  // even one dropped above; empty when absent or not a string).
  std::string pubkey;
  std::string signed_name;
  std::string proof;  // 128 lowercase hex digits; empty when none was sent
  bool verified = false;  // set by the caller once the proof holds
  // The client name of its API key where keys are checked (relay/share.h);
  // empty on an open relay, where a key costs nothing to make up.
  std::string key_client;
};

// Checks the JSON shape, that the node number is the one the public key
// certifies, the room, and the API key. The error is a short reason that the
// relay sends back in its close frame (at most 123 bytes).
std::expected<Hello, std::string> parse_hello(std::string_view text, const Keys& keys);

// True when the hello carries a proof and it holds for `challenge`. A hello
// that carries one that does not hold must be refused: only a client that
// saw the challenge sends a proof, so a wrong one is never an old client's.
bool proven(const Hello& hello, std::string_view challenge);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_HELLO_H_
