/*
 * These are table-driven checks of the text helpers: hex encoding and decoding under a
 * lowercase-only or any-case rule, decimal, port and unsigned parsing with overflow at the uint64
 * top, and UTF-8 validation. Each table row pairs an input with the expected result under each
 * variant, and the failing row's input is streamed into the assertion message.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

TEST(Text, HexRoundTripAndCase) {
  std::string all;
  // Every byte value 0 through 255 appears once, so the round trip covers the high bytes as well
  // as the printable ones.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string hex = to_hex(all);
  // Each byte becomes two digits: 256 bytes give 512 characters.
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");  // written lowercase
  EXPECT_EQ(from_hex(hex, HexCase::kLower), all);
  EXPECT_EQ(from_hex(hex, HexCase::kAny), all);
  EXPECT_EQ(to_hex(""), "");
  // The one-argument from_hex uses its default case rule, and empty input decodes to zero bytes
  // rather than failing.
  EXPECT_EQ(from_hex(""), std::string());
}

TEST(Text, HexRules) {
  const struct {
    const char* text;
    // The empty string shows is_hex and from_hex disagreeing: it has no digits, so is_hex is
    // false, yet it decodes to zero bytes.
    bool lower, any;            // is_hex under each rule
    std::optional<std::string> bytes_any;  // from_hex accepting either case
  } cases[] = {
      {"00ff", true, true, std::string("\x00\xff", 2)},
      {"00FF", false, true, std::string("\x00\xff", 2)},
      {"aB", false, true, std::string("\xab")},
      {"0", true, true, std::nullopt},     // odd length: digits, but no bytes
      {"", false, false, std::string()},   // no digits at all; zero bytes
      {"0g", false, false, std::nullopt},  // bad digit
      {"G0", false, false, std::nullopt},
      {" 0", false, false, std::nullopt},
      {"0x", false, false, std::nullopt},
      {"-1", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hex(c.text, HexCase::kLower), c.lower) << c.text;
    EXPECT_EQ(is_hex(c.text, HexCase::kAny), c.any) << c.text;
    EXPECT_EQ(from_hex(c.text, HexCase::kAny), c.bytes_any) << c.text;
    // Lowercase-only parsing takes exactly what is_hex(kLower) takes, in pairs.
    const bool even = std::string(c.text).size() % 2 == 0;
    EXPECT_EQ(from_hex(c.text, HexCase::kLower).has_value(),
              even && (c.lower || std::string(c.text).empty()))
        << c.text;
  }
}

// parse_decimal takes only ASCII digits with no sign, and leading zeros are allowed.
// "18446744073709551615" is UINT64_MAX, and one more must be refused rather than wrap.
TEST(Text, ParseDecimal) {
  const struct {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the top
      {"", std::nullopt},
      {"+7", std::nullopt},  // a sign belongs to what people type, not to wire numbers
      {"-0", std::nullopt},
      {"7a", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
}

TEST(Text, ParsePort) {
  const struct {
    const char* text;
    // Zero is refused by default and only allowed with PortZero::kAccepted. "00" counts as zero
    // too, while 65536 and overflowing digit strings are refused either way.
    std::optional<uint16_t> refused, accepted;  // without and with zero allowed
  } cases[] = {
      {"1", 1, 1},
      {"80", 80, 80},
      {"65535", 65535, 65535},
      {"0", std::nullopt, 0},
      {"00", std::nullopt, 0},
      {"65536", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+80", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"8o", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port(c.text), c.refused) << c.text;
    EXPECT_EQ(parse_port(c.text, PortZero::kAccepted), c.accepted) << c.text;
  }
}

// Unlike parse_decimal, parse_unsigned takes one leading '+'. It still refuses a lone "+", a
// doubled sign, surrounding spaces, a hex prefix and full-width digits.
TEST(Text, ParseUnsigned) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"0042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"++7", std::nullopt},
      {"0x10", std::nullopt},
      {"１", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
}

// The valid rows sit at the edges of each rule: the surrogate gap D800–DFFF is flanked by U+D7FF
// and U+E000, and U+10FFFF is the top. The invalid rows cover overlong forms, surrogates, values
// above the top, stray or bad continuation bytes, and truncation.
TEST(Text, Utf8) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc2\x80", true},                   // U+0080
      {"\xe2\x82\xac", true},               // U+20AC
      {"\xed\x9f\xbf", true},               // U+D7FF
      {"\xee\x80\x80", true},               // U+E000
      {"\xf0\x90\x80\x80", true},           // U+10000
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xc0\xaf", false},                  // overlong '/'
      {"\xc1\xbf", false},                  // overlong
      {"\xe0\x9f\xbf", false},              // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", false},          // overlong 4-byte
      {"\xed\xa0\x80", false},              // U+D800
      {"\xed\xbf\xbf", false},              // U+DFFF
      {"\xf4\x90\x80\x80", false},          // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},                      // stray continuation
      {"\xe2\x82", false},                  // truncated
      {"\xe2\x28\xac", false},              // bad continuation
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace tavrin
