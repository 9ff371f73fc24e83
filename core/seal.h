// Key derivation and the sealing cipher shared by blob offload and sealed
// frames.
//
// derive_key(secret, label, n) = HKDF-SHA256 (RFC 5869), salt kHkdfSalt,
// IKM the secret's bytes unchanged, info label || n (8 bytes big-endian),
// 32 bytes of output (one expansion block).
//
// Sealed blob: nonce (24) || XChaCha20-Poly1305 ciphertext || tag (16),
// empty associated data; 40 bytes longer than the plaintext.
#ifndef TAVRIN_CORE_SEAL_H_
#define TAVRIN_CORE_SEAL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

using SealKey = std::array<uint8_t, 32>;

inline constexpr size_t kSealOverhead = 40;

// The HKDF salt of every key derivation. Each replica that shares sealed
// blobs or frames must use these exact 19 bytes, and nothing sealed under one
// salt opens under another: once data has been sealed it must never change.
inline constexpr std::string_view kHkdfSalt = "tavrin-hkdf-salt-v1";
static_assert(kHkdfSalt.size() == 19);

SealKey derive_key(std::string_view secret, std::string_view label, uint64_t n);
// derive_key(secret, "::r2-blobs::", 0)
SealKey blob_key(std::string_view secret);

// Nothing when no random nonce can be drawn. `ad` is authenticated but not
// encrypted (blobs use none; sealed frames bind their inner kind with it).
std::optional<std::string> seal_blob(const SealKey& key, std::string_view plaintext,
                                     std::string_view ad = {});
// Appends nonce || ciphertext || tag to `out`, so a caller can put a header
// in front without copying the sealed bytes. False (out unchanged) when no
// random nonce can be drawn.
bool seal_append(const SealKey& key, std::string_view plaintext, std::string_view ad,
                 std::string& out);
// Nothing when the blob is shorter than 40 bytes or its tag does not verify
// (under this associated data).
std::optional<std::string> unseal_blob(const SealKey& key, std::string_view blob,
                                       std::string_view ad = {});

}  // namespace tavrin

#endif  // TAVRIN_CORE_SEAL_H_
