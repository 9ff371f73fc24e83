#include "core/seal.h"

#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "core/hash.h"
#include "core/posix.h"

namespace tavrin {

namespace {

constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
static_assert(kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealOverhead);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == sizeof(SealKey));

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Grows s to n bytes without zero-filling the new ones: sealing large blobs
// would otherwise pay for writing every byte twice.
void grow_uninitialised(std::string& s, size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The size is n, not the length the callback is handed: libstdc++ 12
  // passes the new capacity there, which may be larger.
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
#else
  s.resize(n);
#endif
}

std::string uninitialised(size_t n) {
  std::string s;
  grow_uninitialised(s, n);
  return s;
}

}  // namespace

SealKey derive_key(std::string_view secret, std::string_view label, uint64_t n) {
  ensure_sodium();
  // RFC 5869 with one expansion block: PRK = HMAC(salt, IKM), then
  // OKM = HMAC(PRK, info || 0x01) where info = label || be64(n).
  const Digest prk = hmac_sha256(kHkdfSalt, secret);
  std::string info(label);
  info.resize(label.size() + 9);
  store_be64(reinterpret_cast<uint8_t*>(info.data()) + label.size(), n);
  info.back() = '\x01';
  const Digest okm = hmac_sha256(as_view(prk), info);
  sodium_memzero(info.data(), info.size());
  SealKey key;
  std::memcpy(key.data(), okm.data(), key.size());
  return key;
}

SealKey blob_key(std::string_view secret) { return derive_key(secret, "::r2-blobs::", 0); }

bool seal_append(const SealKey& key, std::string_view plaintext, std::string_view ad,
                 std::string& out) {
  ensure_sodium();
  const size_t start = out.size();
  grow_uninitialised(out, start + plaintext.size() + kSealOverhead);
  auto* p = reinterpret_cast<unsigned char*>(out.data()) + start;
  // random_bytes, not randombytes_buf: a failed seal can be reported, an
  // aborted process cannot.
  if (!random_bytes(p, kNonceBytes)) {
    out.resize(start);
    return false;
  }
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(p + kNonceBytes, &written, bytes(plaintext),
                                             plaintext.size(), bytes(ad), ad.size(), nullptr, p,
                                             key.data());
  return true;
}

std::optional<std::string> seal_blob(const SealKey& key, std::string_view plaintext,
                                     std::string_view ad) {
  std::string out;
  if (!seal_append(key, plaintext, ad, out)) return std::nullopt;
  return out;
}

std::optional<std::string> unseal_blob(const SealKey& key, std::string_view blob,
                                       std::string_view ad) {
  ensure_sodium();
  if (blob.size() < kSealOverhead) return std::nullopt;
  std::string out = uninitialised(blob.size() - kSealOverhead);
  unsigned long long written = 0;
  const auto* p = bytes(blob);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, p + kNonceBytes,
          blob.size() - kNonceBytes, bytes(ad), ad.size(), p, key.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tavrin
