// Signed shield contributions and equivocation proofs.
//
// Hashed and signed byte strings (integers fixed-width big-endian, no
// separators beyond the ones shown, SHA-256 digests raw):
//   content_hash          SHA-256(canonical text of the values)
//   contribution_message  "ACFA-CONTRIB|" round(8) "|" content_hash(32)   54 bytes
//   contribution_id       SHA-256("C|" round(8) node(8) content_hash(32) signature(64))
//   proof_id              SHA-256("P|" round(8) node(8) hash_a hash_b sig_a sig_b)
//
// Record encodings (binary codec, fields in this order, nothing around them):
//   Contribution       round varint, node varint, value count varint,
//                      each value zigzag varint, signature 64 raw bytes
//   EquivocationProof  round varint, node varint, hash_a 32, hash_b 32,
//                      sig_a 64, sig_b 64 (all raw)
//
// The signer's node number is not in the signed message: it is bound through
// the directory key that has to verify the signature.
#ifndef TAVRIN_CORE_CONTRIBUTION_H_
#define TAVRIN_CORE_CONTRIBUTION_H_

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/hash.h"
#include "core/identity.h"

namespace tavrin {

using Signature = std::array<uint8_t, 64>;
using ContributionMessage = std::array<uint8_t, 54>;

// Node number -> Ed25519 public key. An entry, once made, never changes.
using KeyDirectory = std::map<uint64_t, PublicKey>;

// One signed tensor for one round.
struct Contribution {
  uint64_t round = 0;
  uint64_t node = 0;
  std::vector<int64_t> values;  // Q16.16
  Signature signature{};

  bool operator==(const Contribution&) const = default;
};

// Evidence that `node` signed two different value lists for `round`. The
// halves (hash, signature) are ordered: (hash_a, sig_a) is the smaller pair.
struct EquivocationProof {
  uint64_t round = 0;
  uint64_t node = 0;
  Digest hash_a{};
  Digest hash_b{};
  Signature sig_a{};
  Signature sig_b{};

  bool operator==(const EquivocationProof&) const = default;
};

Digest content_hash(std::span<const int64_t> values);
ContributionMessage contribution_message(uint64_t round, const Digest& content);
Digest contribution_id(const Contribution& c);
// The same, for a caller that already holds content_hash(c.values).
Digest contribution_id(const Contribution& c, const Digest& content);
Digest proof_id(const EquivocationProof& p);

// Builds and signs the contribution of `node` (the signer's own number).
Contribution sign_contribution(const SigningKey& key, uint64_t node, uint64_t round,
                               std::vector<int64_t> values);

// Ed25519 verification over the contribution message, strict form: small-order
// keys and non-canonical encodings are refused. Never fails otherwise.
bool verify_signature(const PublicKey& key, uint64_t round, const Digest& content,
                      const Signature& signature);

// c1 and c2 share round and node and differ in content; the result is the
// same whichever order they come in.
EquivocationProof make_proof(const Contribution& c1, const Contribution& c2);
// False for equal hashes, an unknown signer, or either signature failing.
bool verify_proof(const EquivocationProof& p, const KeyDirectory& directory);

void encode_contribution(std::string& out, const Contribution& c);
CodecResult<Contribution> decode_contribution(Reader& in);
void encode_proof(std::string& out, const EquivocationProof& p);
CodecResult<EquivocationProof> decode_proof(Reader& in);

inline std::string_view as_view(const Signature& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

}  // namespace tavrin

#endif  // TAVRIN_CORE_CONTRIBUTION_H_
