// The binary codec shared by the log and every state frame.
//
// Format:
//   unsigned integer  LEB128 varint, 7 bits a byte, least significant group
//                     first, high bit on every byte but the last (1..10 bytes;
//                     the tenth byte may only be 00 or 01)
//   u32               the same varint in 1..5 bytes (fifth byte 00..0F)
//   signed integer    ZigZag ((n << 1) ^ (n >> 63)), then the varint
//   f64               8 bytes IEEE-754 little-endian
//   fixed-size array  the raw bytes, no length
//   byte/text string  varint length, then the bytes (text must be UTF-8)
//   sequence/map/set  varint count, then the entries (maps in key order)
// Writers always emit the shortest varint; readers accept longer forms.
#ifndef TAVRIN_CORE_CODEC_H_
#define TAVRIN_CORE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/text.h"  // is_utf8, the rule read_string checks

namespace tavrin {

enum class CodecError { UnexpectedEnd, BadVarint, BadUtf8 };

const char* codec_error_name(CodecError e);

template <class T>
using CodecResult = std::expected<T, CodecError>;

// Most that a reader reserves up front for a byte string whose length it has
// only been told; the value still grows to its real length.
inline constexpr size_t kMaxReserve = size_t{1} << 20;

void write_varint(std::string& buf, uint64_t v);
void write_zigzag(std::string& buf, int64_t v);
void write_bytes(std::string& buf, std::string_view bytes);  // text strings too
void write_raw(std::string& buf, std::string_view bytes);
void write_f64(std::string& buf, double v);

// A cursor over a byte slice. Each read consumes what it returns, as views
// into the input: the input must outlive the reader and everything read from
// it. A reader over a temporary string would read freed memory from the next
// statement on, so that construction does not compile.
class Reader {
 public:
  explicit Reader(std::string_view input) : rest_(input) {}
  // String literals and other NUL-terminated text; without this a literal
  // would be ambiguous between the view and the deleted overloads below.
  explicit Reader(const char* text) : rest_(text) {}
  Reader(std::string&&) = delete;
  Reader(const std::string&&) = delete;

  CodecResult<uint64_t> read_varint();
  CodecResult<uint32_t> read_varint32();
  CodecResult<int64_t> read_zigzag();
  CodecResult<std::string_view> read_bytes();
  CodecResult<std::string_view> read_string();  // checked UTF-8
  CodecResult<std::string_view> read_raw(size_t n);
  CodecResult<double> read_f64();

  // A count read before a sequence or map: how many entries could still fit if
  // each took at least min_entry_bytes. Decoders reserve min(count, this).
  size_t reserve_hint(uint64_t count, size_t min_entry_bytes = 1) const;

  size_t remaining() const { return rest_.size(); }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_CODEC_H_
