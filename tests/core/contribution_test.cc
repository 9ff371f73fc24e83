/*
 * Tests signed contributions and equivocation proofs: the exact bytes that are signed and hashed,
 * strict signature verification, proof construction and checking, and the wire encoding. The
 * Signer from shield_support signs a round's values under its key. A KeyDirectory maps node ids to
 * public keys, and verify_proof looks up the accused node there. Encodings are read back through
 * Reader, and every truncated prefix must fail to decode.
 */
#include "core/contribution.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/fixed.h"
#include "tests/core/shield_support.h"

namespace tavrin {
namespace {

using testing_support::Signer;

// Big-endian, matching how rounds and node ids appear in signed messages and ids.
std::string be64(uint64_t v) {
  std::string s(8, '\0');
  store_be64(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

// Copies any byte array (digest, signature) into a string so expected layouts can be concatenated.
std::string bytes(const auto& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

TEST(Contribution, MessageLayout) {
  const Digest content = content_hash(std::vector<int64_t>{65536});
  const ContributionMessage m = contribution_message(1, content);
  // The layout is the 13-byte tag ending in '|', the big-endian round, another '|', then the
  // content digest.
  EXPECT_EQ(bytes(m), std::string("ACFA-CONTRIB|") + be64(1) + "|" + bytes(content));
  // Offset 13 is right after the tag; the round's bytes appear most significant first, followed by
  // the separator.
  EXPECT_EQ(bytes(contribution_message(0x0102030405060708ull, content)).substr(13, 9),
            std::string("\x01\x02\x03\x04\x05\x06\x07\x08|", 9));
}

TEST(Contribution, HashesOverTheirDocumentedBytes) {
  EXPECT_EQ(content_hash(std::vector<int64_t>{}), sha256(""));
  // The content hash covers the decimal values joined by '|'.
  EXPECT_EQ(content_hash(std::vector<int64_t>{65536, -32768, 0}), sha256("65536|-32768|0"));

  const Signer s(1);
  const Contribution c = s.sign(7, {1, -2, 3});
  const Digest content = content_hash(c.values);
  // The id hashes the "C|" tag, round, node, content digest and signature, so two signatures over
  // the same content give different ids.
  EXPECT_EQ(contribution_id(c),
            sha256("C|" + be64(7) + be64(s.node) + bytes(content) + bytes(c.signature)));
  // The overload that takes a precomputed content digest must agree with the one that computes it.
  EXPECT_EQ(contribution_id(c, content), contribution_id(c));

  const EquivocationProof p = make_proof(c, s.sign(7, {9}));
  EXPECT_EQ(proof_id(p), sha256("P|" + be64(7) + be64(s.node) + bytes(p.hash_a) + bytes(p.hash_b) +
                                bytes(p.sig_a) + bytes(p.sig_b)));
}

TEST(Contribution, SignatureBindsRoundContentAndKey) {
  const Signer s(1), other(2);
  const Contribution c = s.sign(3, {65536, 131072});
  const Digest content = content_hash(c.values);
  EXPECT_TRUE(verify_signature(s.key.public_key(), 3, content, c.signature));
  EXPECT_FALSE(verify_signature(s.key.public_key(), 4, content, c.signature));
  EXPECT_FALSE(verify_signature(s.key.public_key(), 3, content_hash(std::vector<int64_t>{65536}),
                                c.signature));
  EXPECT_FALSE(verify_signature(other.key.public_key(), 3, content, c.signature));
  // Flips one bit at each edge of the two 32-byte signature halves.
  for (size_t byte : {0u, 31u, 32u, 63u}) {
    Signature bad = c.signature;
    bad[byte] ^= 0x01;
    EXPECT_FALSE(verify_signature(s.key.public_key(), 3, content, bad)) << byte;
  }
  // Deterministic signing: the same values for the same round give one id.
  EXPECT_EQ(s.sign(3, {65536, 131072}), c);
}

TEST(Contribution, StrictVerificationRefusesMalleableAndSmallOrderForms) {
  const Signer s(1);
  const Contribution c = s.sign(1, {1});
  const Digest content = content_hash(c.values);

  // S + L (the group order) is the same scalar mod L: lax verifiers take it.
  static const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Adds the order to the second half (bytes 32 to 63) as little-endian numbers with carry. The
  // zero final carry confirms that the sum still fits in 32 bytes.
  Signature malleated = c.signature;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = malleated[32 + i] + kOrder[i] + carry;
    malleated[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_signature(s.key.public_key(), 1, content, malleated));

  // The neutral point as key with R = neutral, S = 0 satisfies the
  // cofactorless equation for every message; strict verification refuses it.
  PublicKey neutral{};
  neutral[0] = 0x01;
  Signature forged{};
  forged[0] = 0x01;
  EXPECT_FALSE(verify_signature(neutral, 1, content, forged));
  // An all-zero key does not decode to a usable point.
  EXPECT_FALSE(verify_signature(PublicKey{}, 1, content, c.signature));
}

TEST(Contribution, ProofHalvesAreOrderedAndOrderFree) {
  const Signer s(1);
  const Contribution a = s.sign(5, {1}), b = s.sign(5, {2});
  const EquivocationProof p = make_proof(a, b);
  // make_proof sorts the halves by content hash, so argument order does not change the proof.
  EXPECT_EQ(p, make_proof(b, a));
  EXPECT_EQ(p.round, 5u);
  EXPECT_EQ(p.node, s.node);
  EXPECT_LT(p.hash_a, p.hash_b);
  const bool a_first = content_hash(a.values) < content_hash(b.values);
  EXPECT_EQ(p.sig_a, a_first ? a.signature : b.signature);
  EXPECT_EQ(p.sig_b, a_first ? b.signature : a.signature);
}

TEST(Contribution, ProofVerification) {
  const Signer s(1), other(2);
  KeyDirectory dir;
  s.enrol(dir);
  other.enrol(dir);
  const Contribution a = s.sign(5, {1}), b = s.sign(5, {2});
  const EquivocationProof good = make_proof(a, b);

  struct Case {
    const char* name;
    EquivocationProof proof;
    KeyDirectory directory;
    bool want;
  };
  // Both halves are identical, so there is no conflicting pair.
  EquivocationProof equal_hashes = good;
  equal_hashes.hash_b = equal_hashes.hash_a;
  equal_hashes.sig_b = equal_hashes.sig_a;
  EquivocationProof other_round = good;
  other_round.round = 6;
  EquivocationProof blamed = good;
  // The signatures are valid for s, but the proof names the other node, whose key does not verify
  // them.
  blamed.node = other.node;
  EquivocationProof bad_second = good;
  bad_second.sig_b[10] ^= 0x40;
  const Case cases[] = {
      {"valid", good, dir, true},
      {"equal hashes", equal_hashes, dir, false},
      {"unknown signer", good, KeyDirectory{}, false},
      {"signer missing", good, KeyDirectory{{other.node, other.key.public_key()}}, false},
      {"other round", other_round, dir, false},
      {"blames another node", blamed, dir, false},
      {"second half forged", bad_second, dir, false},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_proof(c.proof, c.directory), c.want) << c.name;

  // Two different signatures over equal content (not producible by an honest
  // signer) still never make a proof.
  Contribution twin = a;
  twin.signature[0] ^= 1;
  EXPECT_FALSE(verify_proof(make_proof(a, twin), dir));
}

TEST(Contribution, EncodingRoundTripsAndRefusesEveryTruncation) {
  const Signer s(1);
  const Contribution c = s.sign(300, {-1, 1, INT64_MIN, INT64_MAX, 0});
  std::string buf;
  encode_contribution(buf, c);
  // round 300 (AC 02), node, count 5, zigzag values, then the raw signature.
  EXPECT_EQ(buf.substr(0, 2), "\xac\x02");
  EXPECT_EQ(buf.substr(buf.size() - 64), bytes(c.signature));
  Reader in(buf);
  auto back = decode_contribution(in);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(in.at_end());
  // Every strict prefix must fail, so the decoder never accepts a cut-off record.
  for (size_t cut = 0; cut < buf.size(); ++cut) {
    Reader r(std::string_view(buf).substr(0, cut));
    EXPECT_FALSE(decode_contribution(r).has_value()) << cut;
  }

  const EquivocationProof p = make_proof(c, s.sign(300, {}));
  std::string pb;
  encode_proof(pb, p);
  std::string node;
  write_varint(node, s.node);
  // A proof is the round and node as varints, then two hashes and two signatures as raw fixed-size
  // bytes with no length prefixes.
  EXPECT_EQ(
      pb, "\xac\x02" + node + bytes(p.hash_a) + bytes(p.hash_b) + bytes(p.sig_a) + bytes(p.sig_b));
  Reader pin(pb);
  auto pback = decode_proof(pin);
  ASSERT_TRUE(pback.has_value());
  EXPECT_EQ(*pback, p);
  for (size_t cut = 0; cut < pb.size(); ++cut) {
    Reader r(std::string_view(pb).substr(0, cut));
    EXPECT_FALSE(decode_proof(r).has_value()) << cut;
  }
}

TEST(Contribution, ForgedValueCountReservesOnlyWhatTheInputHolds) {
  // A count of 2^62 values followed by three bytes: decoding fails at the
  // end of the input without asking for 2^62 * 8 bytes first.
  std::string buf = "\x01\x01";
  write_varint(buf, uint64_t{1} << 62);
  buf += "\x02\x04\x06";
  Reader in(buf);
  auto c = decode_contribution(in);
  ASSERT_FALSE(c.has_value());
  // The huge count itself is read without complaint; decoding fails because the values run out.
  EXPECT_EQ(c.error(), CodecError::UnexpectedEnd);
}

}  // namespace
}  // namespace tavrin
