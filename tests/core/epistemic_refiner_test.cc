// The checked resolve over hand-built rounds: formation and its spread gate,
// detection and its channels, authority, escalations, derivation, learning
// and checkpoints.
#include "core/epistemic/refiner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

namespace tavrin::epistemic {
namespace {

using nlohmann::json;

// Converts to Q16.16 by rounding to the nearest unit: fx(0.5) = 32768 and fx(2.0) = 131072.
int64_t fx(double v) { return static_cast<int64_t>(std::llround(v * 65536.0)); }

// A round whose eligible contributions are `replicas` (value units) and whose
// selection keeps the first n - f - 2 of them; the aggregate is their floor
// mean, as the shield computes it.
RoundView round_of(const std::vector<std::vector<double>>& replicas, uint64_t f) {
  // The replicas are converted once into a shared buffer, then wrapped as eligible views and
  // claims, and the floor mean of the first k replicas becomes the aggregate.
  RoundView v;
  std::vector<CompetingClaim> claims;
  // The view only points at value lists; this one's live as long as the view
  // does, in its claims closure.
  auto values = std::make_shared<std::vector<std::vector<int64_t>>>();
  for (size_t i = 0; i < replicas.size(); ++i) {
    std::vector<int64_t>& q = values->emplace_back();
    for (double x : replicas[i]) q.push_back(fx(x));
  }
  for (size_t i = 0; i < replicas.size(); ++i) {
    const std::vector<int64_t>& q = (*values)[i];
    v.eligible.emplace_back(q);
    CompetingClaim c;
    c.payload_hash.fill(static_cast<uint8_t>(i));
    // Byte 0 of the hash is the replica index and byte 1 the low byte of its first value, so
    // claims differ from one another.
    c.payload_hash[1] = static_cast<uint8_t>(q.empty() ? 0 : q[0]);
    c.node_id = 100 + i;
    claims.push_back(c);
  }
  v.stored = claims.size();
  // The closure copies the shared pointer, which keeps the buffer that eligible points into alive
  // for as long as the view.
  v.claims = [claims, values] { return claims; };
  // k = n - f - 2; kCalm with f = 1 gives 7 - 1 - 2 = 4. When k < 1 the view keeps no selection,
  // no aggregate and no root.
  const int64_t k = static_cast<int64_t>(replicas.size()) - static_cast<int64_t>(f) - 2;
  if (k < 1) return v;
  for (int64_t i = 0; i < k; ++i) v.selected.push_back(static_cast<size_t>(i));
  // The dimension is read from the first replica, so every replica must have that length.
  const size_t d = replicas[0].size();
  std::vector<int64_t> agg(d);
  for (size_t c = 0; c < d; ++c) {
    __int128 s = 0;
    for (size_t i : v.selected) s += v.eligible[i][c];
    // __int128 division truncates toward zero, so a negative sum with a remainder steps down by
    // one: s = -3, k = 2 gives -1, then -2.
    __int128 m = s / k;
    if ((s % k != 0) && (s < 0)) --m;
    agg[c] = static_cast<int64_t>(m);
  }
  v.aggregate = agg;
  // The root is a fixed fill only for rounds that reach an aggregate, so tests can check that it
  // passes through refine unchanged.
  v.root.fill(0x5a);
  return v;
}

std::vector<std::vector<double>> scalars(std::initializer_list<double> xs) {
  std::vector<std::vector<double>> out;
  for (double x : xs) out.push_back({x});
  return out;
}

// The calm means sit near 1.0; with f = 1 the seven contributions give k = 4.
const auto kCalm = scalars({1.00, 1.01, 0.99, 1.02, 0.98, 1.00, 1.01});     // n = 7
const auto kShifted = scalars({1.50, 1.51, 1.49, 1.52, 1.48, 1.50, 1.51});  // +0.5
// With f = 1, five contributions give k = 2 and meet 3f + 2 exactly, which detection reports as
// bounded but not established.
const auto kFew = scalars({1.00, 1.01, 0.99, 1.02, 0.98});                  // n = 5 = 3f + 2

CheckArgs args_for(const char* name, uint64_t f = 1) {
  CheckArgs a;
  a.key = key_id(name);
  a.f = f;
  return a;
}

// A missing report records a test failure and returns a null value rather than parsing.
json drift_of(const CheckedResolve& r) {
  EXPECT_TRUE(r.drift_json);
  return r.drift_json ? json::parse(*r.drift_json) : json();
}

TEST(Refiner, KeyIdIsSha256Prefix) {
  // sha256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(key_id("abc"), 0xba7816bf8f01cfeaULL);
}

TEST(Refiner, NoAggregateChangesNothing) {
  EpistemicState st;
  RoundView v;
  v.root.fill(1);
  v.convicted = {3, 9};
  // With no aggregate, refine passes the root and the convicted list through and writes no facts.
  const auto r = refine(st, v, args_for("x"));
  EXPECT_FALSE(r.aggregate);
  EXPECT_EQ(r.root, v.root);
  EXPECT_EQ(r.convicted, v.convicted);
  EXPECT_FALSE(r.drift_json);
  EXPECT_FALSE(r.authoritative);
  EXPECT_TRUE(st.maps.facts.empty());
}

// Formation, one row per scenario.
TEST(Refiner, FormationTable) {
  struct Case {
    const char* what;
    std::vector<std::vector<double>> replicas;
    uint64_t f;
    bool primitive;
    bool formed, authoritative, escalation_json, v_sample;
  } cases[] = {
      {"scalar, spread, V sample", kCalm, 1, false, true, true, false, true},
      {"scalar, f + 3 contributions: no V sample yet", scalars({1.0, 1.1, 0.9, 1.05}), 1, false,
       true, true, false, false},
      {"equal means fail the gate", scalars({2, 2, 2, 2, 2, 2, 2}), 1, false, false, false, false,
       false},
      {"vector: formed, never authoritative",
       {{1, 2}, {1.1, 2}, {0.9, 2.1}, {1, 1.9}, {1.05, 2}, {1, 2.05}, {0.95, 2}}, 1, false, true,
       false, false, true},
      {"primitive: formed, escalated, not authoritative", kCalm, 1, true, true, false, true, true},
      {"one contributor, f = 0: no selection, no aggregate", scalars({1.0}), 0, false, false,
       false, false, false},
      {"d = 0: all means 0, gate fails", {{}, {}, {}, {}, {}}, 1, false, false, false, false,
       false},
  };
  // A formed key gains both a baseline and a reference. Only scalar, non-primitive formation is
  // authoritative, and a checkpoint is stamped exactly when the round is authoritative.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EpistemicState st;
    CheckArgs a = args_for("k", c.f);
    a.is_primitive = c.primitive;
    const auto r = refine(st, round_of(c.replicas, c.f), a);
    EXPECT_EQ(st.maps.baselines.contains(a.key), c.formed);
    EXPECT_EQ(st.maps.references.contains(a.key), c.formed);
    EXPECT_EQ(r.authoritative, c.authoritative);
    EXPECT_EQ(st.checkpoint_stamps, c.authoritative ? 1u : 0u);
    EXPECT_EQ(r.drift_json.has_value(), c.escalation_json);
    if (r.drift_json) {
      const json e = json::parse(*r.drift_json);
      EXPECT_EQ(e["reason"], "PrimitiveGrounding");
      EXPECT_EQ(e["competing"].size(), c.replicas.size());
      // Formation on a primitive key returns the direct form, which begins with its id.
      EXPECT_EQ(r.drift_json->substr(0, 6), "{\"id\":");  // the direct form
    }
    EXPECT_TRUE(st.escalations.all().empty());  // formation never stores
    EXPECT_EQ(st.maps.variance_baselines.contains(a.key), c.v_sample);
    if (c.formed) {
      // Baseline variance is the replicas' spread over k, not the aggregate's.
      EXPECT_GE(st.maps.baselines.at(a.key).var, 1e-8);
    }
  }
}

TEST(Refiner, FormationRepeatsUntilAVSampleExists) {
  EpistemicState st;
  const CheckArgs a = args_for("k");
  // With n = 4, k = 1, which is enough for a baseline but not for a V sample.
  const auto few = scalars({1.0, 1.1, 0.9, 1.05});  // k = 1 < 2f + 2
  refine(st, round_of(few, 1), a);
  EXPECT_TRUE(st.maps.baselines.contains(a.key));
  // Without a V sample the second round forms again rather than detecting, so it produces no
  // report and records no episode.
  const auto r = refine(st, round_of(few, 1), a);
  EXPECT_FALSE(r.drift_json);  // formation again, not detection
  EXPECT_TRUE(st.episodes.all().empty());
  refine(st, round_of(kCalm, 1), a);  // k = 4: records V
  EXPECT_EQ(st.maps.variance_baselines.at(a.key).count, 1u);
  // Once a V sample exists, the next round is detection and returns a drift report.
  const auto d = refine(st, round_of(kCalm, 1), a);
  EXPECT_TRUE(drift_of(d).contains("drift"));
}

TEST(Refiner, DetectionTable) {
  struct Case {
    const char* what;
    std::vector<std::vector<double>> then;
    bool primitive;
    bool drift, bounded_not_detected, authoritative;
    const char* escalation;  // nullptr: none
  } cases[] = {
      {"same round: clean", kCalm, false, false, false, true, nullptr},
      {"shifted round drifts", kShifted, false, true, false, false, "DistributionalDrift"},
      {"n <= 3f + 2: bound not established", kFew, false, true, true, false,
       "BoundNotEstablished"},
      {"primitive and drifting", kShifted, true, true, false, false, "PrimitiveGrounding"},
      {"primitive and clean", kCalm, true, false, false, false, "PrimitiveGrounding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EpistemicState st;
    CheckArgs a = args_for("temp");
    // Every case first forms on kCalm, which is authoritative and stamps once, then judges c.then.
    ASSERT_TRUE(refine(st, round_of(kCalm, 1), a).authoritative);  // formation
    a.is_primitive = c.primitive;
    const auto r = refine(st, round_of(c.then, 1), a);
    const json j = drift_of(r);
    EXPECT_EQ(j["drift"]["is_drift"], c.drift);
    EXPECT_EQ(j["drift"]["bounded_not_detected"], c.bounded_not_detected);
    EXPECT_EQ(r.authoritative, c.authoritative);
    // The detection round adds a second stamp only when it is authoritative.
    EXPECT_EQ(st.checkpoint_stamps, c.authoritative ? 2u : 1u);
    if (c.escalation) {
      EXPECT_EQ(j["escalation"]["reason"], c.escalation);
      ASSERT_EQ(st.escalations.all().size(), 1u);
      EXPECT_EQ(j["escalation"]["id"].get<uint64_t>(), st.escalations.all()[0].id);
    } else {
      EXPECT_TRUE(j["escalation"].is_null());
      EXPECT_TRUE(st.escalations.all().empty());
    }
    // Detection records exactly one episode whose drifted flag matches is_drift. Its strategy is
    // RequestSourceReverification when the round escalated and Quarantine otherwise.
    EXPECT_EQ(st.episodes.all().size(), 1u);
    EXPECT_EQ(st.episodes.all()[0].drifted, c.drift);
    EXPECT_EQ(st.episodes.all()[0].strategy, c.escalation ? Strategy::RequestSourceReverification
                                                          : Strategy::Quarantine);
    EXPECT_TRUE(j["l4_strategy"].is_null());
    EXPECT_TRUE(j["sigma_x"].is_null());  // formation starts no round history
  }
}

TEST(Refiner, ShiftFiresTheDeviationChannels) {
  EpistemicState st;
  const CheckArgs a = args_for("temp");
  refine(st, round_of(kCalm, 1), a);
  // The second calm round is detection and gives the shifted round below a deviation baseline to
  // compare with.
  EXPECT_TRUE(refine(st, round_of(kCalm, 1), a).authoritative);
  const json j = drift_of(refine(st, round_of(kShifted, 1), a));
  // sigma_B = sqrt(s^2 / 4) with s the spread of the 7 means; a 0.5 shift is
  // dozens of sigmas.
  EXPECT_TRUE(j["sigma_e_fired"]);
  EXPECT_FALSE(j["sigma_r_fired"]);  // one window value is not four
  EXPECT_TRUE(j["sigma_x"].is_number());
  // n = 7, f = 1: m_max = 1.5 / 4.
  EXPECT_DOUBLE_EQ(j["drift"]["m_max"].get<double>(), 0.375);
  EXPECT_DOUBLE_EQ(j["drift"]["v_ratio"].get<double>(), 1.0);  // scalar: V not used
  EXPECT_EQ(j["drift"]["renyi"].get<double>(), 0.0);            // fewer than 8 values
}

TEST(Refiner, RepeatedAggregatesDoNotGrowTheHistory) {
  EpistemicState st;
  const CheckArgs a = args_for("k");
  // Formation starts no history, the first detection round adds one aggregate, and identical
  // aggregates after it add nothing.
  refine(st, round_of(kCalm, 1), a);
  for (int i = 0; i < 3; ++i) {
    const json j = drift_of(refine(st, round_of(kCalm, 1), a));
    EXPECT_TRUE(j["sigma_x"].is_null());
    EXPECT_EQ(j["sigma_x_fired"], false);
  }
  EXPECT_EQ(st.maps.round_histories.at(a.key).size(), 1u);
  for (int i = 0; i < 6; ++i) {
    auto shifted = kCalm;
    // The first replica is always among the selected, so each small nudge yields a new aggregate.
    shifted[0][0] += 0.001 * (i + 1);  // a new aggregate every time
    refine(st, round_of(shifted, 1), a);
  }
  // Six distinct aggregates fill every window to its cap, and no further.
  EXPECT_EQ(st.maps.round_histories.at(a.key).size(), kRoundHistory);
  EXPECT_EQ(st.maps.variance_windows.at(a.key).size(), kVarianceWindow);
  EXPECT_EQ(st.maps.deviation_windows.at(a.key).size(), kVarianceWindow);
}

TEST(Refiner, VectorChannels) {
  // d = 8, n = 10, f = 1: V and the spectral channel take part.
  std::vector<std::vector<double>> base;
  for (int i = 0; i < 10; ++i) {
    std::vector<double> v;
    // Every replica follows the ramp c, plus a jitter of 0.01·((7i + 3c) mod 5), so replicas
    // differ slightly across coordinates.
    for (int c = 0; c < 8; ++c) v.push_back(c + 0.01 * ((i * 7 + c * 3) % 5));
    base.push_back(v);
  }
  EpistemicState st;
  const CheckArgs a = args_for("vec");
  // With k = 10 - 1 - 2 = 7, at least 2f + 2, formation records a V sample.
  const auto formed = refine(st, round_of(base, 1), a);
  EXPECT_FALSE(formed.authoritative);  // d > 1
  EXPECT_GT(st.maps.variance_baselines.at(a.key).mean, 0.0);
  const json same = drift_of(refine(st, round_of(base, 1), a));
  EXPECT_DOUBLE_EQ(same["drift"]["v_ratio"].get<double>(), 1.0);  // V / V_base of the same round
  EXPECT_EQ(same["drift"]["is_drift"], false);
  EXPECT_TRUE(same["drift"]["renyi"].is_number());

  // Every other replica adds a steep ramp across the coordinates: the
  // leave-2f-out mean keeps part of it and its variance over the coordinates
  // grows several times over.
  auto split = base;
  // Odd replicas 1, 3 and 5 fall among the seven selected, so the aggregate carries three of the
  // seven ramps.
  for (int i = 1; i < 10; i += 2) {
    for (int c = 0; c < 8; ++c) split[i][c] += 10.0 * c;
  }
  const json j = drift_of(refine(st, round_of(split, 1), a));
  EXPECT_GT(j["drift"]["v_ratio"].get<double>(), 4.0);
  EXPECT_EQ(j["drift"]["is_drift"], true);
}

TEST(Refiner, DerivationThroughTheResolve) {
  EpistemicState st;
  CheckArgs premise = args_for("premise");
  premise.now = 5;
  // Seven equal contributions still form here, and the fact stores 2.0 stamped with now = 5.
  refine(st, round_of(scalars({2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0}), 1), premise);
  ASSERT_EQ(st.maps.facts.at(premise.key).value, fx(2.0));
  ASSERT_EQ(st.maps.facts.at(premise.key).stamp, 5);

  struct Case {
    const char* what;
    std::vector<DerivationTerm> terms;
    double agg;
    int64_t now, fresh;
    double want;  // returned value
    bool conflict;
  } cases[] = {
      {"consistent", {{premise.key, fx(2.0)}}, 4.0, 6, 0, 4.0, false},
      {"repaired", {{premise.key, fx(2.0)}}, 5.0, 6, 0, 4.0, false},
      {"empty list repairs to 0", {}, 0.5, 6, 0, 0.0, false},
      {"missing premise escalates", {{premise.key, fx(2.0)}, {key_id("nope"), fx(1.0)}}, 5.0, 6,
       0, 5.0, true},
      {"stale premise escalates", {{premise.key, fx(2.0)}}, 5.0, 20, 10, 5.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on a copy, so facts and escalations from one case never reach the next.
    EpistemicState s = st;
    CheckArgs a = args_for("derived");
    a.derivation = c.terms;
    a.deriv_tol = fx(0.001);
    a.now = c.now;
    a.deriv_fresh_within = c.fresh;
    // The first four contributions, the selected ones, average to about agg, and the spread lets
    // formation pass.
    const RoundView v = round_of(scalars({c.agg, c.agg, c.agg + 0.01, c.agg - 0.01, c.agg, c.agg, c.agg}), 1);
    const auto r = refine(s, v, a);
    ASSERT_TRUE(r.aggregate);
    // The returned aggregate is the derived value when it repairs, for example 5.0 becoming 2.0 ·
    // 2.0 = 4.0. On a conflict the aggregate is returned unrepaired.
    EXPECT_EQ((*r.aggregate)[0], fx(c.want));
    // The root stays the view's own root even when the aggregate is repaired.
    EXPECT_EQ(r.root, v.root);  // the root of the unrepaired aggregate
    EXPECT_EQ(s.maps.facts.at(a.key).value, fx(c.want));
    if (c.conflict) {
      EXPECT_EQ(json::parse(*r.drift_json)["reason"], "DerivationConflict");
      EXPECT_FALSE(r.authoritative);
    } else {
      EXPECT_FALSE(r.drift_json);
      EXPECT_TRUE(r.authoritative);
    }
  }

  // A vector aggregate ignores its derivation.
  CheckArgs a = args_for("vec");
  a.derivation = std::vector<DerivationTerm>{};
  // Five contributions give k = 2. The empty derivation that repairs a scalar to 0 leaves
  // coordinate 1, near 2.0, untouched.
  const auto r = refine(st, round_of({{1, 2}, {1, 2.1}, {1.1, 2}, {1, 2}, {0.9, 2}}, 1), a);
  EXPECT_NE((*r.aggregate)[1], 0);
}

TEST(Refiner, LearningPicksAProvenPrecedent) {
  EpistemicState st;
  const CheckArgs a = args_for("temp");
  refine(st, round_of(kCalm, 1), a);
  // Drift after formation escalates, and the episode it records carries
  // RequestSourceReverification.
  refine(st, round_of(kShifted, 1), a);  // escalated: RequestSourceReverification
  EXPECT_FALSE(record_reverify_outcome(st, key_id("never"), true, 1));
  EXPECT_TRUE(record_reverify_outcome(st, a.key, true, 1));
  EXPECT_EQ(st.episodes.all().back().status, Episode::Status::Proven);
  // The same shift lands at the proven episode's features, so its strategy is reported as
  // l4_strategy and reused for the new episode.
  const json j = drift_of(refine(st, round_of(kShifted, 1), a));
  EXPECT_EQ(j["l4_strategy"], "RequestSourceReverification");
  EXPECT_EQ(st.episodes.all().back().strategy, Strategy::RequestSourceReverification);
}

TEST(Refiner, CheckpointStampsAndResumes) {
  EpistemicState st;
  // Without a stamped checkpoint, resume returns false and the counter stays at 0.
  EXPECT_FALSE(resume_from_checkpoint(st));
  EXPECT_EQ(st.checkpoint_stamps, 0u);
  const CheckArgs a = args_for("a"), b = args_for("b");
  refine(st, round_of(kCalm, 1), a);  // authoritative: stamp 1
  ASSERT_EQ(st.checkpoint_stamps, 1u);
  // Snapshot of the maps as they stood at stamp 1.
  const EpistemicMaps stamped = st.maps;
  refine(st, round_of(kCalm, 1), b);  // stamp 2, includes b
  refine(st, round_of(kShifted, 1), a);  // not authoritative: no stamp
  EXPECT_EQ(st.checkpoint_stamps, 2u);
  st.checkpoint = stamped;  // pretend the last stamp was the first one
  const size_t escalations = st.escalations.all().size();
  const size_t episodes = st.episodes.all().size();
  // Resume restores only the maps; escalations, episodes and the stamp count stay as they are. A
  // second call gives the same result.
  EXPECT_TRUE(resume_from_checkpoint(st));
  EXPECT_TRUE(resume_from_checkpoint(st));
  EXPECT_EQ(st.maps, stamped);
  EXPECT_FALSE(st.maps.baselines.contains(b.key));  // formed after the stamp
  EXPECT_EQ(st.escalations.all().size(), escalations);
  EXPECT_EQ(st.episodes.all().size(), episodes);
  EXPECT_EQ(st.checkpoint_stamps, 2u);
  // b forms again; a is judged against the restored baseline.
  EXPECT_FALSE(refine(st, round_of(kCalm, 1), b).drift_json);
  // a kept its baseline, so the same round is judged by detection and produces a report.
  EXPECT_TRUE(refine(st, round_of(kCalm, 1), a).drift_json);

  // The stamp counter stays at UINT64_MAX instead of wrapping to 0.
  st.checkpoint_stamps = UINT64_MAX;
  stamp_checkpoint(st);
  EXPECT_EQ(st.checkpoint_stamps, UINT64_MAX);
}

TEST(Refiner, ExtremeValuesStayFiniteInJson) {
  // Values near the Q16.16 limits and a one-contributor round.
  std::vector<std::vector<double>> wild;
  // Alternating ±1.4e14, scaled by 65536, lands near the int64 limit.
  for (int i = 0; i < 9; ++i) wild.push_back({i % 2 ? 1.4e14 : -1.4e14, 0.0, 1e-5 * i});
  EpistemicState st;
  const CheckArgs a = args_for("wild");
  refine(st, round_of(wild, 1), a);
  for (int i = 0; i < 3; ++i) {
    auto r = refine(st, round_of(wild, 1), a);
    // Not every round yields a report; only those that do are checked.
    if (!r.drift_json) continue;
    const json j = json::parse(*r.drift_json);  // must parse: no NaN or inf tokens
    EXPECT_EQ(r.drift_json->find("nan"), std::string::npos);
    EXPECT_EQ(r.drift_json->find("inf"), std::string::npos);
  }
  EpistemicState one;
  // With one contributor and f = 1, k < 1, so no aggregate comes back.
  EXPECT_FALSE(refine(one, round_of(scalars({3.0}), 1), a).aggregate);

  // A later round of empty vectors on a key with a scalar baseline.
  EpistemicState st2;
  refine(st2, round_of(kCalm, 1), a);
  // Seven empty replicas give an empty aggregate on a key whose baseline is scalar.
  const auto empty = refine(st2, round_of(std::vector<std::vector<double>>(7), 1), a);
  ASSERT_TRUE(empty.aggregate);
  EXPECT_TRUE(empty.aggregate->empty());
  const json j = drift_of(empty);
  EXPECT_TRUE(j["drift"]["l2_metric"].is_number());
  // An empty aggregate is stored as the fact value 0.
  EXPECT_EQ(st2.maps.facts.at(a.key).value, 0);
  EXPECT_FALSE(empty.authoritative);  // the mean moved from 1.0 to 0
}

}  // namespace
}  // namespace tavrin::epistemic
