// Q16.16 fixed point: the only number format of the shield.
//
// A tensor element is a signed 64-bit integer holding the real value times
// 65536. Floats exist only at the Python boundary; everything that is hashed,
// signed, compared or aggregated is one of these integers.
//
// Canonical text of a value list (what content hashes and aggregate roots are
// taken over): each value in decimal ASCII, "-" for negatives, no "+", no
// leading zeros, "0" for zero, joined by "|". The empty list is the empty text.
// 65536, -32768, 0  ->  "65536|-32768|0"
#ifndef TAVRIN_CORE_FIXED_H_
#define TAVRIN_CORE_FIXED_H_

#include <cstdint>
#include <span>
#include <string>

namespace tavrin {

inline constexpr double kFixedOne = 65536.0;

// x * 65536 rounded half away from zero, saturating at the int64 limits;
// NaN gives 0.
int64_t quantise(double x);

// v * 2^-16 as a double (exact for |v| < 2^53, else the nearest double).
// Inline: the statistics convert whole vectors with it.
inline double dequantise(int64_t v) { return static_cast<double>(v) * (1.0 / kFixedOne); }

std::string canonical_text(std::span<const int64_t> values);
// Appends the canonical text to out (no allocation beyond out's growth).
void append_canonical_text(std::string& out, std::span<const int64_t> values);

}  // namespace tavrin

#endif  // TAVRIN_CORE_FIXED_H_
