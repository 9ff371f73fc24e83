// The L2 trust ledger: negative evidence that agents hold against peers,
// split by dimension and by the observer who recorded it.
//
//   peer -> dimension -> observer -> evidence (f64, with its signature)
//
// All three levels are ordered bytewise by key.
//
// Whose evidence counts. An observer is named by its Ed25519 public key,
// written as 64 lowercase hex digits, and every entry a replica takes from
// the room carries that key's signature over
//   "tavrin-trust-v1" 0x00, string peer, string dimension, f64 evidence
// (codec notation: strings are varint length then bytes, f64 8 bytes
// little-endian). The key travels inside the observer's name, so checking
// an entry needs no directory and no lookup can be raced: a name is the key
// that must have signed. Nobody can therefore put evidence under another
// observer, and a replica records only under its own key. A display name
// (node_id) proves nothing and is not used as an observer.
//
// Evidence only grows. A signed entry is a statement "observer O holds at
// least v against peer P in dimension D"; the merge keeps the largest
// correctly signed v per (P, D, O). An old signature replayed is smaller or
// equal and changes nothing; a larger one exists only if O signed it. The
// merge is therefore still commutative, associative and idempotent over the
// signed entries, and no sender can lower or remove an honest observer's
// evidence. A hostile observer can only add evidence under its own key,
// which is bounded per observer and in all (below), and which can only
// lower trust: the score is
//   dimension trust = 0.5 * max(0, 1 - S)
// with S the evidence summed over the observers. A dimension nobody has
// reported, and a dimension whose observer map is empty (S = 0), both score
// 0.5, the neutral starting point; no evidence can lift a peer above it.
//
// The signed text names no room: the observer's judgement of a peer id is
// the same wherever it is replayed, and a replay can only repeat what the
// observer signed.
//
// Bounds. At most kMaxEntriesPerObserver entries per observer (a member of
// a room of 1,000 that reports every member in all six dimensions needs
// 6,000) and kMaxTrustEntries in all from observers other than this
// replica, whose own evidence is only bounded per observer. An honest
// room records evidence against the few members that misbehave, far below
// that; at about 500 bytes an entry the whole ledger stays under 10 MB.
// New entries past a bound are dropped before their signature is checked,
// so a flood costs a map lookup per entry, and checking is also budgeted
// per beat (kVerifiesPerBeat), so a stream of ever larger values from one
// key costs at most that many checks a beat. Once full, the ledger takes
// no new observer's entries (larger values for held entries still go in):
// a flood can lock out later evidence, never erase or outweigh what is
// held.
//
// The unsigned form (the old trust frame body), codec notation:
//   varint n_peers;  per peer in ascending order:
//     string peer, varint n_dimensions; per dimension in ascending order:
//       string dimension, varint n_observers; per observer in ascending order:
//         string observer, f64 evidence (8 bytes little-endian)
// It still decodes (decode_ledger) but carries no signatures, so a replica
// gives it no weight.
//
// The signed form (the signed trust frame body):
//   varint version   1
//   varint n         entries, in any order
//   per entry: string peer, string dimension, 32 bytes observer public key,
//              f64 evidence, 64 bytes signature
// Decoding fails on a short body, an unknown version, a string that is not
// UTF-8 or bytes after the last entry.
//
// Scoring reads six dimensions, in this order: causality, consistency,
// context, gossip, integrity, model. Any other dimension is stored and
// exchanged but never scored.
//
// Trust digest: SHA-256 over, for each peer in ascending order, the peer's
// bytes followed by its digest piece
//   causality:0.500000|consistency:0.500000|...|model:0.500000
// (each scored dimension's trust with exactly six decimals, joined by '|';
// nothing between one peer and the next). It costs a pass over every peer,
// so the beat does not use it: it watches `own_version`, which every change
// of the replica's own evidence moves (net/exchange.h).
#ifndef TAVRIN_CORE_TRUST_H_
#define TAVRIN_CORE_TRUST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "core/identity.h"

namespace tavrin {

inline constexpr std::array<std::string_view, 6> kTrustDimensions = {
    "causality", "consistency", "context", "gossip", "integrity", "model"};

// Trust of a peer, or of one of its dimensions, that nobody has reported;
// evidence only lowers it.
inline constexpr double kUnreportedTrust = 0.5;

inline constexpr size_t kMaxEntriesPerObserver = 8192;
inline constexpr size_t kMaxTrustEntries = 16384;
inline constexpr size_t kVerifiesPerBeat = 128;
inline constexpr uint64_t kSignedTrustVersion = 1;

using Signature = std::array<uint8_t, 64>;

struct Evidence {
  double value = 0.0;
  // All zero for an entry written by the unsigned primitive below.
  Signature signature{};
  bool operator==(const Evidence&) const = default;
};

struct TrustLedger {
  using Observers = std::map<std::string, Evidence, std::less<>>;
  using Dimensions = std::map<std::string, Observers, std::less<>>;
  using Peers = std::map<std::string, Dimensions, std::less<>>;

  Peers peers;

  // Bookkeeping of the bounds, kept by record_signed_evidence and
  // merge_signed: entries per observer, and entries of observers other
  // than the owner's.
  std::map<std::string, size_t, std::less<>> per_observer;
  size_t foreign_entries = 0;
  // Moves on every change of the owner's evidence; the beat sends that
  // evidence when it moved since the last send (net/exchange.h).
  uint64_t own_version = 0;

  // Two ledgers are equal when they hold the same evidence.
  bool operator==(const TrustLedger& o) const { return peers == o.peers; }
};

// Adds a positive amount to ledger[peer][dimension][observer], creating the
// missing levels; a zero, negative or NaN amount leaves the value as it was.
// Unsigned: such entries never leave the replica in a signed frame.
void record_evidence(TrustLedger& ledger, std::string_view peer, std::string_view dimension,
                     std::string_view observer, double amount);

// The replica's own evidence: the same rule under observer = hex of the
// key, then signs the new value. False (nothing changes) when the
// observer already holds kMaxEntriesPerObserver other entries.
bool record_signed_evidence(TrustLedger& ledger, const SigningKey& key, std::string_view peer,
                            std::string_view dimension, double amount);

// 0.5 with no entry for the dimension, else 0.5 * max(0, 1 - S) with S the
// evidence summed in observer order (0 for a NaN S); an empty observer map
// has S = 0.
double dimension_trust(const TrustLedger& ledger, std::string_view peer,
                       std::string_view dimension);
// Mean of the six scored dimension trusts.
double peer_trust(const TrustLedger& ledger, std::string_view peer);

// Values weighted by their peer's trust, in the given order; the plain mean
// when every weight is zero, 0 for no values.
double trust_weighted_mean(const TrustLedger& ledger,
                           std::span<const std::pair<std::string, double>> contributions);

// Every peer, dimension and observer of either side; each value the maximum
// of both, a missing side counting as 0 and a NaN side ignored. Checks no
// signature: for ledgers of this replica's own making.
void merge_ledger(TrustLedger& local, const TrustLedger& received);

void encode_ledger(const TrustLedger& ledger, std::string& out);
std::string encode_ledger(const TrustLedger& ledger);
CodecResult<TrustLedger> decode_ledger(std::string_view body);

// One signed entry as it travels.
struct SignedEvidence {
  std::string peer;
  std::string dimension;
  PublicKey observer{};
  double value = 0.0;
  Signature signature{};
  bool operator==(const SignedEvidence&) const = default;
};

// The text an observer signs for one entry.
std::string evidence_message(std::string_view peer, std::string_view dimension, double value);
SignedEvidence sign_evidence(const SigningKey& key, std::string_view peer,
                             std::string_view dimension, double value);

// What merge_signed did with one entry.
enum class Taken : uint8_t {
  kKept,          // stored: a new entry or a larger value
  kNotLarger,     // the ledger already holds as much (or it is NaN/negative)
  kOverBound,     // a new entry past a bound
  kBadSignature,  // not signed by the observer it names
  kNoBudget,      // not checked: the beat's checks are used up
};

// Takes one received entry when it is correctly signed by its observer and
// raises what the ledger holds, within the bounds. own names the replica's
// own observer (hex), which the total bound does not count. Uses one of
// *budget's checks per signature it checks.
Taken merge_signed(TrustLedger& ledger, const SignedEvidence& entry, std::string_view own,
                   size_t* budget);

// The ledger's signed entries, those of one observer (hex) when given.
std::vector<SignedEvidence> signed_entries(const TrustLedger& ledger,
                                           std::optional<std::string_view> observer = {});

void encode_signed(std::span<const SignedEvidence> entries, std::string& out);
// Bytes one entry adds to encode_signed's output.
size_t signed_size(const SignedEvidence& entry);
// Nothing when the body is not exactly one version-1 list.
std::optional<std::vector<SignedEvidence>> decode_signed(std::string_view body);

// The six "name:0.000000" pieces of one peer, joined by '|'.
std::string trust_digest_piece(const TrustLedger& ledger, std::string_view peer);
// 64 lowercase hex digits.
std::string trust_digest(const TrustLedger& ledger);

}  // namespace tavrin

#endif  // TAVRIN_CORE_TRUST_H_
