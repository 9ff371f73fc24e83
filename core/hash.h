// SHA-256, SHA-512, HMAC-SHA256 and hex text, all on libsodium.
//
// Byte strings are carried in std::string throughout the core (as LevelDB
// does): the type owns its bytes, slices cheaply through std::string_view and
// crosses into Python without a copy of the API surface.
#ifndef TAVRIN_CORE_HASH_H_
#define TAVRIN_CORE_HASH_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

using Digest = std::array<uint8_t, 32>;

// Makes sure libsodium is initialised; cheap after the first call and safe
// from any thread. Every entry point that uses libsodium calls it.
void ensure_sodium();

Digest sha256(std::string_view data);
// SHA-256 over the concatenation of the parts, without building it.
Digest sha256(std::initializer_list<std::string_view> parts);
std::array<uint8_t, 64> sha512(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view message);

// Lowercase hex, two characters a byte, high nibble first.
std::string to_hex(std::string_view bytes);
std::string to_hex(const Digest& d);
// Either case accepted; nothing when the text is not an even run of hex digits.
std::optional<std::string> from_hex(std::string_view text);

// First 8 bytes read big-endian.
uint64_t load_be64(const uint8_t* p);
void store_be64(uint8_t* p, uint64_t v);
uint32_t load_be32(const uint8_t* p);
void store_be32(uint8_t* p, uint32_t v);

inline std::string_view as_view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace tavrin

#endif  // TAVRIN_CORE_HASH_H_
