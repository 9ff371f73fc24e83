/*
 * Checks the blob sealing layer. derive_key is pinned to known HKDF answers, and blob_key is shown
 * to equal derive_key with the blob label and epoch zero. seal_blob and unseal_blob run on one key
 * derived from a room secret: sealed output is the plaintext plus kSealOverhead and starts with a
 * nonce that differs on each call, and unseal_blob returns no value for short, altered, truncated
 * or wrongly keyed input.
 */
#include "core/seal.h"

#include <string>

#include <gtest/gtest.h>

#include "core/hash.h"

namespace tavrin {
namespace {

// One known answer: derive_key(secret, label, n) must render as this hex.
struct KeyCase {
  std::string secret;
  std::string label;
  uint64_t n;
  std::string hex;
};

// Known answers computed once with Python's `cryptography` package:
//   HKDF(SHA256(), length=32, salt=b"tavrin-hkdf-salt-v1",
//        info=label + n.to_bytes(8, "big")).derive(secret).hex()
// They pin the salt, the info layout and the untrimmed secret.
const KeyCase kKeyCases[] = {
    {"room-secret", "::r2-blobs::", 0,
     "47b933f8b9561e264765e1dbe2b5c8fbb02c14bd1f4ee1c13de3ae55e466cab3"},
    {"", "", 0, "e34d821e61f04eaad907b127478d85cf3dd6b5d2ac8958306103d553d3279ba9"},
    {" padded secret ", "lobby", 8,
     "0d4609379a946ade85f27eb8c33f244f06c815fa41d5153c2675c965ed3f0c17"},
    {"s\xc3\xa9same", "room", UINT64_MAX,
     "54df4b2ec2529ac5e3a1d8ed0ee7b91e47cac6ae6c49f3e49cd35d27e74c0c44"},
};

// Hex of the key's bytes, the form the known answers are written in.
std::string hex(const SealKey& k) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

TEST(DeriveKey, MatchesIndependentHkdf) {
  for (const KeyCase& c : kKeyCases) {
    EXPECT_EQ(hex(derive_key(c.secret, c.label, c.n)), c.hex)
        << "secret=\"" << c.secret << "\" label=\"" << c.label << "\" n=" << c.n;
  }
}

// Reuses the first known answer, so blob_key(s) must equal derive_key(s, "::r2-blobs::", 0).
TEST(DeriveKey, BlobKeyUsesBlobLabelAndEpochZero) {
  EXPECT_EQ(hex(blob_key("room-secret")), kKeyCases[0].hex);
}

class Seal : public ::testing::Test {
 protected:
  const SealKey key_ = blob_key("room-secret");
};

TEST_F(Seal, RoundTripsWithFortyBytesOverhead) {
  for (const std::string& plain : {std::string(), std::string("x"), std::string(15241, 'v'),
                                   std::string("\0bin\xff", 5)}) {
    auto sealed = seal_blob(key_, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), plain.size() + kSealOverhead);
    auto opened = unseal_blob(key_, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
  // Every short length, where a string's first allocation may be larger
  // than asked for: the opened value is exactly the plaintext.
  for (size_t n = 0; n <= 96; ++n) {
    const std::string plain(n, 'p');
    auto opened = unseal_blob(key_, *seal_blob(key_, plain));
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain) << n;
  }
}

TEST_F(Seal, FreshNonceEverySeal) {
  auto a = seal_blob(key_, "same");
  auto b = seal_blob(key_, "same");
  ASSERT_TRUE(a && b);
  // The first 24 bytes hold the nonce, so two seals of the same text must differ there and
  // therefore as a whole.
  EXPECT_NE(a->substr(0, 24), b->substr(0, 24));
  EXPECT_NE(*a, *b);
}

TEST_F(Seal, RejectsShortBlobs) {
  // All of these are below the forty-byte overhead; 24 is a whole nonce with nothing after it.
  for (size_t n : {0, 1, 24, 39}) {
    EXPECT_FALSE(unseal_blob(key_, std::string(n, '\0'))) << n << " bytes";
  }
}

TEST_F(Seal, RejectsAnyFlippedByte) {
  auto sealed = seal_blob(key_, "attack at dawn");
  ASSERT_TRUE(sealed);
  // Nonce, ciphertext and tag are all authenticated.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(unseal_blob(key_, bad)) << "byte " << i;
  }
  // Dropping the last byte also fails.
  EXPECT_FALSE(unseal_blob(key_, sealed->substr(0, sealed->size() - 1)));
}

TEST_F(Seal, RejectsAnotherKey) {
  auto sealed = seal_blob(key_, "for the room only");
  ASSERT_TRUE(sealed);
  // The secret is not trimmed, so a trailing space gives another key; the same label with epoch 1
  // instead of 0 gives yet another.
  EXPECT_FALSE(unseal_blob(blob_key("room-secret "), *sealed));
  EXPECT_FALSE(unseal_blob(derive_key("room-secret", "::r2-blobs::", 1), *sealed));
}

}  // namespace
}  // namespace tavrin
