// SHA-256 (OpenSSL's EVP digest, which runs on the CPU's SHA extensions where
// there are any), SHA-512 and HMAC-SHA256 (libsodium), and hex text. Every
// SHA-256 of the core and the relay goes through the functions here.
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

#include "core/text.h"

namespace tavrin {

using Digest = std::array<uint8_t, 32>;

// Makes sure libsodium is initialised; cheap after the first call and safe
// from any thread. Every entry point that uses libsodium calls it.
void ensure_sodium();

Digest sha256(std::string_view data);
// SHA-256 over the concatenation of the parts, without building it.
Digest sha256(std::initializer_list<std::string_view> parts);
// SHA-256 of n bytes at data into out[0..32). The allocation-free form for
// hot loops (Merkle nodes).
void sha256_to(const void* data, size_t n, uint8_t* out);

// Incremental SHA-256 for data that arrives in pieces (uploads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& operator=(Sha256&&) = delete;
  void update(std::string_view data);
  // Ends the digest; the object starts over afterwards.
  Digest finish();

 private:
  struct Impl;
  Impl* impl_;
};
std::array<uint8_t, 64> sha512(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view message);

// The digest in lowercase hex (to_hex and from_hex themselves live in text.h).
std::string to_hex(const Digest& d);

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
