#include "core/directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/core/shield_support.h"

namespace tavrin {
namespace {

using testing_support::make_signers;
using testing_support::place;
using testing_support::Signer;

// A key made from a number: more distinct keys than Signer's one-byte tags.
struct Minted {
  uint64_t node;
  PublicKey key;
};

Minted mint(uint64_t n) {
  Seed s{};
  std::memcpy(s.data(), &n, sizeof n);
  s[31] = 0xa5;
  const SigningKey k = SigningKey::from_seed(s);
  return {node_num_of(k.public_key()), k.public_key()};
}

const std::set<uint64_t> kNone;

// A directory filled to the bound with entries the test places directly
// (as if known from the start), the own node among them.
KeyDirectory full_directory(uint64_t own) {
  KeyDirectory d;
  d.emplace(own, PublicKey{});
  for (uint64_t n = 1; d.size() < kMaxKeys; ++n) d.emplace(n, PublicKey{});
  return d;
}

TEST(Directory, RefusesForgedEntriesAndKeepsKnownKeys) {
  AcfaState s;
  KeyDirectory d;
  const Minted a = mint(1), b = mint(2);
  EXPECT_FALSE(learn_key(d, s, 0, a.node, b.key, kNone));  // b's key under a's number
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(learn_key(d, s, 0, a.node, a.key, kNone));
  EXPECT_FALSE(learn_key(d, s, 0, a.node, a.key, kNone));
  EXPECT_EQ(d.at(a.node), a.key);
  EXPECT_EQ(s.learned.at(a.node), s.beat);
}

TEST(Directory, FramesCarryOnlyKeysSomethingHereDependsOn) {
  AcfaState s;
  KeyDirectory d;
  const Signer own(1), contributor(2), convicted(3), idle(4);
  own.enrol(d);  // known from the start
  for (const Signer* x : {&contributor, &convicted, &idle}) {
    ASSERT_TRUE(learn_key(d, s, own.node, x->node, x->key.public_key(), kNone));
  }
  deliver_contribution(s, contributor.sign(1, {1}), d);
  s.proofs.emplace(Digest{}, EquivocationProof{1, convicted.node, {}, {}, {}, {}});
  KeyDirectory want;
  for (const Signer* x : {&own, &contributor, &convicted}) x->enrol(want);
  EXPECT_EQ(shared_directory(d, s), want);
}

TEST(Directory, KeysNobodyAwaitsEnterAtABoundedRatePerBeat) {
  AcfaState s;
  KeyDirectory d;
  next_beat(s);
  uint64_t n = 0;
  size_t taken = 0;
  for (; n < 3 * kKeysPerBeat; ++n) {
    const Minted m = mint(n);
    taken += learn_key(d, s, 0, m.node, m.key, kNone);
  }
  EXPECT_EQ(taken, kKeysPerBeat);
  EXPECT_EQ(d.size(), kKeysPerBeat);
  // A key something here waits for still enters in the same beat.
  const Signer late(7);
  deliver_contribution(s, late.sign(1, {1}), d);
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_TRUE(learn_key(d, s, 0, late.node, late.key.public_key(), awaited_signers(s, {})));
  next_beat(s);
  const Minted next = mint(n);
  EXPECT_TRUE(learn_key(d, s, 0, next.node, next.key, kNone));
}

TEST(Directory, AFullDirectoryTakesOnlyAwaitedKeysInPlaceOfKeysWithoutStanding) {
  const uint64_t own = 0;
  AcfaState s;
  KeyDirectory d = full_directory(own);
  // Signers with accepted or held contributions keep their places; so do
  // keys known from the start while a newer key without standing exists.
  for (uint64_t n = 1; n < 100; ++n) place(s, Contribution{5, n, {1}, {}});
  s.pending.emplace(Digest{1}, Contribution{6, 100, {1}, {}});
  const Minted newest = mint(1), flood = mint(2);
  d.erase(kMaxKeys - 1);
  next_beat(s);
  ASSERT_TRUE(learn_key(d, s, own, newest.node, newest.key, kNone));
  ASSERT_EQ(d.size(), kMaxKeys);
  EXPECT_FALSE(learn_key(d, s, own, flood.node, flood.key, kNone));

  const Signer waiting(9);
  deliver_contribution(s, waiting.sign(5, {2}), d);
  EXPECT_TRUE(learn_key(d, s, own, waiting.node, waiting.key.public_key(),
                        awaited_signers(s, {})));
  EXPECT_EQ(d.size(), kMaxKeys);
  EXPECT_FALSE(d.contains(newest.node));
  for (uint64_t n = 0; n <= 100; ++n) EXPECT_TRUE(d.contains(n)) << n;
}

TEST(Directory, AWaitingKeyDisplacesAKeyWhoseOnlyStandingIsAProof) {
  const uint64_t own = 0;
  AcfaState s;
  KeyDirectory d = full_directory(own);
  const uint64_t convicted = 17;
  for (const auto& [node, key] : d) {
    if (node != own && node != convicted) place(s, Contribution{5, node, {1}, {}});
  }
  s.proofs.emplace(Digest{2}, EquivocationProof{5, convicted, {}, {}, {}, {}});
  const Signer waiting(9);
  EXPECT_FALSE(learn_key(d, s, own, waiting.node, waiting.key.public_key(), kNone));
  EquivocationProof against;
  against.node = waiting.node;
  AcfaState arriving;
  arriving.proofs.emplace(Digest{3}, against);
  EXPECT_TRUE(learn_key(d, s, own, waiting.node, waiting.key.public_key(),
                        awaited_signers(s, arriving)));
  EXPECT_FALSE(d.contains(convicted));
  EXPECT_TRUE(s.proofs.empty());
  // Now every key holds contributions: a waiting key finds no place.
  place(s, Contribution{5, waiting.node, {1}, {}});
  const Signer other(10);
  deliver_contribution(s, other.sign(5, {2}), d);
  EXPECT_FALSE(learn_key(d, s, own, other.node, other.key.public_key(), awaited_signers(s, {})));
  EXPECT_TRUE(d.contains(own));
  EXPECT_EQ(d.size(), kMaxKeys);
}

}  // namespace
}  // namespace tavrin
