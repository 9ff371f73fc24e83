// The L2 trust ledger: negative evidence that agents hold against peers,
// split by dimension and by the observer who recorded it.
//
//   peer -> dimension -> observer -> accumulated evidence (f64)
//
// All three levels are ordered bytewise by key. The observer of every entry
// written here is the local node_id; entries under other observers arrive
// only by merging a received ledger. Evidence only grows: a local write adds
// a positive amount and ignores zero, negative and NaN amounts; a merge takes
// the per-entry maximum and ignores NaN. Nothing is ever removed.
//
// Encoding (the trust frame body), codec notation:
//   varint n_peers;  per peer in ascending order:
//     string peer, varint n_dimensions; per dimension in ascending order:
//       string dimension, varint n_observers; per observer in ascending order:
//         string observer, f64 evidence (8 bytes little-endian)
// An empty ledger encodes to the single byte 00. decode_ledger fails on a
// short body or a key that is not UTF-8 and then yields nothing at all; it
// accepts keys in any order (a repeated peer, dimension or observer replaces
// the earlier entry with all it held) and ignores bytes after the last peer,
// as the OR-Set decoder does. Values are taken as they come: a
// NaN or negative value is neutralised by merge_ledger, not here.
//
// Scoring reads six dimensions, in this order: causality, consistency,
// context, gossip, integrity, model. Any other dimension is stored and
// exchanged but never scored.
//
// Trust digest: SHA-256 over, for each peer in ascending order, the peer's
// bytes followed by its digest piece
//   causality:0.500000|consistency:0.500000|...|model:0.500000
// (each scored dimension's trust with exactly six decimals, joined by '|';
// nothing between one peer and the next). It moves when a rounded trust
// moves or a peer appears, not on every change of the ledger.
#ifndef TAVRIN_CORE_TRUST_H_
#define TAVRIN_CORE_TRUST_H_

#include <array>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec.h"

namespace tavrin {

inline constexpr std::array<std::string_view, 6> kTrustDimensions = {
    "causality", "consistency", "context", "gossip", "integrity", "model"};

// Trust of a peer, or of one of its dimensions, that nobody has reported.
inline constexpr double kUnreportedTrust = 0.5;

struct TrustLedger {
  using Observers = std::map<std::string, double, std::less<>>;
  using Dimensions = std::map<std::string, Observers, std::less<>>;
  using Peers = std::map<std::string, Dimensions, std::less<>>;

  Peers peers;

  bool operator==(const TrustLedger&) const = default;
};

// Adds a positive amount to ledger[peer][dimension][observer], creating the
// missing levels; a zero, negative or NaN amount leaves the value as it was.
void record_evidence(TrustLedger& ledger, std::string_view peer, std::string_view dimension,
                     std::string_view observer, double amount);

// 0.5 with no entry for the dimension, 1.0 with an entry but no observers,
// else max(0, 1 - S) with S the evidence summed in observer order (0 for a
// NaN S).
double dimension_trust(const TrustLedger& ledger, std::string_view peer,
                       std::string_view dimension);
// Mean of the six scored dimension trusts.
double peer_trust(const TrustLedger& ledger, std::string_view peer);

// Values weighted by their peer's trust, in the given order; the plain mean
// when every weight is zero, 0 for no values.
double trust_weighted_mean(const TrustLedger& ledger,
                           std::span<const std::pair<std::string, double>> contributions);

// Every peer, dimension and observer of either side; each value the maximum
// of both, a missing side counting as 0 and a NaN side ignored.
void merge_ledger(TrustLedger& local, const TrustLedger& received);

void encode_ledger(const TrustLedger& ledger, std::string& out);
std::string encode_ledger(const TrustLedger& ledger);
CodecResult<TrustLedger> decode_ledger(std::string_view body);

// The six "name:0.000000" pieces of one peer, joined by '|'.
std::string trust_digest_piece(const TrustLedger& ledger, std::string_view peer);
// 64 lowercase hex digits.
std::string trust_digest(const TrustLedger& ledger);

}  // namespace tavrin

#endif  // TAVRIN_CORE_TRUST_H_
