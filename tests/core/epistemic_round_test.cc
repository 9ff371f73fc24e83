// The checked resolve over a real shield state: the round view agrees with
// the plain aggregate, and the whole call runs through the shared state.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "core/epistemic/announce.h"
#include "core/epistemic/calls.h"
#include "core/fixed.h"
#include "core/krum.h"
#include "shield_support.h"

namespace tavrin::epistemic {
namespace {

using testing_support::directory_of;
using testing_support::make_signers;
using testing_support::place;
using testing_support::Signer;

// Sixty random rounds compare round_view with aggregate_round, with the eligible-contribution
// count and with a direct count of stored round-3 entries. Each round runs under several f values,
// including some too large for a small n.
TEST(RoundView, MatchesThePlainAggregate) {
  std::mt19937_64 rng(11);
  const auto signers = make_signers(12);
  for (int trial = 0; trial < 60; ++trial) {
    AcfaState acfa;
    // n ranges over 1..12 and d over 0..4, so empty vectors and lone contributors are covered.
    const size_t n = 1 + rng() % 12;
    const size_t d = rng() % 5;
    for (size_t i = 0; i < n; ++i) {
      // About one vector in seven is one element longer, so a round can mix lengths. The
      // comparison must hold whatever the aggregate does with them.
      std::vector<int64_t> v(d + (rng() % 7 == 0 ? 1 : 0));  // now and then another length
      for (auto& x : v) {
        // About one value in nine is a full 64-bit draw, pushing sums toward overflow. The rest
        // lie in [-100000, 99999].
        x = rng() % 9 == 0 ? static_cast<int64_t>(rng()) : static_cast<int64_t>(rng() % 200000) - 100000;
      }
      place(acfa, signers[i].sign(3, v));
      // This second, different vector from the same signer is counted in stored but can make
      // eligible and stored sizes differ.
      if (rng() % 10 == 0) place(acfa, signers[i].sign(3, {1, 2}));  // an equivocator
    }
    // Stored counts only round 3, so this entry must not appear in stored or in claims.
    place(acfa, signers[0].sign(4, {5}));  // another round stays out
    const KeyDirectory dir = directory_of(signers);
    for (uint64_t f : {0, 1, 2, 5}) {
      const RoundAggregate want = aggregate_round(acfa, 3, dir, f);
      const RoundView got = round_view(acfa, dir, 3, f);
      EXPECT_EQ(got.aggregate, want.mean);
      EXPECT_EQ(got.root, want.root);
      EXPECT_EQ(got.eligible.size(), eligible_contributions(acfa, 3, dir).size());
      size_t stored = 0;
      // This count runs directly over the map, independent of the code under test. The bool adds
      // as 0 or 1.
      for (const auto& [id, c] : acfa.contributions) stored += c.round == 3;
      EXPECT_EQ(got.stored, stored);
      // claims() gives one claim per stored contribution, not per eligible one.
      EXPECT_EQ(got.claims().size(), stored);
    }
  }
}

// Holds nine signers and a shared state whose directory lists all of them. submit uses at most
// seven per round here, which leaves signer 8 free to equivocate.
struct Swarm {
  std::vector<Signer> signers = make_signers(9);
  SharedState shared{BlackboardState{}};

  Swarm() {
    // The directory is set once under the lock, and every later call through shared sees it.
    auto st = shared.lock();
    (*st)->key_directory = directory_of(signers);
  }
  // Signs a one-element quantised vector per scalar with signers first, first+1 and so on. first
  // plus the count must stay within nine.
  void submit(uint64_t round, const std::vector<double>& scalars, size_t first = 0) {
    auto st = shared.lock();
    for (size_t i = 0; i < scalars.size(); ++i) {
      place((*st)->acfa, signers[first + i].sign(round, {quantise(scalars[i])}));
    }
  }
};

TEST(ResolveChecked, ThroughTheSharedState) {
  Swarm s;
  s.submit(1, {1.00, 1.01, 0.99, 1.02, 0.98, 1.00, 1.01});
  s.submit(2, {1.50, 1.51, 1.49, 1.52, 1.48, 1.50, 1.51});
  ResolveCheckedArgs a;
  a.name = "temperature";

  a.round = 9;  // nothing there
  auto none = resolve_checked(s.shared, a);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->aggregate);
  // With no contributions there is no aggregate, and the root is none_root of the requested round.
  EXPECT_EQ(none->root, none_root(9));

  a.round = 1;
  auto first = resolve_checked(s.shared, a);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->aggregate);
  EXPECT_TRUE(first->authoritative);
  EXPECT_FALSE(first->drift_json);
  {
    auto st = s.shared.lock();
    // Equality with f = 1 pins the fault bound the default arguments resolve with.
    const RoundAggregate plain = aggregate_round((*st)->acfa, 1, (*st)->key_directory, 1);
    EXPECT_EQ(first->aggregate, plain.mean);
    EXPECT_EQ(first->root, plain.root);
    // One authoritative resolve stamps the checkpoint exactly once.
    EXPECT_EQ((*st)->epistemic.checkpoint_stamps, 1u);
  }

  a.round = 2;
  auto drifted = resolve_checked(s.shared, a);
  ASSERT_TRUE(drifted && drifted->drift_json);
  EXPECT_FALSE(drifted->authoritative);
  const auto report = nlohmann::json::parse(*drifted->drift_json);
  EXPECT_EQ(report["escalation"]["reason"], "DistributionalDrift");
  // One competing claim per stored contribution of the round, with its
  // content hash and signer.
  const auto& claims = report["escalation"]["competing"];
  ASSERT_EQ(claims.size(), 7u);
  std::set<uint64_t> nodes;
  for (const auto& c : claims) {
    nodes.insert(c["node_id"].get<uint64_t>());
    // Claims built from round contributions carry a zero timestamp and no source.
    EXPECT_EQ(c["asserted_at"], 0);
    EXPECT_TRUE(c["source"].is_null());
  }
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(nodes.contains(s.signers[i].node));
  const auto pending = pending_escalations(s.shared);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  // The same escalation is queued as pending JSON under the id of the drift report.
  EXPECT_EQ(nlohmann::json::parse((*pending)[0])["id"], report["escalation"]["id"]);
  const uint64_t id = report["escalation"]["id"].get<uint64_t>();
  // The outer optional is present because the state is healthy. Its bool tells whether the id was
  // known, so grounding twice or an unknown id gives false.
  EXPECT_TRUE(*ground_escalation(s.shared, id, true, 4));
  EXPECT_TRUE(pending_escalations(s.shared)->empty());
  EXPECT_FALSE(*ground_escalation(s.shared, id + 1, true, 4));
}

// Signer 8, unused by submit, equivocates through submit_contribution, and the resolve must name
// it as convicted.
TEST(ResolveChecked, ConvictedSignersAreAlerted) {
  Swarm s;
  s.submit(1, {1.00, 1.01, 0.99, 1.02, 0.98, 1.00, 1.01});
  {
    auto st = s.shared.lock();
    // Signer 8 signs two different vectors for round 1: the proof convicts it.
    submit_contribution((*st)->acfa, s.signers[8].sign(1, {quantise(1.0)}), (*st)->key_directory);
    submit_contribution((*st)->acfa, s.signers[8].sign(1, {quantise(2.0)}), (*st)->key_directory);
  }
  ResolveCheckedArgs a;
  a.name = "p";
  a.is_primitive = true;
  // With is_primitive set, the report is a bare escalation with reason PrimitiveGrounding. The
  // drift report instead nests under "escalation".
  auto r = resolve_checked(s.shared, a);
  ASSERT_TRUE(r && r->drift_json);
  EXPECT_EQ(r->convicted, std::vector<uint64_t>{s.signers[8].node});
  const auto e = nlohmann::json::parse(*r->drift_json);
  EXPECT_EQ(e["reason"], "PrimitiveGrounding");
  // Seven honest entries plus the two conflicting ones.
  EXPECT_EQ(e["competing"].size(), 9u);  // the convicted node's two contributions included
  ASSERT_EQ(e["convicted_alerts"].size(), 1u);
  EXPECT_EQ(e["convicted_alerts"][0]["node_id"].get<uint64_t>(), s.signers[8].node);
  EXPECT_FALSE(r->authoritative);
}

// Resolves premise at round 1 as exactly 2.0, then derived at round 2 with weight 2.0 on premise.
// The contributed value near 5.0 gives way to 2 * 2.0 = 4.0.
TEST(ResolveChecked, DerivationWeightsAreQuantised) {
  Swarm s;
  s.submit(1, {2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0});
  s.submit(2, {5.0, 5.0, 5.01, 4.99, 5.0, 5.0, 5.0});
  ResolveCheckedArgs a;
  a.name = "premise";
  ASSERT_TRUE(resolve_checked(s.shared, a));
  a.name = "derived";
  a.round = 2;
  a.derivation = std::vector<std::pair<uint64_t, double>>{{key_id("premise"), 2.0}};
  auto r = resolve_checked(s.shared, a);
  ASSERT_TRUE(r && r->aggregate);
  EXPECT_EQ(*r->aggregate, std::vector<int64_t>{quantise(4.0)});  // repaired to 2 * 2.0
  // The root still commits to the contributed round-2 aggregate, so it differs from the root of
  // the value returned.
  EXPECT_NE(r->root, aggregate_root(*r->aggregate));            // root of the unrepaired one
  // NaN weights and tolerance quantise to 0: the fact is repaired to 0.
  a.derivation = std::vector<std::pair<uint64_t, double>>{{key_id("premise"), std::nan("")}};
  a.deriv_tol = std::nan("");
  r = resolve_checked(s.shared, a);
  ASSERT_TRUE(r && r->aggregate);
  EXPECT_EQ(*r->aggregate, std::vector<int64_t>{0});
}

// Round 2 has only five contributors, from signer 2 on. This raises BoundNotEstablished rather
// than drift, and its announcement and grounding are each drained once.
TEST(ResolveChecked, EscalationAnnouncedOnceThenGrounded) {
  Swarm s;
  s.submit(1, {1.00, 1.01, 0.99, 1.02, 0.98, 1.00, 1.01});
  s.submit(2, {1.00, 1.01, 0.99, 1.02, 0.98}, 2);  // n = 5 = 3f + 2
  ResolveCheckedArgs a;
  a.name = "x";
  ASSERT_TRUE(resolve_checked(s.shared, a));
  a.round = 2;
  auto r = resolve_checked(s.shared, a);
  ASSERT_TRUE(r && r->drift_json);
  const uint64_t id = nlohmann::json::parse(*r->drift_json)["escalation"]["id"].get<uint64_t>();

  auto st = s.shared.lock();
  // The lock is held for the rest of the test, and the functions below work on the locked
  // EpistemicState directly.
  EpistemicState& ep = (**st).epistemic;
  const std::vector<Announcement> told = take_unannounced(ep);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].id, id);
  EXPECT_EQ(told[0].reason, EscalationReason::BoundNotEstablished);
  EXPECT_TRUE(take_unannounced(ep).empty());  // announced once
  EXPECT_TRUE(take_grounded(ep).empty());     // nothing grounded yet

  // This overload returns a plain bool, while the SharedState overload wraps it in an optional.
  EXPECT_FALSE(ground_escalation(ep, id + 1, true, 0));
  EXPECT_TRUE(take_grounded(ep).empty());
  EXPECT_TRUE(ground_escalation(ep, id, true, 0));
  // Grounded ids drain like announcements: reported once, then gone.
  EXPECT_EQ(take_grounded(ep), std::vector<uint64_t>{id});
  EXPECT_TRUE(take_grounded(ep).empty());
  EXPECT_TRUE(ep.escalations.open().empty());
}

// A guard destroyed while an exception unwinds leaves the shared state poisoned. From then on
// every accessor returns an empty result.
TEST(ResolveChecked, PoisonedLockIsAFault) {
  Swarm s;
  try {
    auto st = s.shared.lock();
    throw 1;
  } catch (int) {
  }
  ResolveCheckedArgs a;
  a.name = "x";
  EXPECT_FALSE(resolve_checked(s.shared, a));
  EXPECT_FALSE(pending_escalations(s.shared));
  EXPECT_FALSE(checkpoint(s.shared));
  EXPECT_FALSE(checkpoint_stamps(s.shared));
}

}  // namespace
}  // namespace tavrin::epistemic
