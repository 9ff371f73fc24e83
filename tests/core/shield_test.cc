/*
 * Exercises the shield entry points, both over a node's shared state and over bare ACFA state.
 * submit_tensor scales doubles by 65536 to integers, signs them for a round with the node's key
 * and stores them; a second, different vector in the same round convicts the node. resolve and
 * resolve_state aggregate a round for a given f, while shortfall_state and describe explain a
 * missing aggregate. Once the shared state's lock is poisoned, every entry point returns no value.
 */
#include "core/shield.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/fixed.h"
#include "core/krum.h"
#include "core/merkle.h"
#include "tests/core/shield_support.h"

namespace tavrin {
namespace {

using testing_support::Signer;

// The identity key comes from the same seed as signer, so contributions made by submit_tensor
// equal those built with signer.sign, and the shared directory knows that key from the start.
struct Node {
  Signer signer;
  Identity identity;
  SharedState state;

  explicit Node(uint8_t tag) : signer(tag), state(BlackboardState{}) {
    identity.key = std::make_shared<const SigningKey>(SigningKey::from_seed(Signer::seed(tag)));
    identity.public_key = identity.key->public_key();
    identity.node_num = node_num_of(identity.public_key);
    signer.enrol((*state.lock())->key_directory);
  }
};

TEST(Shield, SubmitReturnsTheContentHashAndConvictsOnASecondVector) {
  Node n(1);
  const std::vector<double> one = {1.0, -0.5, 0.0};
  auto h = submit_tensor(n.state, n.identity, one, 3);
  ASSERT_TRUE(h.has_value());
  // The content hash covers the scaled integers joined by '|': 1.0 gives 65536 and -0.5 gives
  // -32768.
  EXPECT_EQ(*h, sha256("65536|-32768|0"));
  EXPECT_EQ(*root_acfa(n.state),
            merkle_root({contribution_id(n.signer.sign(3, {65536, -32768, 0}))}));
  EXPECT_TRUE(convicted(n.state)->empty());

  const std::vector<double> two = {2.0};
  // A different vector in the same round is still stored and hashed, but it convicts the node.
  ASSERT_TRUE(submit_tensor(n.state, n.identity, two, 3).has_value());
  EXPECT_EQ(*convicted(n.state), std::vector<uint64_t>{n.identity.node_num});
  // With its only contributor convicted, round 3 gives no aggregate and the empty-round root.
  const auto res = resolve(n.state, 3, 0);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->aggregate.has_value());
  EXPECT_EQ(res->root, none_root(3));
  EXPECT_EQ(res->convicted, std::vector<uint64_t>{n.identity.node_num});
}

TEST(Shield, ResolutionConvertsBackToDoubles) {
  const auto signers = testing_support::make_signers(3);
  AcfaState acfa;
  // Three equal vectors; dividing by 65536 maps 98304 to 1.5, -1 to -2^-16 and INT64_MIN = -2^63
  // to -2^47.
  for (const Signer& s : signers) testing_support::place(acfa, s.sign(1, {98304, -1, INT64_MIN}));
  const Resolution r = resolve_state(acfa, testing_support::directory_of(signers), 1, 0);
  ASSERT_TRUE(r.aggregate.has_value());
  EXPECT_EQ(*r.aggregate, (std::vector<double>{1.5, -std::ldexp(1.0, -16), -std::ldexp(1.0, 47)}));

  std::string wire;
  encode_acfa_state(wire, acfa);
  std::vector<PublicKey> keys;
  for (const Signer& s : signers) keys.push_back(s.key.public_key());
  // The encoded state, checked against a key list, resolves to the same aggregate and root; one
  // trailing byte gives no value.
  const auto w = resolve_wire(wire, keys, 1, 0);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->aggregate, r.aggregate);
  EXPECT_EQ(w->root, r.root);
  EXPECT_FALSE(resolve_wire(wire + "x", keys, 1, 0).has_value());
}

// Why a resolve gave no aggregate: exactly one reason whenever it gave none,
// and none whenever it gave one (resolve_state is the oracle).
TEST(Shield, ShortfallNamesTheReasonExactlyWhenThereIsNoAggregate) {
  const auto signers = testing_support::make_signers(5);
  const KeyDirectory all = testing_support::directory_of(signers);
  // stored counts every contribution kept for the round, eligible those left after convictions and
  // unknown keys; in "one of four convicted" the equivocator's two vectors make 3 + 2 = 5 stored
  // and 3 eligible.
  struct Case {
    const char* what;
    size_t honest;       // signers 0.. submit one vector each in round 1
    size_t equivocators; // the next ones submit two different vectors
    uint64_t round;
    uint64_t f;
    bool drop_first_key;  // signer 0's key unknown to the directory
    Shortfall want;
    size_t stored, eligible;
  };
  const Case cases[] = {
      {"empty state", 0, 0, 1, 1, false, Shortfall::kRoundUnseen, 0, 0},
      {"another round", 3, 0, 2, 0, false, Shortfall::kRoundUnseen, 0, 0},
      {"three, f=0", 3, 0, 1, 0, false, Shortfall::kNone, 3, 3},
      {"three, f=1", 3, 0, 1, 1, false, Shortfall::kTooFew, 3, 3},
      {"huge f", 5, 0, 1, UINT64_MAX, false, Shortfall::kTooFew, 5, 5},
      {"all equivocate", 0, 2, 1, 0, false, Shortfall::kAllConvicted, 4, 0},
      {"one of four convicted, f=1", 3, 1, 1, 1, false, Shortfall::kTooFew, 5, 3},
      {"one of four convicted, f=0", 3, 1, 1, 0, false, Shortfall::kNone, 5, 3},
      {"a key unknown", 3, 0, 1, 0, true, Shortfall::kTooFew, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyDirectory directory = all;
    if (c.drop_first_key) directory.erase(signers[0].node);
    AcfaState acfa;
    size_t i = 0;
    // Stored under the full directory, resolved with the case's: eligibility
    // checks the key itself rather than trusting the check made on storing.
    for (; i < c.honest; ++i) submit_contribution(acfa, signers[i].sign(1, {65536, 2 * 65536}), all);
    for (size_t e = 0; e < c.equivocators; ++e, ++i) {
      submit_contribution(acfa, signers[i].sign(1, {1}), all);
      submit_contribution(acfa, signers[i].sign(1, {2}), all);
    }
    const ShortfallReport got = shortfall_state(acfa, directory, c.round, c.f);
    EXPECT_EQ(got.kind, c.want);
    EXPECT_EQ(got.stored, c.stored);
    EXPECT_EQ(got.eligible, c.eligible);
    const Resolution r = resolve_state(acfa, directory, c.round, c.f);
    // The report says kNone exactly when resolve_state yields an aggregate.
    EXPECT_EQ(got.kind == Shortfall::kNone, r.aggregate.has_value());
    const std::string text = describe(got, c.round, c.f);
    EXPECT_TRUE(text.starts_with("no aggregate for round " + std::to_string(c.round) + ": ")) << text;
  }
  const ShortfallReport few{Shortfall::kTooFew, 5, 2};
  // With f=1 the threshold is f + 3 = 4, so 2 eligible are too few; at f = UINT64_MAX, f + 3
  // passes 2^64 and the text says so.
  EXPECT_NE(describe(few, 1, 1).find("2 of its 5 contributions are eligible"), std::string::npos);
  EXPECT_NE(describe(few, 1, 1).find("f=1 needs at least f + 3 = 4"), std::string::npos);
  EXPECT_NE(describe(few, 1, UINT64_MAX).find("more than 2^64"), std::string::npos);
}

TEST(Shield, PoisonedStateIsAFault) {
  Node n(1);
  try {
    // Leaving the guard's scope by an exception poisons the state, and each call below must then
    // return no value.
    auto g = n.state.lock();
    throw 1;
  } catch (int) {
  }
  const std::vector<double> v = {1.0};
  EXPECT_FALSE(submit_tensor(n.state, n.identity, v, 1).has_value());
  EXPECT_FALSE(resolve(n.state, 1, 1).has_value());
  EXPECT_FALSE(root_acfa(n.state).has_value());
  EXPECT_FALSE(convicted(n.state).has_value());
}

}  // namespace
}  // namespace tavrin
