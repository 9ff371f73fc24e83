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

// WHO MAY MOVE THE WINDOW
//
// The window (the frontier and the rounds kept around it) decides which
// rounds resolve at all. Moved far ahead, it drops every honest round, and
// since rounds behind it are refused, for good. Keys are self-certifying and
// free: a hostile member can make any number and have each sign any round.
// So a rule that lets "a quorum of signers" move the window lets anyone move
// it, unless the signers counted are ones the room has vouched for.
//
// Two holes followed from counting every signer: a replica that holds no
// settled round (brand new, or restarted: the directory is not kept) took the
// first quorum it saw, which two fresh keys could supply; and the catch-up
// jump counted every signer with a contribution in the window, which a
// fresh key gets by signing one round there.
//
// The rules:
//  - Seasoned signers. A key known from the start (the own key), or learned
//    from the room at least kSeasonBeats beats ago (AcfaState::learned), is
//    seasoned. Only seasoned signers count toward the quorum that settles a
//    round: gc_quorum, frontier_round and the acceptance window read nothing
//    else. A replica with no seasoned quorum places every round it hears and
//    keeps the lowest run of consecutive rounds; fresh keys' far-ahead runs
//    go as soon as a lower run is there, and the room's members, heard from
//    every beat, season before any fresh key that arrives later.
//  - Vouchers. A jump counts only signers that are seasoned, not convicted,
//    and hold contributions in at least kVouchRounds distinct rounds of the
//    window; each round of the far run needs a quorum of them that is also
//    more than half of them.
//
// What this gives: keys younger than kSeasonBeats, whatever they sign and
// however many there are, neither settle a round nor vouch, so a few fresh
// keys and one frame move no replica's window, new or not. To vouch, a key
// must have been in the room for kSeasonBeats and have signed kVouchRounds
// rounds of the window; to jump, such keys must outnumber the window's other
// vouchers, the room's honest members among them. What stays open is a
// patient member that keeps more keys in the room, signing every round, than
// the room has honest members: each of those keys is then also an input to
// every aggregate, and the shield's bound of f faulty signers already
// presumes that a member does not run many keys. Only admission by the room
// (outside this state) closes that; these rules make it cost time, a
// contribution per key and round, and a majority.
inline constexpr uint64_t kSeasonBeats = 64;
inline constexpr size_t kVouchRounds = 2;

// True when node's key counts toward settling rounds (see above).
bool seasoned(const AcfaState& state, uint64_t node);

// Signers' quorum for counting a round as settled: min(fmax, pin, 32) + 1,
// fmax from the number of seasoned signers.
uint64_t gc_quorum(const AcfaState& state);
// The quorum rounds (of seasoned signers) chained from the lowest one in
// steps of at most 9; the last round of that chain, or nothing when no round
// reaches the quorum.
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
