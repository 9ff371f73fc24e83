#include "core/fixed.h"

#include <charconv>
#include <cmath>

namespace tavrin {

int64_t quantise(double x) {
  const double y = x * kFixedOne;
  // 0.49999999999999994 is the largest double below one half: adding a plain
  // 0.5 would round 0.49999999999999994 itself up to 1 in double precision.
  const double r = std::trunc(y + std::copysign(0.49999999999999994, y));
  if (std::isnan(r)) return 0;
  // 2^63 is exactly representable; every double at or above it saturates.
  if (r >= 9223372036854775808.0) return INT64_MAX;
  if (r < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(r);
}

void append_canonical_text(std::string& out, std::span<const int64_t> values) {
  if (values.empty()) return;
  // 20 digits and a sign at most per value, plus the separator.
  const size_t start = out.size();
  out.resize(start + values.size() * 21);
  char* p = out.data() + start;
  char* const end = out.data() + out.size();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) *p++ = '|';
    p = std::to_chars(p, end, values[i]).ptr;
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string canonical_text(std::span<const int64_t> values) {
  std::string out;
  append_canonical_text(out, values);
  return out;
}

}  // namespace tavrin
