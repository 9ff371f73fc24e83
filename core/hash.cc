// The one-shot digest below uses OpenSSL's SHA256_* functions, which 3.0
// marks deprecated but keeps: they hash on the stack, where an EVP context
// allocates and wipes its algorithm state on every digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstdlib>

namespace tavrin {

namespace {

// The digest is looked up once: a lookup per call costs more than hashing a
// Merkle node. EVP_MD_fetch is thread-safe and the result is immutable.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// One context per thread, reused for every digest: allocating a context per
// call would double the cost of a 65-byte hash.
struct ThreadContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* thread_context() {
  thread_local ThreadContext tc;
  // Without a context nothing can be hashed correctly; a wrong digest would
  // silently corrupt roots and records, so stop instead.
  if (tc.ctx == nullptr) std::abort();
  return tc.ctx;
}

void begin(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) std::abort();
}

void feed(EVP_MD_CTX* ctx, const void* data, size_t n) {
  if (n != 0 && EVP_DigestUpdate(ctx, data, n) != 1) std::abort();
}

void end(EVP_MD_CTX* ctx, uint8_t* out) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != 32) std::abort();
}

}  // namespace

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a static keeps it to one call
  // on the fast path. It only fails when the system has no usable random
  // source, and then every caller already has a fallback for randomness.
  static const int rc = sodium_init();
  (void)rc;
}

void sha256_to(const void* data, size_t n, uint8_t* out) {
  // A Merkle node is 33 or 65 bytes: at that size the EVP path spends about
  // two thirds of its time on the context, not the compression (which both
  // run on the CPU's SHA extensions where it has them).
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data, n) != 1 || SHA256_Final(out, &ctx) != 1) {
    std::abort();
  }
}

Digest sha256(std::string_view data) {
  Digest out;
  sha256_to(data.data(), data.size(), out.data());
  return out;
}

Digest sha256(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = thread_context();
  begin(ctx);
  for (std::string_view p : parts) feed(ctx, p.data(), p.size());
  Digest out;
  end(ctx, out.data());
  return out;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

Sha256::Sha256() : impl_(new Impl) {
  if (impl_->ctx == nullptr) std::abort();
  begin(impl_->ctx);
}

Sha256::~Sha256() {
  if (impl_ == nullptr) return;  // moved from
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Sha256::update(std::string_view data) { feed(impl_->ctx, data.data(), data.size()); }

Digest Sha256::finish() {
  Digest out;
  end(impl_->ctx, out.data());
  begin(impl_->ctx);
  return out;
}

std::array<uint8_t, 64> sha512(std::string_view data) {
  std::array<uint8_t, 64> out;
  crypto_hash_sha512(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  Digest out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

std::string to_hex(const Digest& d) { return to_hex(as_view(d)); }

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace tavrin
