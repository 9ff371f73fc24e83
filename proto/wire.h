// What replicas and the relay agree on at the byte level: frame kinds, the
// frame cap, the notice layouts, the hello's fields and the node number a
// public key certifies. core/, net/ and relay/ all read these from here, so a
// number changes in one place or not at all. Header-only, with no dependency
// but libsodium's SHA-256.
//
// A binary message on a sync connection is one frame: byte 0 the kind, the
// rest the body (net/frame.h describes the state bodies, sealing and blob
// pointers). Notice bodies, integers big-endian:
//
//   ConvictionNotice  0x04 | node number (8)                             9 bytes
//   EscalationNotice  0x06 | reason code + 1 (1 byte, 1..4) | id (8)    10 bytes
//   GroundingNotice   0x07 | escalation id (8)                           9 bytes
//   GroundRequest     0x08 | escalation id (8)                   exactly 9 bytes
//
// Kinds 4, 6 and 7 go from a replica to the relay, which records them; kind 8
// comes only from the relay and asks every member to ground the escalation as
// confirmed at time 0.
//
// The hello is the one text message, first on every member connection: a
// compact JSON object with the members named below, in ascending key order
// (net/frame.h and relay/hello.h say what each holds).
#ifndef TAVRIN_PROTO_WIRE_H_
#define TAVRIN_PROTO_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sodium.h>

namespace tavrin::proto {

namespace kind {
inline constexpr uint8_t kBelief = 0;           // a v1 OR-Set state, whole
inline constexpr uint8_t kShield = 1;           // room_f, key directory, shield state
inline constexpr uint8_t kTrust = 2;            // the trust ledger
inline constexpr uint8_t kBeliefDelta = 3;      // signed L1 ops and checkpoints
inline constexpr uint8_t kConviction = 4;       // notice for the relay
inline constexpr uint8_t kBeliefSummary = 5;    // what the sender holds of L1
inline constexpr uint8_t kEscalation = 6;       // notice for the relay
inline constexpr uint8_t kGrounding = 7;        // notice for the relay
inline constexpr uint8_t kGroundRequest = 8;    // from the relay only
inline constexpr uint8_t kMember = 9;           // a signed name announcement
inline constexpr uint8_t kSignedTrust = 10;     // signed trust evidence
inline constexpr uint8_t kPiece = 11;           // one piece of a message over the cap
inline constexpr uint8_t kSealedBase = 16;      // 16 + inner kind: a sealed frame
inline constexpr uint8_t kPointer = 0x1E;       // a blob pointer to a sealed frame
}  // namespace kind

// The notices a replica sends for the relay to record.
inline constexpr bool is_notice(uint8_t k) {
  return k == kind::kConviction || k == kind::kEscalation || k == kind::kGrounding;
}

// Whole frame sizes, kind byte included.
inline constexpr size_t kConvictionNoticeBytes = 9;
inline constexpr size_t kEscalationNoticeBytes = 10;
inline constexpr size_t kGroundingNoticeBytes = 9;
inline constexpr size_t kGroundRequestBytes = 9;
// Escalation reason codes travel as code + 1, so 0 is never a valid byte.
inline constexpr uint8_t kMaxReasonCode = 3;

// The frame cap: a replica never sends a frame longer than this, and the
// relay reads no longer message from a member. It is also the longest value,
// in UTF-8 bytes, that put stores inline; longer ones go to the blob store,
// so that one value always fits one frame.
inline constexpr size_t kMaxPayloadBytes = 15240;

// The hello's members (plain arrays, which every JSON library takes as keys).
namespace hello {
inline constexpr char kApiKey[] = "api_key";
inline constexpr char kName[] = "name";      // optional display name
inline constexpr char kNodeId[] = "node_id";  // node_number(pubkey)
inline constexpr char kProof[] = "proof";    // only after a challenge
inline constexpr char kPubkey[] = "pubkey";  // 64 lowercase hex digits
inline constexpr char kRoom[] = "room";
inline constexpr char kRoomF[] = "room_f";
}  // namespace hello

// Longest room name, in bytes, that a relay accepts in a hello (at least
// one). Room names appear in log lines, the relay's admin listing and URLs;
// nothing needs them longer.
inline constexpr size_t kMaxRoomBytes = 256;

inline constexpr size_t kPublicKeyBytes = 32;

// The node number a public key certifies: the first 8 bytes of SHA-256 over
// the 32 key bytes, read big-endian. A hello's node_id must be this number of
// its pubkey, which is how the relay and the peers tie a number to a key.
inline uint64_t node_number(std::string_view public_key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(public_key.data()),
                     public_key.size());
  uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  return n;
}

}  // namespace tavrin::proto

#endif  // TAVRIN_PROTO_WIRE_H_
