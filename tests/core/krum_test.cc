/*
 * Checks krum_select against naive_krum, an arbitrary-precision reference, across value
 * magnitudes, uneven lengths, the packed kernel's limits and a candidate count too large for a
 * pairwise table. It also checks that the optional PairDistances output holds exact distances.
 * floor_mean and the root hashes are pinned to worked cases. The Round fixture signs
 * contributions, places them in an AcfaState and runs eligible_contributions and aggregate_round,
 * which filter the candidates, select and average them, then hash the result. Every random case
 * uses a fixed seed, so a failing trial number can be replayed.
 */
#include "core/krum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/fixed.h"
#include "tests/core/shield_support.h"

namespace tavrin {
namespace {

using boost::multiprecision::cpp_int;
using testing_support::directory_of;
using testing_support::make_signers;
using testing_support::place;
using testing_support::Signer;

// Krum written the plain way, every number arbitrary precision.
std::vector<size_t> naive_krum(const std::vector<std::vector<int64_t>>& v,
                               const std::vector<Digest>& ids, uint64_t f) {
  // Selection needs at least f + 3 candidates, for example 4 when f = 1. Each score then sums the
  // distances to the k = n - f - 2 nearest others, and k is also the number of indices returned.
  const size_t n = v.size();
  if (n < f + 3) return {};
  const size_t k = n - f - 2;
  std::vector<cpp_int> score(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<cpp_int> d;
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      cpp_int s = 0;
      // When lengths differ, only the common prefix is compared, so the extra coordinates of the
      // longer vector add nothing.
      for (size_t c = 0; c < std::min(v[i].size(), v[j].size()); ++c) {
        const cpp_int x = cpp_int(v[i][c]) - cpp_int(v[j][c]);
        s += x * x;
      }
      d.push_back(s);
    }
    // Sorting the n - 1 distances puts the k nearest neighbours first, and their sum is the score.
    std::sort(d.begin(), d.end());
    for (size_t t = 0; t < k; ++t) score[i] += d[t];
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Ties on score go to the smaller id, then to the smaller position, so the order is total and
    // the result is deterministic.
    return std::tie(score[a], ids[a], a) < std::tie(score[b], ids[b], b);
  });
  // The k lowest scores are kept, listed from best to worst. Tests compare this order, not just
  // the set.
  order.resize(k);
  return order;
}

// Turns the owned vectors into the spans krum_select takes; the spans stay valid only while v
// lives.
std::vector<size_t> select(const std::vector<std::vector<int64_t>>& v,
                           const std::vector<Digest>& ids, uint64_t f) {
  std::vector<std::span<const int64_t>> spans(v.begin(), v.end());
  return krum_select(spans, ids, f);
}

// Gives a distinct digest for each integer. Their order is whatever sha256 gives, so the tests
// find the smallest id instead of assuming one.
Digest id_of(int i) {
  return sha256("id " + std::to_string(i));
}

TEST(Krum, TooFewCandidatesSelectNothing) {
  const std::vector<std::vector<int64_t>> v = {{1}, {2}, {3}};
  const std::vector<Digest> ids = {id_of(0), id_of(1), id_of(2)};
  // n = 3 and f = 0 give k = 1, so one index is selected; f = 1 would need 4 candidates.
  EXPECT_EQ(select(v, ids, 0).size(), 1u);
  EXPECT_TRUE(select(v, ids, 1).empty());
  EXPECT_TRUE(select(v, ids, UINT64_MAX).empty());
  EXPECT_TRUE(select({}, {}, 0).empty());
}

TEST(Krum, TiesGoToTheSmallerId) {
  const std::vector<std::vector<int64_t>> v = {{7, 7}, {7, 7}, {7, 7}};
  std::vector<Digest> ids = {id_of(0), id_of(1), id_of(2)};
  // Every score is 0, so only the id decides the winner.
  const size_t smallest = std::min_element(ids.begin(), ids.end()) - ids.begin();
  EXPECT_EQ(select(v, ids, 0), std::vector<size_t>{smallest});
  // Equal ids (never seen in practice) fall back to the position.
  ids.assign(3, id_of(5));
  // With equal ids the position breaks the tie, so index 0 wins.
  EXPECT_EQ(select(v, ids, 0), std::vector<size_t>{0});
}

TEST(Krum, FiveSignersByHand) {
  // 1-D values 0, 1, 3, 10, 100 and f = 1: k = 2.
  // scores: 0 -> 1+9=10, 1 -> 1+4=5, 3 -> 4+9=13, 10 -> 49+81=130, 100 -> 8100+8281.
  const std::vector<std::vector<int64_t>> v = {{100}, {3}, {0}, {10}, {1}};
  std::vector<Digest> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(id_of(i));
  // k = 2, and the best scores are 5 (value 1 at index 4) and 10 (value 0 at index 2), in that
  // order.
  EXPECT_EQ(select(v, ids, 1), (std::vector<size_t>{4, 2}));
}

// Every width the selection may choose, against the plain version.
TEST(Krum, MatchesArbitraryPrecisionKrumAtEveryMagnitude) {
  std::mt19937_64 rng(42);
  // The spread reaches INT64_MAX, where a single difference is close to 2^64 and a summed square
  // passes 2^128. These are the widths the implementation must switch between.
  const int64_t magnitudes[] = {
      3, 1 << 16, int64_t{1} << 31, int64_t{1} << 40, int64_t{1} << 62, INT64_MAX};
  for (int trial = 0; trial < 300; ++trial) {
    const int64_t mag = magnitudes[trial % 6];
    // n from 1 to 12 with f up to 3 includes trials with too few candidates, where both sides must
    // return nothing.
    const size_t n = 1 + rng() % 12;
    const size_t d = rng() % 6;
    std::vector<std::vector<int64_t>> v(n);
    std::vector<Digest> ids;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(id_of(static_cast<int>(rng() % 8)));  // repeats exercise the position tie
      for (size_t c = 0; c < d; ++c) {
        int64_t x = static_cast<int64_t>(rng() % (static_cast<uint64_t>(mag) + 1));
        // Negating INT64_MAX only reaches INT64_MIN + 1, so INT64_MIN is sometimes chosen
        // directly.
        if (rng() & 1) x = x == INT64_MAX && (rng() & 1) ? INT64_MIN : -x;
        // One value in five is pushed to an extreme, so the largest differences come up often.
        if (rng() % 5 == 0) x = (rng() & 1) ? INT64_MAX : INT64_MIN;
        // At magnitude 3 values are redrawn from -3..3, which makes equal scores and id ties
        // common.
        if (mag < 100) x = static_cast<int64_t>(rng() % 7) - 3;
        v[i].push_back(x);
      }
      // A dropped last coordinate gives uneven lengths; the reference compares only the common
      // prefix.
      if (rng() % 7 == 0 && !v[i].empty()) v[i].pop_back();  // uneven lengths
    }
    const uint64_t f = rng() % 4;
    ASSERT_EQ(select(v, ids, f), naive_krum(v, ids, f)) << trial;
  }
}

// The distances a selection hands over are the exact ones, the selection
// itself does not change, and they are kept whenever they fit in 64 bits.
TEST(Krum, KeptDistancesAreExact) {
  std::mt19937_64 rng(43);
  const int64_t magnitudes[] = {3, 1 << 16, int64_t{1} << 30, int64_t{1} << 40, INT64_MAX};
  size_t kept = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const int64_t mag = magnitudes[trial % 5];
    const size_t n = 3 + rng() % 12;
    const size_t d = rng() % 9;
    std::vector<std::vector<int64_t>> v(n);
    std::vector<Digest> ids;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(id_of(static_cast<int>(i)));
      for (size_t c = 0; c < d; ++c) {
        const auto x = static_cast<int64_t>(rng() % (static_cast<uint64_t>(mag) + 1));
        v[i].push_back(rng() & 1 ? -x : x);
      }
    }
    const uint64_t f = rng() % 2;
    std::vector<std::span<const int64_t>> spans(v.begin(), v.end());
    PairDistances dist;
    dist.table = {7};  // whatever was there is replaced
    // The table is seeded with a stale entry first. Passing &dist must not change the selection,
    // and its contents must be replaced.
    ASSERT_EQ(krum_select(spans, ids, f, &dist), krum_select(spans, ids, f)) << trial;
    // Below 2^16 every squared distance is far below 2^64: always kept
    // when there is a selection to make.
    if (mag <= (1 << 16) && n >= f + 3) {
      ASSERT_FALSE(dist.table.empty()) << trial;
    }
    // An empty table means nothing was kept, because there was no selection or a distance did not
    // fit; such trials check only the selection.
    if (dist.table.empty()) continue;
    ++kept;
    ASSERT_EQ(dist.n, n);
    // One entry per unordered pair, for example 10 for n = 5. at(i, j) is read in both orders
    // against the exact sum.
    ASSERT_EQ(dist.table.size(), n * (n - 1) / 2);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        cpp_int want = 0;
        for (size_t c = 0; c < d; ++c) {
          const cpp_int x = cpp_int(v[i][c]) - cpp_int(v[j][c]);
          want += x * x;
        }
        ASSERT_EQ(cpp_int(dist.at(i, j)), want) << trial << " " << i << " " << j;
      }
    }
  }
  // Guards against the check passing only because tables were dropped: at least 80 of the 200
  // trials must have kept one.
  EXPECT_GT(kept, 80u);
}

// Long vectors whose values span up to the limits of the 32-bit packed
// kernel (several lanes at a time plus a scalar tail): a span below 2^31 with
// span^2 * length below 2^64, and just past either limit.
TEST(Krum, PackedKernelAtItsBoundary) {
  std::mt19937_64 rng(9);
  for (int trial = 0; trial < 160; ++trial) {
    const size_t n = 3 + rng() % 9;
    const size_t d = 1 + rng() % 40;
    // span is the largest value with span^2 * d <= UINT64_MAX. The long double square root can
    // overshoot, so it is stepped down under a 128-bit check, then capped at 2^31 - 1. For d = 1
    // the square root gives about 2^32, so the cap decides.
    uint64_t span = static_cast<uint64_t>(std::sqrt(static_cast<long double>(UINT64_MAX) / d));
    while (static_cast<unsigned __int128>(span) * span * d > UINT64_MAX) --span;
    span = std::min<uint64_t>(span, (uint64_t{1} << 31) - 1);
    // Trials 1 mod 4 go one step past a limit, 2 mod 4 use 2^20, and the others sit exactly at the
    // limit.
    if (trial % 4 == 1) span += 1;        // just past a limit
    if (trial % 4 == 2) span = 1u << 20;  // ordinary weights
    const int64_t base =
        static_cast<int64_t>(rng() % 2001) - 1000 + (trial % 3 == 0 ? INT64_MIN / 2 : 0);
    std::vector<std::vector<int64_t>> v(n);
    std::vector<Digest> ids;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(id_of(static_cast<int>(i)));
      for (size_t c = 0; c < d; ++c) {
        const uint64_t r = rng() % 4;
        // Offsets of 0 and exactly span both come up often, so the largest difference in a column
        // is reached.
        const auto off = static_cast<int64_t>(r == 0 ? 0 : r == 1 ? span : rng() % (span + 1));
        v[i].push_back(base + off);
      }
    }
    const uint64_t f = rng() % 3;
    ASSERT_EQ(select(v, ids, f), naive_krum(v, ids, f)) << trial;
  }
}

TEST(Krum, ManyCandidatesRecomputeRowsWithoutATable) {
  // Enough candidates that the pairwise table would be too large to keep.
  std::mt19937_64 rng(5);
  // f = n - 3 gives k = 1. A pairwise table would need n(n-1)/2, about 8.8 million, entries.
  const size_t n = 4200;
  std::vector<std::vector<int64_t>> v(n);
  std::vector<Digest> ids;
  for (size_t i = 0; i < n; ++i) {
    // 4200 values drawn below 1000 must repeat, so at least one score is 0.
    v[i] = {static_cast<int64_t>(rng() % 1000)};
    ids.push_back(id_of(static_cast<int>(i)));
  }
  std::vector<std::span<const int64_t>> spans(v.begin(), v.end());
  const std::vector<size_t> got = krum_select(spans, ids, n - 3);  // k = 1
  ASSERT_EQ(got.size(), 1u);
  // With k = 1 a score is the distance to the nearest other value: the
  // winner is a value that occurs twice (distance 0), smallest id first.
  size_t want = n;
  // Reference: the smallest id among values that occur at least twice. It is quadratic but runs
  // only once.
  for (size_t i = 0; i < n; ++i) {
    bool twin = false;
    for (size_t j = 0; j < n && !twin; ++j) twin = j != i && v[j][0] == v[i][0];
    if (twin && (want == n || ids[i] < ids[want])) want = i;
  }
  EXPECT_EQ(got[0], want);
}

TEST(Krum, FloorMean) {
  struct Case {
    std::vector<std::vector<int64_t>> in;
    std::vector<int64_t> want;
  } cases[] = {
      {{{65536}, {131072}}, {98304}},
      {{{-1}, {-2}}, {-2}},
      {{{1}, {2}}, {1}},
      {{{-3}, {0}, {0}}, {-1}},
      {{{INT64_MIN}, {INT64_MIN}}, {INT64_MIN}},
      {{{INT64_MAX}, {INT64_MAX}, {INT64_MAX}}, {INT64_MAX}},
      {{{INT64_MAX}, {INT64_MIN}}, {-1}},
      {{{1, 2, 3}, {4, 5}}, {2, 3}},
      {{{}, {}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const int64_t>> spans(c.in.begin(), c.in.end());
    EXPECT_EQ(floor_mean(spans), c.want);
  }
}

TEST(Krum, Roots) {
  // The none root hashes "none|" and the round as 8 big-endian bytes. The aggregate root hashes
  // "agg|" and the values in decimal joined by "|".
  EXPECT_EQ(none_root(1), sha256(std::string("none|\0\0\0\0\0\0\0\x01", 13)));
  EXPECT_EQ(aggregate_root(std::vector<int64_t>{}), sha256("agg|"));
  EXPECT_EQ(aggregate_root(std::vector<int64_t>{65536, -1}), sha256("agg|65536|-1"));
}

// Eight signers and a directory of their keys. add() signs values for a round and places the
// result in state_; aggregate() runs against that directory.
class Round : public testing::Test {
 protected:
  Round() : signers_(make_signers(8)), dir_(directory_of(signers_)) {}
  void add(size_t signer, uint64_t round, std::vector<int64_t> values) {
    place(state_, signers_[signer].sign(round, std::move(values)));
  }
  RoundAggregate aggregate(uint64_t round, uint64_t f) {
    return aggregate_round(state_, round, dir_, f);
  }
  std::vector<Signer> signers_;
  KeyDirectory dir_;
  AcfaState state_;
};

TEST_F(Round, NothingToAggregate) {
  struct Case {
    const char* name;
    uint64_t round, f;
  } cases[] = {{"empty state", 1, 1}, {"unknown round", 9, 0}};
  for (const Case& c : cases) {
    const RoundAggregate a = aggregate(c.round, c.f);
    EXPECT_FALSE(a.mean.has_value()) << c.name;
    EXPECT_EQ(a.root, none_root(c.round)) << c.name;
  }
  // A single contribution is below f + 3 for both f = 0 and f = 1.
  add(0, 1, {65536, 131072});
  EXPECT_FALSE(aggregate(1, 1).mean.has_value());
  EXPECT_FALSE(aggregate(1, 0).mean.has_value());
  for (size_t i = 1; i < 3; ++i) add(i, 1, {65536, 131072});
  // Three contributions, but with an empty key directory none is eligible.
  EXPECT_FALSE(aggregate_round(state_, 1, KeyDirectory{}, 0).mean.has_value());
}

TEST_F(Round, IdenticalVectors) {
  for (size_t i = 0; i < 3; ++i) add(i, 1, {65536, 131072});
  const RoundAggregate a = aggregate(1, 0);
  ASSERT_TRUE(a.mean.has_value());
  EXPECT_EQ(*a.mean, (std::vector<int64_t>{65536, 131072}));
  EXPECT_EQ(a.root, sha256("agg|65536|131072"));
}

TEST_F(Round, EmptyVectorsGiveAnEmptyAggregate) {
  for (size_t i = 0; i < 3; ++i) add(i, 2, {});
  const RoundAggregate a = aggregate(2, 0);
  ASSERT_TRUE(a.mean.has_value());
  EXPECT_TRUE(a.mean->empty());
  EXPECT_EQ(a.root, sha256("agg|"));
}

// Four vectors of length 3 against two of length 2: only the modal length 3 is eligible, sorted by
// id. With a three-to-three tie below, the shorter length wins.
TEST_F(Round, ModalLengthWithTheShorterOnATie) {
  for (size_t i = 0; i < 4; ++i) add(i, 1, {1, 2, 3});
  for (size_t i = 4; i < 6; ++i) add(i, 1, {1, 2});
  auto e = eligible_contributions(state_, 1, dir_);
  ASSERT_EQ(e.size(), 4u);
  for (const Candidate& c : e) EXPECT_EQ(c.contribution->values.size(), 3u);
  EXPECT_TRUE(std::is_sorted(e.begin(), e.end(),
                             [](const Candidate& a, const Candidate& b) { return a.id < b.id; }));

  AcfaState tie;
  for (size_t i = 0; i < 3; ++i) place(tie, signers_[i].sign(1, {1, 2, 3}));
  for (size_t i = 3; i < 6; ++i) place(tie, signers_[i].sign(1, {1, 2}));
  e = eligible_contributions(tie, 1, dir_);
  ASSERT_EQ(e.size(), 3u);
  for (const Candidate& c : e) EXPECT_EQ(c.contribution->values.size(), 2u);
}

TEST_F(Round, EquivocatorsAndConvictsAreLeftOut) {
  // Signer 3 then signs a second vector for round 1 and drops out even before any proof is stored.
  for (size_t i = 0; i < 4; ++i) add(i, 1, {int64_t(i)});
  add(3, 1, {100});  // a second vector, no proof yet
  auto e = eligible_contributions(state_, 1, dir_);
  EXPECT_EQ(e.size(), 3u);
  for (const Candidate& c : e) EXPECT_NE(c.contribution->node, signers_[3].node);

  // Convicted for round 1, signer 3 is also out of round 2 it signed once.
  state_.proofs.emplace(Digest{}, make_proof(signers_[3].sign(1, {3}), signers_[3].sign(1, {100})));
  // The stored proof keeps signer 3 out of round 2, where it signed only once.
  for (size_t i = 0; i < 4; ++i) add(i, 2, {int64_t(i)});
  e = eligible_contributions(state_, 2, dir_);
  EXPECT_EQ(e.size(), 3u);
  for (const Candidate& c : e) EXPECT_NE(c.contribution->node, signers_[3].node);

  // Unknown signers and broken signatures never count.
  Contribution bad = signers_[5].sign(2, {5});
  // Flipping one signature bit and signing as a node outside the directory both leave the count at
  // 3.
  bad.signature[1] ^= 1;
  place(state_, bad);
  place(state_, Signer(120).sign(2, {5}));
  EXPECT_EQ(eligible_contributions(state_, 2, dir_).size(), 3u);
}

TEST_F(Round, HugeValuesStayExact) {
  // Distances above 2^128: the two copies of (MAX, MIN) and their neighbour
  // one unit inside win; the mean floors toward minus infinity.
  add(0, 1, {INT64_MAX, INT64_MIN});
  add(1, 1, {INT64_MAX, INT64_MIN});
  add(2, 1, {INT64_MIN, INT64_MAX});
  add(3, 1, {INT64_MAX - 1, INT64_MIN + 1});
  add(4, 1, {0, 0});
  // n = 5 and f = 0 give k = 3. The mean of MAX, MAX, MAX - 1 floors to MAX - 1, and of MIN, MIN,
  // MIN + 1 floors to MIN.
  const RoundAggregate a = aggregate(1, 0);
  ASSERT_TRUE(a.mean.has_value());
  EXPECT_EQ(*a.mean, (std::vector<int64_t>{INT64_MAX - 1, INT64_MIN}));
  EXPECT_EQ(a.root, sha256("agg|9223372036854775806|-9223372036854775808"));
}

}  // namespace
}  // namespace tavrin
