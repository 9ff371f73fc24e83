// The proof a member gives with its hello that it holds the key it claims.
//
// The relay puts a fresh challenge, 32 bytes from the system's random
// source written as 64 lowercase hex digits, in the "Tavrin-Challenge"
// header of its WebSocket upgrade answer, one per connection. A member that
// sees the header adds "proof" to its hello: 128 lowercase hex digits, the
// Ed25519 signature by the hello's "pubkey" over
//
//   "tavrin-hello-v1|" challenge-hex "|" len(room) ":" room "|" node_id "|"
//   pubkey-hex "|" len(name) ":" name
//
// where lengths and node_id are decimal and name is the hello's "name" as
// sent (empty when absent). Room and name carry their lengths, so no choice
// of texts can make two different hellos sign the same bytes; the name is
// inside what is signed, so nobody can show another's name under its key.
// A relay that sends no challenge gets a hello without a proof, which is the
// hello such a relay has always read; a member that sends no proof is the
// relay's to admit as unverified or refuse.
#ifndef TAVRIN_CORE_PROOF_H_
#define TAVRIN_CORE_PROOF_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/identity.h"

namespace tavrin {

inline constexpr std::string_view kChallengeHeader = "Tavrin-Challenge";
inline constexpr size_t kChallengeBytes = 32;
inline constexpr size_t kProofHexDigits = 128;

// The fields of a hello the proof covers.
struct ProofFields {
  std::string_view challenge;  // 64 lowercase hex digits
  std::string_view room;
  uint64_t node = 0;
  std::string_view pubkey;  // 64 lowercase hex digits
  std::string_view name;
};

// The bytes that are signed.
std::string proof_message(const ProofFields& f);

// True when `proof_hex` is the signature of the fields by the key whose hex
// form is f.pubkey.
bool proof_holds(const ProofFields& f, std::string_view proof_hex);

// True when `text` is a challenge as the relay sends it.
bool is_challenge(std::string_view text);

// A fresh challenge from the system's random source; empty when there is
// none to be had.
std::string new_challenge();

// The hello text with its proof for `challenge` added; the hello unchanged
// when the challenge or the hello is not well formed.
std::string prove_hello(std::string_view hello, const SigningKey& key, std::string_view challenge);

}  // namespace tavrin

#endif  // TAVRIN_CORE_PROOF_H_
