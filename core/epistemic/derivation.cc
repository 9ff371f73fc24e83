/*
 * Recomputes a derived fact as the Q16.16 weighted sum of its premises' latest values and grades
 * the claimed aggregate against it. A missing premise, an empty fact map, or a premise too old or
 * stamped after now marks the check contested. A mismatch beyond tol is then a Conflict, not a
 * Repair.
 */
#include "core/epistemic/derivation.h"

#include <limits>

namespace tavrin::epistemic {

DerivationResult check_derivation(int64_t a, std::span<const DerivationTerm> derivation,
                                  int64_t tol, int64_t now, int64_t fresh_within,
                                  const std::map<uint64_t, Fact>& facts) {
  bool contested = false;
  int64_t g = 0;
  // With no terms, g stays 0 and a is compared against zero.
  if (!derivation.empty()) {
    if (facts.empty()) {
      contested = true;
    } else {
      __int128 sum = 0;
      bool overflow = false;
      for (const DerivationTerm& t : derivation) {
        auto it = facts.find(t.key);
        if (it == facts.end()) {
          contested = true;
          continue;
        }
        // |w * v| <= 2^126: exact in 128 bits; only the running sum can overflow.
        const __int128 product = static_cast<__int128>(t.weight) * it->second.value;
        if (__builtin_add_overflow(sum, product, &sum)) overflow = true;
        if (fresh_within > 0) {
          int64_t age = 0;
          if (__builtin_sub_overflow(now, it->second.stamp, &age) || age < 0 ||
              age > fresh_within) {
            contested = true;
          }
        }
      }
      // Example: weight 2.0 (131072) times value 3.0 (196608) is 2^35 * 0.75; shifted by 16 this
      // gives 393216, which is 6.0.
      const __int128 shifted = sum >> 16;  // floor, as Q16.16 x Q16.16 -> Q16.16
      if (overflow || shifted > std::numeric_limits<int64_t>::max() ||
          shifted < std::numeric_limits<int64_t>::min()) {
        return {DerivationCode::Conflict, std::nullopt};
      }
      g = static_cast<int64_t>(shifted);
    }
  }
  // a - g needs 65 bits at the extremes.
  __int128 mismatch = static_cast<__int128>(a) - g;
  if (mismatch < 0) mismatch = -mismatch;
  if (mismatch > tol) {
    // A contested premise set gives no value to repair from, so it reports a conflict instead.
    if (contested) return {DerivationCode::Conflict, std::nullopt};
    return {DerivationCode::Repaired, g};
  }
  return {DerivationCode::Consistent, std::nullopt};
}

}  // namespace tavrin::epistemic
