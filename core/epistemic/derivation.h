// The derivation check of a derived scalar fact F = sum(w * dep): recompute
// it from the latest values of its premises and compare.
#ifndef TAVRIN_CORE_EPISTEMIC_DERIVATION_H_
#define TAVRIN_CORE_EPISTEMIC_DERIVATION_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>

namespace tavrin::epistemic {

// The latest value of a fact (Q16.16 mean of its aggregate) and the caller's
// clock at that resolve.
struct Fact {
  int64_t value = 0;
  int64_t stamp = 0;
  bool operator==(const Fact&) const = default;
};

struct DerivationTerm {
  uint64_t key = 0;    // key id of the premise
  int64_t weight = 0;  // Q16.16
};

enum class DerivationCode : int { Consistent = 0, Repaired = 1, Conflict = 2, NotRun = 3 };

struct DerivationResult {
  DerivationCode code = DerivationCode::NotRun;
  std::optional<int64_t> repaired;  // the recomputed value, set with Repaired only
};

// a: the aggregate's single value; tol: Q16.16; fresh_within <= 0 disables
// the premise age test. Products and their sum are exact in 128 bits; a sum
// that overflows, or whose Q16.16 value does not fit 64 bits, is a conflict
// with no repair.
DerivationResult check_derivation(int64_t a, std::span<const DerivationTerm> derivation,
                                  int64_t tol, int64_t now, int64_t fresh_within,
                                  const std::map<uint64_t, Fact>& facts);

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_DERIVATION_H_
