// Rules for reading and writing text that every layer shares: hex, UTF-8
// and decimal numbers. Each rule lives here once, so a peer, the relay and
// the configuration can never disagree about what a digit is.
#ifndef TAVRIN_CORE_TEXT_H_
#define TAVRIN_CORE_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Hex is always written lowercase. Where the text itself is a name (a blob's
// file name, a public key compared as text), only lowercase is accepted, so
// one value has one spelling; where hex only carries bytes, either case is.
enum class HexCase { kLower, kAny };

// Two characters a byte, high nibble first, lowercase.
std::string to_hex(std::string_view bytes);
// True when text is one or more hex digits of the accepted case.
bool is_hex(std::string_view text, HexCase accepted);
// The bytes of an even run of hex digits of the accepted case; nothing else.
std::optional<std::string> from_hex(std::string_view text, HexCase accepted = HexCase::kAny);

// Well-formed UTF-8 (Unicode's table 3-7): no overlong forms, no surrogates,
// nothing above U+10FFFF; the same test Python applies when it makes a str.
bool is_utf8(std::string_view s);

// ASCII decimal digits only, at least one, no sign, no blanks; nothing when
// the value does not fit 64 bits. For numbers on the wire and in paths.
std::optional<uint64_t> parse_decimal(std::string_view text);
// The same with one optional leading "+": numbers a person typed (flags,
// environment variables).
std::optional<uint64_t> parse_unsigned(std::string_view text);

// A TCP port in decimal: 1 to 65535, or 0 to 65535 where zero means "any
// free port" (a listening address).
enum class PortZero { kRefused, kAccepted };
std::optional<uint16_t> parse_port(std::string_view text, PortZero zero = PortZero::kRefused);

}  // namespace tavrin

#endif  // TAVRIN_CORE_TEXT_H_
