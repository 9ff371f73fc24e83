/*
 * Builds, signs, identifies and serializes contributions and equivocation proofs. A contribution's
 * values are hashed to a content digest, and that digest goes into the 54-byte message that is
 * signed and verified. make_proof orders two conflicting signed halves canonically, and
 * verify_proof checks both halves against the signer's directory key. The encode and decode pairs
 * write and read the fields in the same fixed order.
 */
#include "core/contribution.h"

#include <algorithm>
#include <cstring>

#include "core/fixed.h"

namespace tavrin {

namespace {

constexpr std::string_view kMessageTag = "ACFA-CONTRIB|";
constexpr std::string_view kIdTag = "C|";
constexpr std::string_view kProofTag = "P|";

std::string_view view(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Copies N raw bytes into an owned array so the result does not point into the reader's input.
// Short input gives UnexpectedEnd.
template <size_t N>
CodecResult<std::array<uint8_t, N>> read_array(Reader& in) {
  auto raw = in.read_raw(N);
  if (!raw) return std::unexpected(raw.error());
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), raw->data(), N);
  return out;
}

// Compares the halves (hash, signature) bytewise, hash first.
bool half_less(const Digest& ha, const Signature& sa, const Digest& hb, const Signature& sb) {
  if (ha != hb) return ha < hb;
  return sa < sb;
}

}  // namespace

Digest content_hash(std::span<const int64_t> values) {
  // One buffer per thread: the canonical text of a 4096-value tensor is about
  // 30 KB, and resolve hashes every candidate of a round.
  thread_local std::string text;
  // clear keeps the capacity, so repeated hashing reuses the allocation.
  text.clear();
  append_canonical_text(text, values);
  Digest d = sha256(text);
  // The threshold is 4,194,304 bytes. Smaller buffers stay for the next call.
  if (text.capacity() > (size_t{1} << 22)) std::string().swap(text);  // give back huge buffers
  return d;
}

ContributionMessage contribution_message(uint64_t round, const Digest& content) {
  ContributionMessage m;
  // Layout: the 13 tag bytes at 0..12, round big-endian at 13..20, '|' at 21, and the 32 digest
  // bytes at 22..53, 54 bytes in all.
  std::memcpy(m.data(), kMessageTag.data(), kMessageTag.size());
  store_be64(m.data() + 13, round);
  m[21] = '|';
  std::memcpy(m.data() + 22, content.data(), content.size());
  return m;
}

Digest contribution_id(const Contribution& c, const Digest& content) {
  uint8_t ints[16];
  store_be64(ints, c.round);
  store_be64(ints + 8, c.node);
  // The pieces are hashed in order, so the signature is part of the id.
  return sha256({kIdTag, view(ints, sizeof ints), as_view(content), as_view(c.signature)});
}

Digest contribution_id(const Contribution& c) {
  // Recomputes the content hash. Callers already holding it should use the two-argument overload.
  return contribution_id(c, content_hash(c.values));
}

Digest proof_id(const EquivocationProof& p) {
  uint8_t ints[16];
  store_be64(ints, p.round);
  store_be64(ints + 8, p.node);
  return sha256({kProofTag, view(ints, sizeof ints), as_view(p.hash_a), as_view(p.hash_b),
                 as_view(p.sig_a), as_view(p.sig_b)});
}

Contribution sign_contribution(const SigningKey& key, uint64_t node, uint64_t round,
                               std::vector<int64_t> values) {
  Contribution c;
  c.round = round;
  c.node = node;
  c.values = std::move(values);
  // The signature covers the content hash, not the values, so verification needs only the digest.
  const ContributionMessage m = contribution_message(round, content_hash(c.values));
  const std::string sig = key.sign(view(m.data(), m.size()));
  std::memcpy(c.signature.data(), sig.data(), c.signature.size());
  return c;
}

bool verify_signature(const PublicKey& key, uint64_t round, const Digest& content,
                      const Signature& signature) {
  const ContributionMessage m = contribution_message(round, content);
  // libsodium's verification is the strict one: it refuses small-order and
  // non-canonical keys, small-order R and a non-canonical S.
  return verify(key, view(m.data(), m.size()), as_view(signature));
}

EquivocationProof make_proof(const Contribution& c1, const Contribution& c2) {
  Digest h1 = content_hash(c1.values);
  Digest h2 = content_hash(c2.values);
  const Signature* s1 = &c1.signature;
  const Signature* s2 = &c2.signature;
  // Compares by hash first and by signature only on equal hashes. After the swap, (h1, s1) is the
  // smaller half whichever argument came first.
  if (half_less(h2, *s2, h1, *s1)) {
    std::swap(h1, h2);
    std::swap(s1, s2);
  }
  return EquivocationProof{c1.round, c1.node, h1, h2, *s1, *s2};
}

bool verify_proof(const EquivocationProof& p, const KeyDirectory& directory) {
  // Identical content is not evidence of two different lists.
  if (p.hash_a == p.hash_b) return false;
  const auto key = directory.find(p.node);
  if (key == directory.end()) return false;
  // Both halves must verify under the same directory key, which is what binds the node number.
  return verify_signature(key->second, p.round, p.hash_a, p.sig_a) &&
         verify_signature(key->second, p.round, p.hash_b, p.sig_b);
}

void encode_contribution(std::string& out, const Contribution& c) {
  write_varint(out, c.round);
  write_varint(out, c.node);
  // The count precedes the values, so the decoder knows how many zigzag varints to read.
  write_varint(out, c.values.size());
  for (int64_t v : c.values) write_zigzag(out, v);
  write_raw(out, as_view(c.signature));
}

CodecResult<Contribution> decode_contribution(Reader& in) {
  Contribution c;
  auto round = in.read_varint();
  if (!round) return std::unexpected(round.error());
  auto node = in.read_varint();
  if (!node) return std::unexpected(node.error());
  auto count = in.read_varint();
  if (!count) return std::unexpected(count.error());
  // Fields are stored only once all three varints have been read. On any error the partial record
  // is discarded.
  c.round = *round;
  c.node = *node;
  // Each value takes at least one byte, so a forged count cannot reserve more
  // than the input could hold.
  c.values.reserve(in.reserve_hint(*count, 1));
  // A count larger than the data present fails on the first missing value with UnexpectedEnd.
  for (uint64_t i = 0; i < *count; ++i) {
    auto v = in.read_zigzag();
    if (!v) return std::unexpected(v.error());
    c.values.push_back(*v);
  }
  // The signature has no length prefix: exactly 64 bytes must follow the values.
  auto sig = read_array<64>(in);
  if (!sig) return std::unexpected(sig.error());
  c.signature = *sig;
  return c;
}

void encode_proof(std::string& out, const EquivocationProof& p) {
  write_varint(out, p.round);
  write_varint(out, p.node);
  write_raw(out, as_view(p.hash_a));
  write_raw(out, as_view(p.hash_b));
  write_raw(out, as_view(p.sig_a));
  write_raw(out, as_view(p.sig_b));
}

CodecResult<EquivocationProof> decode_proof(Reader& in) {
  EquivocationProof p;
  auto round = in.read_varint();
  if (!round) return std::unexpected(round.error());
  auto node = in.read_varint();
  if (!node) return std::unexpected(node.error());
  p.round = *round;
  p.node = *node;
  // Decoding reads only the fixed-size fields. Equal hashes and failing signatures are caught by
  // verify_proof, not here.
  auto ha = read_array<32>(in);
  if (!ha) return std::unexpected(ha.error());
  auto hb = read_array<32>(in);
  if (!hb) return std::unexpected(hb.error());
  auto sa = read_array<64>(in);
  if (!sa) return std::unexpected(sa.error());
  auto sb = read_array<64>(in);
  if (!sb) return std::unexpected(sb.error());
  p.hash_a = *ha;
  p.hash_b = *hb;
  p.sig_a = *sa;
  p.sig_b = *sb;
  return p;
}

}  // namespace tavrin
