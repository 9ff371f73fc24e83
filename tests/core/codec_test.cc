/*
 * Tests the binary codec: unsigned and 32-bit varints, zigzag integers, length-prefixed byte
 * strings and UTF-8 strings, and little-endian doubles. Each test writes with the free write_*
 * functions, which append to a std::string, and reads back through a Reader that walks its input
 * and hands out views into it. The tests check exact encoded bytes, round trips, at_end() after a
 * full read, and which CodecError each malformed input yields. Static asserts pin down which
 * argument types a Reader may be built from.
 */
#include "core/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>

namespace tavrin {
namespace {

// Values above 127 wrap into negative chars, which is harmless because only the bit patterns are
// compared.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Appends to an empty string, so the result is exactly one encoding.
std::string varint(uint64_t v) {
  std::string s;
  write_varint(s, v);
  return s;
}

// Worked example: 300 is 0b1_0010_1100; the low seven bits 0x2c with the continuation bit set give
// 0xac, and 300 >> 7 = 2 gives the final 0x02. UINT64_MAX needs nine full seven-bit groups plus a
// tenth byte 0x01 for the top bit.
TEST(Codec, VarintShortestFormsAndRoundTrip) {
  const struct {
    uint64_t value;
    std::string encoding;
  } cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7f})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xac, 0x02})},
      {uint64_t{1} << 32, bytes({0x80, 0x80, 0x80, 0x80, 0x10})},
      {UINT64_MAX, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varint(c.value), c.encoding) << c.value;
    Reader r(c.encoding);
    auto v = r.read_varint();
    ASSERT_TRUE(v.has_value()) << c.value;
    EXPECT_EQ(*v, c.value);
    // Checks that the reader consumed the whole encoding and stopped at its last byte.
    EXPECT_TRUE(r.at_end());
  }
}

// Nine 0xff bytes carry 63 bits, so a tenth byte may hold only the last bit: 0x02 overflows, and
// 0x81 asks for an eleventh byte. Ten 0x80 bytes then 0x00 is also eleven bytes. Nine 0xff bytes
// alone stop mid-number, which is UnexpectedEnd rather than BadVarint.
TEST(Codec, VarintRejectsOverlongAndAcceptsNonShortest) {
  const std::string nine_ff(9, '\xff');
  const struct {
    std::string input;
    CodecError error;
  } bad[] = {
      {nine_ff + bytes({0x02}), CodecError::BadVarint},
      {nine_ff + bytes({0x81, 0x00}), CodecError::BadVarint},  // eleven bytes
      {std::string(10, '\x80') + bytes({0x00}), CodecError::BadVarint},
      {nine_ff, CodecError::UnexpectedEnd},
      {"", CodecError::UnexpectedEnd},
  };
  for (const auto& c : bad) {
    Reader r(c.input);
    auto v = r.read_varint();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), c.error) << codec_error_name(v.error());
  }
  // 0x80 0x00 is a padded zero that is accepted, and the reader then continues at the next byte
  // and reads 5.
  const std::string non_shortest = bytes({0x80, 0x00, 0x05});
  Reader r(non_shortest);
  EXPECT_EQ(r.read_varint().value(), 0u);
  EXPECT_EQ(r.read_varint().value(), 5u);
}

// Four 0xff bytes and 0x0f give 28 + 4 = 32 one bits. A fifth byte of 0x10 sets bit 32, and a
// six-byte form is refused even though its value is zero.
TEST(Codec, Varint32Limits) {
  const std::string max = bytes({0xff, 0xff, 0xff, 0xff, 0x0f});
  Reader max_r(max);
  EXPECT_EQ(max_r.read_varint32().value(), UINT32_MAX);
  EXPECT_TRUE(max_r.at_end());
  const struct {
    std::string input;
    CodecError error;
  } bad[] = {
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), CodecError::BadVarint},  // 2^32
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), CodecError::BadVarint},
      {bytes({0x80, 0x80}), CodecError::UnexpectedEnd},
  };
  for (const auto& c : bad) {
    Reader r(c.input);
    auto v = r.read_varint32();
    ASSERT_FALSE(v.has_value()) << testing::PrintToString(c.input);
    EXPECT_EQ(v.error(), c.error) << codec_error_name(v.error());
  }
}

TEST(Codec, EmptyInputIsUnexpectedEndForEveryReader) {
  Reader r("");
  EXPECT_EQ(r.read_varint().error(), CodecError::UnexpectedEnd);
  EXPECT_EQ(r.read_varint32().error(), CodecError::UnexpectedEnd);
  EXPECT_EQ(r.read_zigzag().error(), CodecError::UnexpectedEnd);
  EXPECT_EQ(r.read_bytes().error(), CodecError::UnexpectedEnd);
  EXPECT_EQ(r.read_string().error(), CodecError::UnexpectedEnd);
  EXPECT_EQ(r.read_raw(1).error(), CodecError::UnexpectedEnd);
  EXPECT_EQ(r.read_f64().error(), CodecError::UnexpectedEnd);
  // A zero-length raw read needs no input, so it succeeds where every other read fails.
  EXPECT_EQ(r.read_raw(0).value(), "");
}

TEST(Codec, Strings) {
  std::string buf;
  write_bytes(buf, "abc");
  // The length comes first as a varint (3), followed by the raw bytes.
  EXPECT_EQ(buf, bytes({0x03, 'a', 'b', 'c'}));
  Reader ok(buf);
  EXPECT_EQ(ok.read_string().value(), "abc");

  // The prefix claims 10 bytes but only 3 follow, so the read fails instead of returning a short
  // string.
  const std::string short_input = bytes({0x0a, 'a', 'b', 'c'});
  Reader shortr(short_input);
  EXPECT_EQ(shortr.read_string().error(), CodecError::UnexpectedEnd);
  // 0xff never occurs in UTF-8, so read_string refuses it while read_bytes accepts it.
  const std::string raw = bytes({0x02, 'a', 0xff});
  Reader ff(raw);
  EXPECT_EQ(ff.read_string().error(), CodecError::BadUtf8);
  // The same bytes are fine as a byte string, and come back as a view into
  // the input rather than a copy.
  Reader view(raw);
  auto b = view.read_bytes();
  ASSERT_TRUE(b.has_value());
  // Pointer equality proves the result aliases the input buffer just past the length byte.
  EXPECT_EQ(b->data(), raw.data() + 1);
}

TEST(Codec, ZigzagExtremes) {
  const struct {
    int64_t value;
    std::string encoding;
  } cases[] = {{0, bytes({0x00})}, {-1, bytes({0x01})}, {1, bytes({0x02})}, {-2, bytes({0x03})}};
  for (const auto& c : cases) {
    std::string buf;
    write_zigzag(buf, c.value);
    EXPECT_EQ(buf, c.encoding) << c.value;
  }
  for (int64_t v : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                    int64_t{-1234567890123}}) {
    std::string buf;
    write_zigzag(buf, v);
    Reader r(buf);
    EXPECT_EQ(r.read_zigzag().value(), v);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(Codec, F64IsLittleEndian) {
  std::string buf;
  // 1.0 has the IEEE bit pattern 0x3ff0000000000000, written low byte first.
  write_f64(buf, 1.0);
  EXPECT_EQ(buf, bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  // Appends a second double, so the reader sees two values in order.
  write_f64(buf, -0.0);
  Reader r(buf);
  EXPECT_EQ(r.read_f64().value(), 1.0);
  // -0.0 compares equal to 1.0's neighbour 0.0, so only signbit shows that the sign survived.
  EXPECT_TRUE(std::signbit(r.read_f64().value()));
}

// Writes the pairs in reverse, which shows that the reader imposes no key order and leaves
// ordering to the caller.
TEST(Codec, MapWrittenInDescendingOrderReadsBack) {
  const std::map<std::string, uint64_t> want = {{"a", 1}, {"b", 2}, {"c", 300}};
  std::string buf;
  write_varint(buf, want.size());
  for (auto it = want.rbegin(); it != want.rend(); ++it) {
    write_bytes(buf, it->first);
    write_varint(buf, it->second);
  }
  Reader r(buf);
  const uint64_t n = r.read_varint().value();
  std::map<std::string, uint64_t> got;
  for (uint64_t i = 0; i < n; ++i) {
    std::string key(r.read_string().value());
    got[key] = r.read_varint().value();
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r.at_end());
}

// What a reader hands out are views into its input, so it cannot be built
// over a temporary string; views and named strings are fine.
static_assert(!std::is_constructible_v<Reader, std::string>);
// A reader built over an rvalue string would hold views into storage that dies at the end of the
// expression.
static_assert(!std::is_constructible_v<Reader, std::string&&>);
static_assert(!std::is_constructible_v<Reader, const std::string&&>);
static_assert(std::is_constructible_v<Reader, const std::string&>);
static_assert(std::is_constructible_v<Reader, std::string&>);
static_assert(std::is_constructible_v<Reader, std::string_view>);
static_assert(std::is_constructible_v<Reader, const char*>);

// With 10 input bytes and 4 bytes per element, at most 2 elements can follow, so a huge count is
// cut to 2. Counts already below the bound come back unchanged.
TEST(Codec, ReserveHintIsBoundedByInput) {
  const std::string ten(10, 'x');
  Reader r(ten);
  EXPECT_EQ(r.reserve_hint(UINT64_MAX), 10u);
  EXPECT_EQ(r.reserve_hint(UINT64_MAX, 4), 2u);
  EXPECT_EQ(r.reserve_hint(3, 2), 3u);
  EXPECT_EQ(r.reserve_hint(5, 0), 5u);
}

}  // namespace
}  // namespace tavrin
