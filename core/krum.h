// Robust aggregation of one round: the Krum rule in exact integers.
//
// Candidates are the correctly signed contributions of unconvicted signers
// that signed exactly one vector in the round, restricted to the most common
// vector length. Each is scored by the sum of its k = n - f - 2 smallest
// squared distances to the others; the k best (ties by id, then position)
// are averaged coordinate-wise with floor division. No floating point is
// used between the stored Q16.16 values and the result, so every replica
// holding the same state and directory computes the same bits.
//
// Roots (shown to Python as hex):
//   aggregate  SHA-256("agg|" canonical text of the mean)
//   no result  SHA-256("none|" round as 8 bytes big-endian)
#ifndef TAVRIN_CORE_KRUM_H_
#define TAVRIN_CORE_KRUM_H_

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/hash.h"

namespace tavrin {

struct Candidate {
  Digest id;                         // recomputed contribution id
  const Contribution* contribution;  // points into the state it came from
};

// In ascending id order, all of the modal length. Empty for an empty
// directory.
std::vector<Candidate> eligible_contributions(const AcfaState& state, uint64_t round,
                                              const KeyDirectory& directory);

// The exact squared distances between the n candidates that a selection
// computed, when every one fits in 64 bits (values spanning less than 2^32
// over a few thousand coordinates) and the table fits the memory cap; pair
// (i, j), i < j, at i * (2n - i - 1) / 2 + (j - i - 1). Empty otherwise.
struct PairDistances {
  size_t n = 0;
  std::vector<uint64_t> table;
  uint64_t at(size_t i, size_t j) const {  // i != j
    if (i > j) std::swap(i, j);
    return table[i * (2 * n - i - 1) / 2 + (j - i - 1)];
  }
};

// Positions into the candidate list of the k best-scored vectors, best
// first; empty when n < f + 3. With `keep`, the distances it computed are
// handed over there (see PairDistances) rather than dropped.
std::vector<size_t> krum_select(std::span<const std::span<const int64_t>> vectors,
                                std::span<const Digest> ids, uint64_t f,
                                PairDistances* keep = nullptr);

struct RoundAggregate {
  std::optional<std::vector<int64_t>> mean;  // none: no aggregate for the round
  Digest root{};
};

RoundAggregate aggregate_round(const AcfaState& state, uint64_t round,
                               const KeyDirectory& directory, uint64_t f);
// The same over candidates the caller already holds.
RoundAggregate aggregate_candidates(const std::vector<Candidate>& candidates, uint64_t round,
                                    uint64_t f);

// floor(sum / count) per coordinate over the shortest common length.
std::vector<int64_t> floor_mean(std::span<const std::span<const int64_t>> vectors);
Digest none_root(uint64_t round);
Digest aggregate_root(std::span<const int64_t> mean);

}  // namespace tavrin

#endif  // TAVRIN_CORE_KRUM_H_
