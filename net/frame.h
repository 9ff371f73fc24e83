// The relay wire: what one WebSocket message of a sync connection holds.
//
// HelloMessage (the only text message a replica sends, first on every
// connection): compact JSON, members in ascending key order:
//   {"api_key":"…","name":"…","node_id":<u64>,"proof":"<128 hex>","pubkey":"<64 hex>",
//    "room":"…","room_f":<n>}
// "name" is the constructor's node_id text, a display name for operators;
// it is optional (older clients do not send it, and relays that do not know
// it ignore it). "proof" is sent only when the relay's upgrade answer
// carried a "Tavrin-Challenge" header: the Ed25519 signature by "pubkey"
// over that challenge, the room, node_id, pubkey and name (layout in
// core/proof.h), which proves the key and the name to the relay. Relays
// that send no challenge get the hello without it.
//
// Every other message is one binary frame: byte 0 the kind, the rest the body.
//   0  BeliefFrame       a v1 OR-Set state (orset.h), whole: what replicas
//                        of the older version send. Still read (its adds
//                        only where the room admits unsigned members, its
//                        signed tombstones everywhere); sent only by a
//                        replica whose room admits unsigned members
//                        (TAVRIN_ADMIT_UNSIGNED=1), so that older and newer
//                        replicas converge there. Default signed-only: an
//                        unsigned add is a value anyone could have forged.
//   1  ShieldFrame       room_f, key directory, shield state
//   2  TrustFrame        the trust ledger
//   3  BeliefDelta       signed L1 ops and checkpoints: the delta encoding
//                        of core/beliefs.h ("TD" 02 ...), whole or a piece
//                        of one (each piece applies on its own)
//   5  BeliefSummary     what the sender holds of L1: the summary encoding
//                        ("TS" 02, per author its context, and the root) or
//                        its compact form ("TC" 02: root, contexts digest,
//                        author count); see net/gossip.h for who answers
//   4  ConvictionNotice  node number, u64 big-endian        (for the relay)
//   6  EscalationNotice  reason + 1 (1 byte), id, u64 BE   (for the relay)
//   7  GroundingNotice   id, u64 BE                        (for the relay)
//   8  GroundRequest     id, u64 BE                        (from the relay)
//   9  MemberFrame       a signed name announcement (net/member.h), never sealed
//   10 SignedTrustFrame  signed trust evidence (net/exchange.h)
//   11 Piece             a slice of a message longer than the cap that no
//                        blob store could take (net/piece.h):
//                        raw 32 SHA-256 of the whole message, varint index,
//                        varint count, u8 the message's kind byte, then the
//                        slice; applied only once every slice is in and the
//                        joined message hashes to the id
//   16..19, 21, 26, 27 SealedFrame  kinds 0..3, 5, 10 and 11 encrypted, below
//   30 BlobPointer       SHA-256 of a SealedFrame kept in the blob store
// Other kinds are not defined and are ignored on receipt.
//
// SealedFrame (rooms with a seal secret):
//   0   1       16 + inner kind
//   1   24      nonce, fresh for every frame
//   25  n + 16  XChaCha20-Poly1305(room key, payload), associated data the
//               one inner-kind byte, then the tag
// payload: encoding byte (0 stored, 1 raw DEFLATE level 6), then the inner
// frame's body stored or deflated. Room key = derive_key(secret, room, epoch)
// where the key epoch counts convicted nodes, capped at 8.
//
// BlobPointer: exactly 33 bytes, 0x1E then SHA-256 of the whole SealedFrame;
// the blob store keeps that frame under the 64 lowercase hex digits.
//
// Limits: a replica never sends a frame over 15240 bytes; a receiver looks
// only at binary messages of 2 bytes or more and accepts a sealed body of at
// most 64 MiB (stored, or after inflating).
#ifndef TAVRIN_NET_FRAME_H_
#define TAVRIN_NET_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "core/seal.h"
#include "proto/wire.h"

namespace tavrin::net {

// The kind numbers live with the other wire constants (proto/wire.h).
namespace kind = proto::kind;

inline constexpr size_t kPointerBytes = 33;
inline constexpr size_t kShortestMessage = 2;
inline constexpr size_t kSealHeader = 1 + 24;  // kind byte, nonce
inline constexpr size_t kShortestSealed = 41;  // header, encoding byte, tag
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
inline constexpr uint8_t kStored = 0;
inline constexpr uint8_t kDeflated = 1;
// Sealed frames carry the sealable inner kinds only; so does the key epoch
// bound.
inline constexpr uint32_t kMaxKeyEpoch = 8;

// Only the state kinds, and pieces of messages, are ever sealed; pieces are
// never offloaded (they exist because the store could not take their
// message).
inline bool sealable(uint8_t k) {
  return k <= kind::kTrust || k == kind::kBeliefDelta || k == kind::kBeliefSummary ||
         k == kind::kSignedTrust || k == kind::kPiece;
}

// Whether a frame that arrived in the clear may be applied. In a room with a
// seal secret every state frame travels sealed, so a plain one (beliefs, the
// shield, trust, and any state kind added beside them) comes from someone
// without the secret: a member that holds only the API key, a hostile relay
// or whoever can write to its store. It is dropped, as a frame no key opens
// would be. Only the kinds that always travel in the clear pass: notices for
// the relay, the relay's requests and signed member announcements. The list
// names what may pass rather than what may not, so that a state kind added
// later is refused until someone decides otherwise. In a plain room every
// kind passes.
inline bool accepted_plain(uint8_t k, bool sealed_room) {
  if (!sealed_room) return true;
  switch (k) {
    case kind::kConviction:
    case kind::kEscalation:
    case kind::kGrounding:
    case kind::kGroundRequest:
    case kind::kMember:
      return true;
    default:
      return false;
  }
}

// A frame of kind k around body.
std::string make_frame(uint8_t k, std::string_view body);

// The room keys of one connection, each derived at most once.
class RoomKeys {
 public:
  RoomKeys(std::string secret, std::string room)
      : secret_(std::move(secret)), room_(std::move(room)) {}
  const SealKey& key(uint32_t epoch);
  size_t derived() const { return keys_.size(); }

 private:
  std::string secret_;
  std::string room_;
  std::map<uint32_t, SealKey> keys_;
};

// A plain frame of a sealable kind sealed under `key`; nothing when no nonce can
// be drawn or the frame is not sealable. compress false stores the body as it
// is (a piece of a sealed frame: ciphertext does not shrink).
std::optional<std::string> seal(std::string_view frame, const SealKey& key, bool compress = true);

struct Opened {
  uint8_t kind = 0;
  std::string body;
};

// Tries the keys of every epoch up to the cap (own_epoch and the next one
// first); nothing when none opens
// the frame, the encoding byte is unknown, the stream is corrupt or the body
// would exceed 64 MiB.
std::optional<Opened> open(std::string_view sealed, RoomKeys& keys, uint32_t own_epoch);

struct Pointer {
  std::string message;  // the 33-byte BlobPointer
  std::string name;     // 64 lowercase hex digits
};
Pointer make_pointer(std::string_view sealed);
// The hash a BlobPointer names: exactly 33 bytes starting 0x1E.
std::optional<Digest> is_pointer(std::string_view message);

struct Classified {
  enum class Type { kIgnore, kPlain, kSealed, kPointer };
  Type type = Type::kIgnore;
  uint8_t kind = 0;       // kPlain
  std::string_view body;  // kPlain: bytes after the kind
  Digest hash{};          // kPointer
};

// What a received binary message is. Views point into `message`.
Classified classify(std::string_view message, bool room_sealed);

// The hello; an empty name is left out.
std::string hello_text(std::string_view api_key, uint64_t node_num, std::string_view pubkey_hex,
                       std::string_view room, uint64_t room_f, std::string_view name = {});

}  // namespace tavrin::net

#endif  // TAVRIN_NET_FRAME_H_
