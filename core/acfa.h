// The shield state: accepted contributions of recent rounds, one
// equivocation proof per convicted signer, contributions held back, and the
// room's pin.
//
// Wire form (binary codec):
//   contributions  varint count, then per entry in ascending id:
//                  contribution_id (32 raw bytes), Contribution record
//   proofs         varint count, then per entry in ascending id:
//                  proof_id (32 raw bytes), EquivocationProof record
// pending, accepted and room_f stay local; a decoded state has them empty
// and 0. Keys read from the wire are kept as they are in the decoded state;
// the merge recomputes every id and keeps only proofs that verify.
//
// Every rule here is a deterministic function of the stored records, the key
// directory and room_f. All operations run under the replica's state lock.
#ifndef TAVRIN_CORE_ACFA_H_
#define TAVRIN_CORE_ACFA_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "core/config.h"  // kMaxRoomF: the highest room pin, also capping derived bounds
#include "core/contribution.h"
#include "core/hash.h"

namespace tavrin {

// Most contributions held back once a submission or merge completes, and
// most held beyond the window per signer whose key is known. Entries wait
// only while their signer's key is unknown or their round is beyond the
// window, which an honest member's are for a few rounds at most.
inline constexpr size_t kMaxPending = 256;
inline constexpr size_t kMaxPendingPerSigner = 16;
// The key directory's bounds (core/directory.h): most entries, and most keys
// that nothing here waits for taken in one beat.
inline constexpr size_t kMaxKeys = 4096;
inline constexpr size_t kKeysPerBeat = 64;

// A signature check that passed: the key it passed under and the content
// hash it was made over.
struct SignatureCheck {
  PublicKey key{};
  Digest content{};
};

// The outcome of verifying one proof under the key its signer had.
struct ProofCheck {
  PublicKey key{};
  bool holds = false;
};

struct AcfaState {
  // Keyed by contribution_id, recomputed on arrival (never a sender's key).
  std::map<Digest, Contribution> contributions;
  // At most one per signer: of the proofs that verify, the one with the
  // smallest id. A signer once convicted stays convicted.
  std::map<Digest, EquivocationProof> proofs;
  std::map<Digest, Contribution> pending;      // signer unknown or round too far ahead
  std::set<Digest> accepted;                   // ids that reached contributions
  // Room-level Byzantine bound: 1..32 in a local state, 0 (unset) only in a
  // state decoded from the wire.
  uint64_t room_f = 1;
  // Checks already passed, by contribution id, for entries of contributions
  // and pending. An id covers every signed byte and a directory key never
  // changes, so a check need not be repeated while the key it passed under is
  // still the directory's: the frequent merges of unchanged states and every
  // resolve skip hashing and verification. Local, never encoded, pruned with
  // accepted.
  std::map<Digest, SignatureCheck> verified;
  // Proof verifications, by recomputed proof_id, both outcomes: a proof
  // cannot change and neither can its signer's key, so the convicted set is
  // found without verifying every stored proof again on every call. Local,
  // never encoded; bounded like proofs.
  std::map<Digest, ProofCheck> proof_checks;

  // Room bookkeeping, local and never encoded (core/directory.h). beat
  // counts this replica's sync beats; learned holds, per key learned from
  // the room, the beat it arrived, so that recent keys are told from keys
  // known for a while; key_allowance is what is left of this beat's intake
  // of keys that nothing here waits for.
  uint64_t beat = 0;
  std::map<uint64_t, uint64_t> learned;
  size_t key_allowance = kKeysPerBeat;
};

enum class CheckResult { Verified, Known, UnknownSigner, BadSignature };

// Signers' quorum for counting a round as settled: min(fmax, pin, 32) + 1.
uint64_t gc_quorum(const AcfaState& state);
// The quorum rounds chained from the lowest one in steps of at most 9; the
// last round of that chain, or nothing when no round reaches the quorum.
std::optional<uint64_t> frontier_round(const AcfaState& state);

CheckResult check_contribution(const AcfaState& state, const Contribution& c,
                               const KeyDirectory& directory);

// Local delivery of an own submission, forming a proof when the signer has
// already signed different values for the round.
void submit_contribution(AcfaState& state, Contribution c, const KeyDirectory& directory);
// One proof attempt per (round, node) group of stored contributions.
void detect_equivocations(AcfaState& state, const KeyDirectory& directory);

// Places one contribution: accepted, held in pending, or dropped.
void deliver_contribution(AcfaState& state, const Contribution& c, const KeyDirectory& directory);
void promote_pending(AcfaState& state, const KeyDirectory& directory);
void gc_contributions(AcfaState& state);
void trim_pending(AcfaState& state);

void merge_shield(AcfaState& local, const AcfaState& received, const KeyDirectory& directory);

// Signers of every stored proof that verifies, ascending.
std::set<uint64_t> convicted_set(const AcfaState& state, const KeyDirectory& directory);
// Merkle root over contribution ids and proof ids.
Digest acfa_root(const AcfaState& state);

// connect(room, room_f): the requested pin, capped by what the known keys
// support. keys counts the directory's entries, the own one included.
void set_room_f(AcfaState& state, uint64_t requested, size_t keys);
// A pin announced by a peer: may raise the local pin up to what the known
// keys support; 0 announces nothing.
void raise_room_f(AcfaState& state, uint64_t announced, size_t keys);

void encode_acfa_state(std::string& out, const AcfaState& state);
// Reads one state and leaves the reader after it.
CodecResult<AcfaState> decode_acfa_state(Reader& in);
// The whole input must be one state: trailing bytes make it undecodable.
std::optional<AcfaState> decode_acfa_state(std::string_view bytes);

}  // namespace tavrin

#endif  // TAVRIN_CORE_ACFA_H_
