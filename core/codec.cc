#include "core/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrin {

const char* codec_error_name(CodecError e) {
  switch (e) {
    case CodecError::UnexpectedEnd:
      return "UnexpectedEnd";
    case CodecError::BadVarint:
      return "BadVarint";
    case CodecError::BadUtf8:
      return "BadUtf8";
  }
  return "?";
}

void write_varint(std::string& buf, uint64_t v) {
  char tmp[10];
  size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<char>(v);
  buf.append(tmp, n);
}

void write_zigzag(std::string& buf, int64_t v) {
  // The arithmetic shift spreads the sign over all bits; done on the unsigned
  // value so that the left shift of a negative number is well defined.
  const uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  write_varint(buf, u);
}

void write_bytes(std::string& buf, std::string_view bytes) {
  write_varint(buf, bytes.size());
  buf.append(bytes);
}

void write_raw(std::string& buf, std::string_view bytes) { buf.append(bytes); }

void write_f64(std::string& buf, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  char tmp[8];
  for (int i = 0; i < 8; ++i) {
    tmp[i] = static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
  buf.append(tmp, 8);
}

namespace {

// Unsigned LEB128 into T: at most as many bytes as T's bits need, and the
// last of them may carry only the bits that are left (1 for 64-bit values,
// 4 for 32-bit ones); anything longer or larger is BadVarint.
template <class T>
CodecResult<T> read_leb128(std::string_view& rest) {
  constexpr size_t kBits = sizeof(T) * 8;
  constexpr size_t kBytes = (kBits + 6) / 7;
  constexpr unsigned kLastMax = (1u << (kBits - 7 * (kBytes - 1))) - 1;
  T v = 0;
  for (size_t k = 0; k < kBytes; ++k) {
    if (k >= rest.size()) return std::unexpected(CodecError::UnexpectedEnd);
    const auto b = static_cast<uint8_t>(rest[k]);
    if (k == kBytes - 1 && b > kLastMax) return std::unexpected(CodecError::BadVarint);
    v |= T{b & 0x7fu} << (7 * k);
    if ((b & 0x80) == 0) {
      rest.remove_prefix(k + 1);
      return v;
    }
  }
  return std::unexpected(CodecError::BadVarint);  // unreachable: the last byte is checked
}

}  // namespace

CodecResult<uint64_t> Reader::read_varint() { return read_leb128<uint64_t>(rest_); }

CodecResult<uint32_t> Reader::read_varint32() { return read_leb128<uint32_t>(rest_); }

CodecResult<int64_t> Reader::read_zigzag() {
  auto u = read_varint();
  if (!u) return std::unexpected(u.error());
  return static_cast<int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
}

CodecResult<std::string_view> Reader::read_bytes() {
  // On failure the cursor may have moved past the length; callers abandon
  // the whole record anyway.
  auto len = read_varint();
  if (!len) return std::unexpected(len.error());
  return read_raw(*len);
}

CodecResult<std::string_view> Reader::read_string() {
  auto s = read_bytes();
  if (s && !is_utf8(*s)) return std::unexpected(CodecError::BadUtf8);
  return s;
}

CodecResult<std::string_view> Reader::read_raw(size_t n) {
  if (rest_.size() < n) return std::unexpected(CodecError::UnexpectedEnd);
  std::string_view out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

CodecResult<double> Reader::read_f64() {
  auto raw = read_raw(8);
  if (!raw) return std::unexpected(raw.error());
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>((*raw)[i]);
  return std::bit_cast<double>(bits);
}

size_t Reader::reserve_hint(uint64_t count, size_t min_entry_bytes) const {
  const size_t fit = rest_.size() / std::max<size_t>(min_entry_bytes, 1);
  return static_cast<size_t>(std::min<uint64_t>({count, fit, kMaxReserve}));
}

}  // namespace tavrin
