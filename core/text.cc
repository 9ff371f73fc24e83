/*
 * Implements the shared text rules. Hex goes out through one lowercase digit table and comes back
 * in through hex_value, whose accepted case is chosen per call. UTF-8 is checked strictly, one
 * sequence at a time. Decimals parse into 64 bits with an overflow check, and parse_unsigned and
 * parse_port build on that parser. Each function reports bad input as false or an empty optional,
 * never as a partial value.
 */
#include "core/text.h"

#include <limits>

namespace tavrin {
namespace {

// Returns -1 for any non-digit; uppercase counts only under kAny.
int hex_value(char c, HexCase accepted) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accepted == HexCase::kAny && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Byte 0xA7 becomes "a7"; empty input gives an empty string.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

bool is_hex(std::string_view text, HexCase accepted) {
  if (text.empty()) return false;
  for (char c : text) {
    if (hex_value(c, accepted) < 0) return false;
  }
  return true;
}

// Unlike is_hex, empty text is accepted and yields empty bytes; an odd length is refused before
// any digit is read.
std::optional<std::string> from_hex(std::string_view text, HexCase accepted) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i], accepted);
    const int lo = hex_value(text[2 * i + 1], accepted);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range carries the overlong, surrogate and
    // above-U+10FFFF checks; later continuation bytes are plain 80..BF.
    size_t len;
    uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;  // overlong
      if (b == 0xed) hi = 0x9f;  // surrogates D800..DFFF
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;  // overlong
      if (b == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;  // stray continuation, C0/C1 overlongs, F5..FF
    }
    // Refuses a sequence cut off at the end of the input; i < n holds here, so n - i cannot wrap.
    if (n - i < len) return false;
    // E.g. E0 80 80 fails because 80 is below A0, and ED A0 80 (a surrogate) fails because A0 is
    // above 9F.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit <= max exactly when value <= floor((max - digit) / 10). So
    // "18446744073709551615" parses and "18446744073709551616" is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // Only one '+' is removed, so "+", "++1" and "-1" are all refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal(text);
}

std::optional<uint16_t> parse_port(std::string_view text, PortZero zero) {
  const std::optional<uint64_t> v = parse_decimal(text);
  // Leading zeros pass ("080" is 80); "65536" is refused, and "0" is refused unless zero is
  // kAccepted.
  if (!v || *v > 65535 || (*v == 0 && zero == PortZero::kRefused)) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

}  // namespace tavrin
