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
  EXPECT_EQ(*h, sha256("65536|-32768|0"));
  EXPECT_EQ(*root_acfa(n.state),
            merkle_root({contribution_id(n.signer.sign(3, {65536, -32768, 0}))}));
  EXPECT_TRUE(convicted(n.state)->empty());

  const std::vector<double> two = {2.0};
  ASSERT_TRUE(submit_tensor(n.state, n.identity, two, 3).has_value());
  EXPECT_EQ(*convicted(n.state), std::vector<uint64_t>{n.identity.node_num});
  const auto res = resolve(n.state, 3, 0);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->aggregate.has_value());
  EXPECT_EQ(res->root, none_root(3));
  EXPECT_EQ(res->convicted, std::vector<uint64_t>{n.identity.node_num});
}

TEST(Shield, ResolutionConvertsBackToDoubles) {
  const auto signers = testing_support::make_signers(3);
  AcfaState acfa;
  for (const Signer& s : signers) testing_support::place(acfa, s.sign(1, {98304, -1, INT64_MIN}));
  const Resolution r = resolve_state(acfa, testing_support::directory_of(signers), 1, 0);
  ASSERT_TRUE(r.aggregate.has_value());
  EXPECT_EQ(*r.aggregate, (std::vector<double>{1.5, -std::ldexp(1.0, -16), -std::ldexp(1.0, 47)}));

  std::string wire;
  encode_acfa_state(wire, acfa);
  std::vector<PublicKey> keys;
  for (const Signer& s : signers) keys.push_back(s.key.public_key());
  const auto w = resolve_wire(wire, keys, 1, 0);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->aggregate, r.aggregate);
  EXPECT_EQ(w->root, r.root);
  EXPECT_FALSE(resolve_wire(wire + "x", keys, 1, 0).has_value());
}

TEST(Shield, PoisonedStateIsAFault) {
  Node n(1);
  try {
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
