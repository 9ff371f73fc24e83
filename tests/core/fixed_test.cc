/*
 * Tests the fixed-point conversion with 16 fraction bits. quantise multiplies by 65536, rounds
 * halves away from zero, maps NaN to 0 and saturates to the int64 range. dequantise divides back,
 * and canonical_text joins values with '|'. A table pins the edge cases, and a long-double
 * reference checks random bit patterns and exact half-unit inputs.
 */
#include "core/fixed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(Fixed, QuantiseEdgeCases) {
  const double inf = std::numeric_limits<double>::infinity();
  // two63 / 65536 is exact, so nextafter(two63, 0) / 65536 quantises to the largest double below
  // 2^63, which is 2^63 - 1024 and fits in int64.
  const double two63 = std::ldexp(1.0, 63);
  struct Case {
    double in;
    int64_t want;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {1.0, 65536},
      {-0.5, -32768},
      {std::ldexp(1.0, -17), 1},  // exactly half a unit rounds away from zero
      {-std::ldexp(1.0, -17), -1},
      {0.49999999999999994 * std::ldexp(1.0, -16), 0},  // just below half
      {-0.49999999999999994 * std::ldexp(1.0, -16), 0},
      {1.5 / 65536, 2},
      {2.5 / 65536, 3},
      {-2.5 / 65536, -3},
      {std::nan(""), 0},
      {-std::nan(""), 0},
      {inf, INT64_MAX},
      {1e300, INT64_MAX},
      {-inf, INT64_MIN},
      {-1e300, INT64_MIN},
      {two63 / 65536, INT64_MAX},   // 2^63 itself saturates
      {-two63 / 65536, INT64_MIN},  // -2^63 is representable
      {std::nextafter(two63, 0.0) / 65536, static_cast<int64_t>(std::nextafter(two63, 0.0))},
      {std::numeric_limits<double>::denorm_min(), 0},
  };
  // Streaming the input makes a failure name its case.
  for (const Case& c : cases) EXPECT_EQ(quantise(c.in), c.want) << c.in;
}

// Half away from zero on the exact product, saturated: what the double
// trick must agree with for every finite input.
int64_t reference_quantise(double x) {
  if (std::isnan(x)) return 0;
  // std::round on long double rounds halves away from zero, the rule quantise must follow.
  const long double y = static_cast<long double>(x) * 65536.0L;  // exact
  const long double r = std::round(y);
  // 2^63 is one past INT64_MAX, so the bound is inclusive. -2^63 fits, so only values below it
  // saturate.
  if (r >= 9223372036854775808.0L) return INT64_MAX;
  if (r < -9223372036854775808.0L) return INT64_MIN;
  return static_cast<int64_t>(r);
}

TEST(Fixed, QuantiseMatchesExactRoundingOnRandomBitPatterns) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Odd iterations keep raw bits, so NaNs, infinities, subnormals and huge values all occur.
    uint64_t bits = rng();
    if (i % 2 == 0) {
      // Bias toward magnitudes where rounding happens: exponents near 2^-16..2^52.
      bits = (bits & 0x800FFFFFFFFFFFFFull) | (uint64_t{1023 - 20 + (rng() % 75)} << 52);
    }
    double x;
    std::memcpy(&x, &bits, sizeof x);
    ASSERT_EQ(quantise(x), reference_quantise(x)) << x;
    // Half-unit points, where the choice of constant matters most.
    const double half =
        (static_cast<double>(static_cast<int64_t>(rng() % (1u << 30))) + 0.5) / 65536;
    ASSERT_EQ(quantise(half), reference_quantise(half)) << half;
    ASSERT_EQ(quantise(-half), reference_quantise(-half)) << half;
  }
}

TEST(Fixed, Dequantise) {
  EXPECT_EQ(dequantise(65536), 1.0);
  EXPECT_EQ(dequantise(-32768), -0.5);
  EXPECT_EQ(dequantise(1), std::ldexp(1.0, -16));
  // INT64_MIN is -2^63, and -2^63 / 2^16 is exactly -2^47.
  EXPECT_EQ(dequantise(INT64_MIN), -std::ldexp(1.0, 47));
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-7}, int64_t{123456789}, int64_t{1} << 40}) {
    // Every value here is below 2^53 in magnitude, so the division is exact and quantise recovers
    // v.
    EXPECT_EQ(quantise(dequantise(v)), v);
  }
}

TEST(Fixed, CanonicalText) {
  EXPECT_EQ(canonical_text(std::vector<int64_t>{65536, -32768, 0}), "65536|-32768|0");
  EXPECT_EQ(canonical_text(std::vector<int64_t>{}), "");
  EXPECT_EQ(canonical_text(std::vector<int64_t>{0}), "0");
  EXPECT_EQ(canonical_text(std::vector<int64_t>{INT64_MIN, INT64_MAX}),
            "-9223372036854775808|9223372036854775807");
  std::mt19937_64 rng(3);
  std::vector<int64_t> v;
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    // Shifting a random signed value right by 0 to 63 bits spreads magnitudes from one bit to full
    // width. The arithmetic shift keeps the sign.
    const auto x = static_cast<int64_t>(rng()) >> (rng() % 64);
    if (i) want += '|';
    want += std::to_string(x);
    v.push_back(x);
  }
  EXPECT_EQ(canonical_text(v), want);
  std::string appended = "agg|";
  // The text is appended after what is already there, with no leading separator.
  append_canonical_text(appended, v);
  EXPECT_EQ(appended, "agg|" + want);
}

}  // namespace
}  // namespace tavrin
