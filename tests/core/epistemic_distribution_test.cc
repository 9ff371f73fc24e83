// The drift statistics against values worked out by hand or with NumPy/SciPy
// (the expressions are given beside each constant), and their properties.
#include "core/epistemic/distribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>
#include <random>

namespace tavrin::epistemic {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<int64_t> q(std::initializer_list<double> xs) {
  std::vector<int64_t> out;
  for (double x : xs) out.push_back(static_cast<int64_t>(std::llround(x * 65536.0)));
  return out;
}

TEST(Distribution, BulkConversionEqualsOneByOne) {
  // Every run must give the bits of a plain int64 -> double conversion
  // scaled by 2^-16, inside the fast range, at its edges and past them
  // (where a single outside value sends the whole run the slow way).
  const int64_t edge = int64_t{1} << 51;
  const std::vector<std::vector<int64_t>> runs = {
      {},
      {0, 1, -1, 65536, -65536, 123456789},
      {edge - 1, -edge, -edge + 1, 0},
      {edge, 5, -7},
      {-edge - 1, 3},
      {INT64_MAX, INT64_MIN, 0, -1},
      {(int64_t{1} << 53) + 1, -(int64_t{1} << 53) - 3, 42},
  };
  std::mt19937_64 rng(13);
  std::vector<std::vector<int64_t>> all = runs;
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<int64_t> r(1 + rng() % 40);
    const int shift = static_cast<int>(rng() % 64);
    for (int64_t& x : r) x = static_cast<int64_t>(rng()) >> shift;
    all.push_back(r);
  }
  for (const auto& run : all) {
    std::vector<double> got(run.size(), std::nan(""));
    to_values(run, got.data());
    for (size_t i = 0; i < run.size(); ++i) {
      const double want = std::ldexp(static_cast<double>(run[i]), -16);
      EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << run[i];
    }
  }
}

TEST(Distribution, RowViewsGiveTheSameBits) {
  std::mt19937_64 rng(17);
  std::normal_distribution<double> g;
  for (int trial = 0; trial < 12; ++trial) {
    const size_t k = 4 + trial * 5, d = 2 + rng() % 70;
    const uint64_t f = trial % 3;
    std::vector<std::vector<double>> r(k, std::vector<double>(d));
    for (auto& v : r)
      for (double& x : v) x = trial % 2 ? g(rng) : static_cast<double>(rng() % 3);
    const std::vector<std::span<const double>> rows(r.begin(), r.end());
    EXPECT_EQ(leave_2f_out_variance_rows(rows, f), leave_2f_out_variance(r, f));
    EXPECT_EQ(spectral_ratio_rows(rows), spectral_ratio(r));
  }
}

TEST(Distribution, BinEdges) {
  struct Case {
    int64_t value;
    size_t bin;
  } cases[] = {
      {-(int64_t{1} << 24), 0},          // exactly -2^24
      {-(int64_t{1} << 24) - 1, 0},      // below the range
      {INT64_MIN, 0},
      {-(int64_t{1} << 24) + (1 << 19) - 1, 0},
      {-(int64_t{1} << 24) + (1 << 19), 1},  // one bin width up
      {0, 32},
      {-1, 31},
      {(int64_t{1} << 24) - 1, 63},
      {int64_t{1} << 24, 63},           // 2^24 and above: the last bin
      {INT64_MAX, 63},
  };
  for (const Case& c : cases) EXPECT_EQ(hist_bin(c.value), c.bin) << c.value;
}

TEST(Distribution, SummaryMoments) {
  struct Case {
    std::vector<int64_t> values;
    double mean, var, m3, kurtosis;
  } cases[] = {
      // numpy: x.mean(), x.var(), scipy.stats.moment(x, 3), scipy.stats.kurtosis(x)
      {q({1, 2, 3, 4, 10}), 4.0, 10.0, 36.0, -0.21199999999999974},
      {q({0.5, -1.25, 3.0, 7.75, -2.0, 0.0}), 1.3333333333333333, 10.701388888888888,
       35.26678240740741, -0.27176702891883053},
      // by hand: deviations +-1.5, +-0.5 -> var 1.25, m4 2.5625, 2.5625/1.5625 - 3
      {q({1, 2, 3, 4}), 2.5, 1.25, 0.0, -1.36},
      {q({7.5, 7.5, 7.5}), 7.5, 0.0, 0.0, 0.0},  // constant: no kurtosis
      {{}, 0.0, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const DistributionSummary s = summarize(c.values);
    EXPECT_EQ(s.n, c.values.size());
    EXPECT_DOUBLE_EQ(s.mean, c.mean);
    EXPECT_NEAR(s.var, c.var, 1e-12);
    EXPECT_NEAR(s.m3, c.m3, 1e-9);
    EXPECT_NEAR(s.kurtosis, c.kurtosis, 1e-12);
    EXPECT_EQ(s.hist.size(), kHistBins);
    uint64_t total = 0;
    for (uint64_t h : s.hist) total += h;
    EXPECT_EQ(total, c.values.size());
  }
}

TEST(Distribution, TotalVariation) {
  const auto a = summarize(q({0, 1, 2, 3}));      // all in bin 32
  const auto b = summarize(q({100, 101}));        // bin 44
  const auto c = summarize(q({0, 1, 100, 101}));  // half each
  EXPECT_EQ(total_variation(a, a), 0.0);
  EXPECT_EQ(total_variation(a, b), 1.0);
  EXPECT_DOUBLE_EQ(total_variation(a, c), 0.5);
  EXPECT_DOUBLE_EQ(total_variation(c, a), 0.5);
  DistributionSummary none;  // no bins at all
  EXPECT_EQ(total_variation(none, none), 0.0);
  EXPECT_EQ(total_variation(none, a), 1.0);
  DistributionSummary shifted = a;
  shifted.lo = 0;
  EXPECT_EQ(total_variation(a, shifted), 1.0);
}

TEST(Distribution, Renyi) {
  const auto a = summarize(q({0, 1, 2, 3, 100, 200}));
  EXPECT_NEAR(renyi_divergence(a, a), 0.0, 1e-9);  // only the 1e-12 smoothing remains
  // p = (.5, .5) in bins 32/33, q = (.25, .75): 2 ln(.5^1.5/.25^.5 + .5^1.5/.75^.5)
  const auto p = summarize(q({0, 8}));
  const auto qq = summarize(q({0, 8, 9, 10}));
  EXPECT_NEAR(renyi_divergence(p, qq), 0.2183456082567071, 1e-9);
  EXPECT_GT(renyi_divergence(p, qq), 0.0);
  DistributionSummary none;
  EXPECT_EQ(renyi_divergence(none, none), -kInf);
  EXPECT_EQ(renyi_divergence(none, a), 1.0);
}

TEST(Distribution, Bounds) {
  struct Case {
    uint64_t n, f;
    double m_max, shift, ceiling;
  } cases[] = {
      {3, 1, 1.0, kInf, kInf},
      {2, 1, 1.0, kInf, kInf},
      {0, 1, 1.0, kInf, kInf},
      // A = 2: m_max = min(0.75, 1); shift = sqrt(2 ln 4 / 2); ceiling = max(shift, 3)
      {5, 1, 0.75, std::sqrt(std::log(4.0)), 3.0},
      // A = 7: shift = sqrt(2 ln 9 / 7) ~ 0.794, ceiling = 4 * 1.5 / 7
      {10, 1, 1.5 / 7, std::sqrt(2 * std::log(9.0) / 7), 6.0 / 7},
      // f = 2, n = 100: A = 96, shift = 2 sqrt(2 ln 98 / 96) ~ 0.6188 > 4 * 3/96 = 0.125
      {100, 2, 3.0 / 96, 2 * std::sqrt(2 * std::log(98.0) / 96), 2 * std::sqrt(2 * std::log(98.0) / 96)},
      {2, 0, 1.0, 0.0, 4.0},
      {1, 0, 1.0, 0.0, 4.0},
      {3, 0, 0.0, 0.0, 0.0},
      {50, 0, 0.0, 0.0, 0.0},
      {UINT64_MAX, UINT64_MAX, 1.0, kInf, kInf},  // no overflow in n - f
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " f=" << c.f);
    EXPECT_DOUBLE_EQ(m_max(c.n, c.f), c.m_max);
    EXPECT_DOUBLE_EQ(shift_radius(c.n, c.f), c.shift);
    EXPECT_DOUBLE_EQ(robust_ceiling(c.n, c.f), c.ceiling);
  }
}

TEST(Distribution, L2MetricAndBoundScore) {
  const auto b = summarize(q({1, 2, 3, 4}));
  EXPECT_EQ(l2_metric(b, b), 0.0);
  // Same bins, mean moved by 1 (z = 1/sqrt(1.25)), same shape:
  // 0.3 * z / 4 only.
  const auto c = summarize(q({2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(l2_metric(b, c), 0.3 * (1.0 / std::sqrt(1.25)) / 4.0);
  // Far away: every term saturates -> 0.4 + 0.3 + 0.15 + something <= 1.
  const auto far = summarize(q({200, 250, 250, 250, 100}));
  const double l2 = l2_metric(b, far);
  EXPECT_GE(l2, 0.85);
  EXPECT_LE(l2, 1.0);

  // bound_score with n <= f + 2 (c infinite): the berry term is dropped.
  const double inf_c = bound_score({0.4, 0.0, 123.0, 0.0, 1, 3, 1});
  EXPECT_DOUBLE_EQ(inf_c, 0.25 * 0.4);
  // n = 5, f = 1: rho = 0.5, c = 3; d >= 2 subtracts rho from D, 2 rho from R.
  const double s = bound_score({0.8, 1.5, 0.6, 0.3, 4, 5, 1});
  EXPECT_DOUBLE_EQ(s, 0.25 * 0.3 + 0.35 * 0.6 / 3.0 + 0.125 * 0.5 + 0.15 * 0.3 / 2.995732273553991);
  EXPECT_EQ(bound_score({1e9, 1e9, 1e9, 1e9, 4, 5, 1}), 1.0);
}

TEST(Distribution, BerryEsseenAndSprt) {
  const auto b = summarize(q({1, 2, 3, 4}));
  const auto c = summarize(q({1, 2, 3, 4}));
  // n = 5, f = 1: c = 3, symmetric current (m3 = 0): excess over 3 only.
  EXPECT_DOUBLE_EQ(berry_esseen(5.0, c, 5, 1), 2.0);
  EXPECT_EQ(berry_esseen(2.0, c, 5, 1), 0.0);
  EXPECT_EQ(berry_esseen(1e6, c, 3, 1), 0.0);  // infinite ceiling
  // sprt, d >= 2, equal variances: G = max(0, 1 - A/max(A - f, 1) - ...) = 0.
  EXPECT_DOUBLE_EQ(sprt(5.0, b, c, 5, 1), 0.5 * 2.0 * 2.0);
  // d = 1: only the z term.
  const auto one = summarize(q({4}));
  EXPECT_DOUBLE_EQ(sprt(4.0, b, one, 5, 1), 0.5);
  // Current variance 100x the baseline: G = 100 - 2/1 - 2 ln 4 * 0.25 * 2
  const auto wide = summarize(q({-12, -2, 8, 18}));  // var 125 = 100 * 1.25
  const double g = 100.0 - 2.0 - 2.0 * std::log(4.0) * 0.25 * 2.0;
  EXPECT_NEAR(sprt(3.0, b, wide, 5, 1), 0.5 * std::log(1.0 + g), 1e-12);
}

TEST(Distribution, BoundsConfidence) {
  const auto b = summarize(q({1, 2, 3, 4}));
  // score == m_max: 1 - 2 K -> clamped to 0.
  EXPECT_EQ(bounds_confidence(0.5, 0.5, b, b), 0.0);
  // N = 4, K = 64, gap 1: 1 - 128 exp(-8)
  EXPECT_DOUBLE_EQ(bounds_confidence(1.0, 0.0, b, b), 1.0 - 128.0 * std::exp(-8.0));
  EXPECT_EQ(bounds_confidence(std::nan(""), 0.0, b, b), 0.0);
}

TEST(Distribution, LeaveTwoFOut) {
  // Worked by hand: upper medians (1.5, 2, 3.5); squared distances 0.5, 0.25,
  // 88.5, 2.5; f = 1 drops the two farthest, the mean of the rest is
  // (1.25, 2.25, 3.25) with variance 2/3.
  const std::vector<std::vector<double>> r = {
      {1, 2, 3}, {1.5, 2.5, 3.5}, {10, 0, 0}, {1, 2, 5}};
  auto v = leave_2f_out_variance(r, 1);
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(*v, 2.0 / 3.0);
  // f = 0 keeps all four: mean (3.375, 1.625, 2.875)
  auto all = leave_2f_out_variance(r, 0);
  ASSERT_TRUE(all);
  const double m = (3.375 + 1.625 + 2.875) / 3;
  EXPECT_NEAR(*all,
              ((3.375 - m) * (3.375 - m) + (1.625 - m) * (1.625 - m) + (2.875 - m) * (2.875 - m)) / 3,
              1e-12);

  EXPECT_FALSE(leave_2f_out_variance(std::vector<std::vector<double>>(3, {1.0, 2.0}), 1));  // 2f+1
  EXPECT_FALSE(leave_2f_out_variance({}, 0));
  EXPECT_FALSE(leave_2f_out_variance(std::vector<std::vector<double>>(5, std::vector<double>{}), 0));
  EXPECT_FALSE(leave_2f_out_variance(r, UINT64_MAX));
  const std::vector<std::vector<double>> ragged = {{1, 2}, {1}, {3, 4}, {5, 6}};
  EXPECT_FALSE(leave_2f_out_variance(ragged, 1));
  // A scalar fact: one coordinate has no variance.
  const std::vector<std::vector<double>> scalar = {{1}, {5}, {2}, {9}, {4}};
  EXPECT_EQ(*leave_2f_out_variance(scalar, 1), 0.0);
}

// The same computation written plainly: full sorts for the medians, a stable
// sort for the distance order.
double plain_leave_2f_out(const std::vector<std::vector<double>>& r, size_t f) {
  const size_t k = r.size(), d = r[0].size();
  std::vector<double> med(d);
  for (size_t i = 0; i < d; ++i) {
    std::vector<double> col;
    for (const auto& v : r) col.push_back(v[i]);
    std::sort(col.begin(), col.end());
    med[i] = col[k / 2];
  }
  std::vector<std::pair<double, size_t>> order;
  for (size_t j = 0; j < k; ++j) {
    double dist = 0;
    for (size_t i = 0; i < d; ++i) dist += (r[j][i] - med[i]) * (r[j][i] - med[i]);
    order.push_back({-dist, j});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> avg(d, 0.0);
  for (size_t j = 2 * f; j < k; ++j) {
    for (size_t i = 0; i < d; ++i) avg[i] += r[order[j].second][i];
  }
  double mean = 0;
  for (double& a : avg) mean += (a /= static_cast<double>(k - 2 * f));
  mean /= static_cast<double>(d);
  double var = 0;
  for (double a : avg) var += (a - mean) * (a - mean);
  return var / static_cast<double>(d);
}

TEST(Distribution, LeaveTwoFOutMatchesAPlainVersion) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t f = trial % 3, k = 2 * f + 2 + rng() % 9, d = 1 + rng() % 6;
    std::vector<std::vector<double>> r(k, std::vector<double>(d));
    // Few distinct values, so medians and distances tie often.
    for (auto& v : r)
      for (double& x : v) x = static_cast<double>(rng() % 4) * 0.5;
    const auto got = leave_2f_out_variance(r, f);
    ASSERT_TRUE(got);
    EXPECT_NEAR(*got, plain_leave_2f_out(r, f), 1e-12) << trial;
  }
}

TEST(Distribution, LeaveTwoFOutEqualsThePlainVersionForRoomSizedRounds) {
  // Up to a full room, and dimensions that leave 0 to 3 coordinates past the
  // last block of four: the result must not move by a single bit.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g;
  const size_t ks[] = {6, 7, 8, 17, 33, 63, 64};
  for (int trial = 0; trial < 42; ++trial) {
    const size_t k = ks[trial % std::size(ks)], f = trial % 3, d = 1 + rng() % 41;
    std::vector<std::vector<double>> r(k, std::vector<double>(d));
    const bool coarse = trial % 2 == 0;
    for (auto& v : r)
      for (double& x : v) x = coarse ? static_cast<double>(rng() % 4) * 0.5 - 0.5 : g(rng);
    const auto got = leave_2f_out_variance(r, f);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, plain_leave_2f_out(r, f)) << "k=" << k << " d=" << d << " f=" << f;
  }
}

TEST(Distribution, LeaveTwoFOutMediansOverEveryKindOfBlock) {
  // Runs of sixteen coordinates of Q16.16 numbers go through the integer
  // lanes; fractions of a unit, values of 2^15 and more and infinities send
  // the rest of the row to the double lanes. Either way the result
  // must equal the plain version's bits.
  std::mt19937_64 rng(29);
  // (No NaN: the plain version's sort has no order for it.)
  const double odd[] = {32768.0, -32768.0, 32767.99998474121, 1e-9, 0.3,
                        kInf, -kInf, 1.4e14, -0.0};
  for (int trial = 0; trial < 60; ++trial) {
    const size_t k = 4 + rng() % 61, f = trial % 3, d = 16 + rng() % 80;
    std::vector<std::vector<double>> r(k, std::vector<double>(d));
    for (auto& v : r)
      for (double& x : v)
        x = std::ldexp(static_cast<double>(static_cast<int64_t>(rng() % 400001) - 200000), -16);
    if (trial % 2 == 1) {
      const size_t at = rng() % d;
      r[rng() % k][at] = odd[trial / 2 % std::size(odd)];
    }
    if (2 * f + 2 > k) continue;
    const auto got = leave_2f_out_variance(r, f);
    ASSERT_TRUE(got);
    const double want = plain_leave_2f_out(r, f);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(*got)) << trial;
    } else {
      EXPECT_EQ(*got, want) << "trial " << trial << " k=" << k << " d=" << d;
    }
  }
}

TEST(Distribution, RobustRadius) {
  const std::vector<double> means = {0.0, 1.0, -2.0, 5.0, 0.5};
  // median (upper) 0.5; deviations sorted: 0, 0.5, 0.5, 2.5, 4.5
  EXPECT_EQ(robust_radius(means, 0), 4.5);  // the largest
  EXPECT_EQ(robust_radius(means, 1), 0.5);  // index 5 - 3 = 2
  EXPECT_EQ(robust_radius(means, 2), 0.0);  // index clamps to 0
  EXPECT_EQ(robust_radius(means, UINT64_MAX), 0.0);
  EXPECT_EQ(robust_radius({}, 1), 0.0);
}

TEST(Distribution, SpectralRatio) {
  std::vector<std::vector<double>> equal(5, {1.0, -2.0, 3.0});
  EXPECT_EQ(*spectral_ratio(equal), 0.0);
  // numpy: C = X - X.mean(0); svd(C)[0] / norm(C) for X = diag(1, 2, 3)
  const std::vector<std::vector<double>> diag = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}};
  EXPECT_NEAR(*spectral_ratio(diag), 0.8660254037844385, 1e-9);
  // Replicas spread along one direction: rank one, ratio 1.
  const std::vector<std::vector<double>> line = {{1, 1}, {2, 2}, {3, 3}, {-4, -4}};
  EXPECT_NEAR(*spectral_ratio(line), 1.0, 1e-12);
  EXPECT_FALSE(spectral_ratio(std::vector<std::vector<double>>{{1, 2}}));
  EXPECT_FALSE(spectral_ratio(std::vector<std::vector<double>>{{1}, {2}}));
  EXPECT_TRUE(spectral_fires(1.0, 4, 2) == (1.0 > 1.25 * (0.5 + 1 / std::sqrt(2.0))));
  EXPECT_TRUE(spectral_fires(0.9, 64, 1024));
  EXPECT_FALSE(spectral_fires(0.19, 64, 1024));  // threshold 1.25 * (1/8 + 1/32)
}

TEST(Distribution, SpectralRatioProperties) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> g;
  for (int trial = 0; trial < 20; ++trial) {
    const size_t k = 2 + trial % 7, d = 2 + trial % 5;
    std::vector<std::vector<double>> r(k, std::vector<double>(d));
    for (auto& v : r)
      for (double& x : v) x = g(rng);
    const double ratio = *spectral_ratio(r);
    // sigma_1 / ||C||_F lies in [1/sqrt(rank), 1].
    EXPECT_LE(ratio, 1.0);
    EXPECT_GE(ratio, 1.0 / std::sqrt(static_cast<double>(std::min(k, d))) - 1e-9);
  }
}

// The same computation written plainly: the Gram matrix entry by entry and
// the power iteration row by row, each sum in index order from -0.0. The
// blocked and vectorised version must give the same bits, since replicas
// compare their drift reports.
double plain_spectral_ratio(const std::vector<std::vector<double>>& r) {
  const size_t k = r.size(), d = r[0].size();
  std::vector<double> centre(d, -0.0);
  for (const auto& v : r)
    for (size_t i = 0; i < d; ++i) centre[i] += v[i];
  for (double& c : centre) c /= static_cast<double>(k);
  std::vector<std::vector<double>> x(k, std::vector<double>(d));
  double abs_raw = -0.0, abs_centred = -0.0;
  for (size_t a = 0; a < k; ++a) {
    for (size_t i = 0; i < d; ++i) {
      x[a][i] = r[a][i] - centre[i];
      abs_raw += std::fabs(r[a][i]);
      abs_centred += std::fabs(x[a][i]);
    }
  }
  const double cells = static_cast<double>(k * d);
  if (abs_centred / cells < 0.1 * std::max(abs_raw / cells, 1e-9)) return 0.0;
  std::vector<std::vector<double>> g(k, std::vector<double>(k, -0.0));
  for (size_t a = 0; a < k; ++a)
    for (size_t b = 0; b < k; ++b)
      for (size_t i = 0; i < d; ++i) g[a][b] += x[a][i] * x[b][i];
  double trace = -0.0;
  for (size_t a = 0; a < k; ++a) trace += g[a][a];
  size_t far = 0;
  for (size_t a = 1; a < k; ++a)
    if (g[a][a] > g[far][far]) far = a;
  double start = -0.0;
  for (size_t a = 0; a < k; ++a) start += g[a][far] * g[a][far];
  start = std::max(std::sqrt(start), 1e-12);
  std::vector<double> v(k), w(k);
  for (size_t a = 0; a < k; ++a) v[a] = g[a][far] / start;
  double lambda = 1e-12;
  for (int round = 0; round < 40; ++round) {
    double norm2 = -0.0;
    for (size_t a = 0; a < k; ++a) {
      double s = -0.0;
      for (size_t b = 0; b < k; ++b) s += g[a][b] * v[b];
      w[a] = s;
      norm2 += s * s;
    }
    lambda = std::max(std::sqrt(norm2), 1e-12);
    for (size_t a = 0; a < k; ++a) v[a] = w[a] / lambda;
  }
  return std::min(std::sqrt(lambda) / std::max(std::sqrt(trace), 1e-9), 1.0);
}

TEST(Distribution, SpectralRatioMatchesAPlainVersionBitForBit) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> g;
  // Replica counts on and off the tile edges (4 rows, 8 columns), up to a
  // full room of 64, and odd dimensions.
  const size_t ks[] = {2, 3, 4, 5, 7, 8, 9, 13, 31, 33, 63, 64};
  for (int trial = 0; trial < 48; ++trial) {
    const size_t k = ks[trial % std::size(ks)], d = 2 + rng() % 97;
    std::vector<std::vector<double>> r(k, std::vector<double>(d));
    const bool coarse = trial % 3 == 0;  // few distinct values: ties and exact zeros
    for (auto& v : r)
      for (double& x : v) x = coarse ? static_cast<double>(rng() % 5) - 2.0 : g(rng) * 3.0;
    if (trial % 4 == 1) r[rng() % k][rng() % d] = 1.4e14;  // near the largest Q16.16 value
    const double want = plain_spectral_ratio(r);
    const double got = *spectral_ratio(r);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
        << "k=" << k << " d=" << d << ": " << got << " vs " << want;
  }
}

// The Gram matrix from exact squared distances against the one from the
// values: the same ratio up to rounding, the same firing decision, and the
// values' version whenever no usable distances come with the replicas.
TEST(Distribution, SpectralRatioFromExactDistances) {
  struct Case {
    size_t k, d;
    int64_t scale;  // spread of the values, Q16.16
    int64_t base;   // common offset, Q16.16 (a large one makes the replicas agree)
    bool line;      // replicas along one direction (the channel fires: k, d large enough)
  } cases[] = {
      {2, 2, 65536, 0, false},           {3, 5, 1000, 0, false},
      {9, 100, 32768, 1 << 20, false},   {64, 1024, 32768, 0, false},
      {64, 1024, 32768, -(1 << 28), false},
      {64, 1024, 32768, 0, true}, {17, 33, 1 << 26, 0, false},
      {5, 3, 1 << 30, (int64_t{1} << 40), false},
      {32, 64, 1 << 26, 0, true}, {62, 256, 3, 0, false},
      {8, 2, 1, 0, false},
  };
  std::mt19937_64 rng(23);
  std::normal_distribution<double> g;
  for (const Case& c : cases) {
    std::vector<std::vector<int64_t>> q(c.k, std::vector<int64_t>(c.d));
    std::vector<double> dir(c.d);
    for (double& x : dir) x = g(rng);
    for (size_t a = 0; a < c.k; ++a) {
      const double t = g(rng);
      for (size_t i = 0; i < c.d; ++i) {
        const double noise = c.line ? 0.01 * g(rng) + t * dir[i] : g(rng);
        const double v = std::clamp(noise * static_cast<double>(c.scale), -1e9, 1e9);
        q[a][i] = c.base + static_cast<int64_t>(v);
      }
    }
    std::vector<std::vector<double>> x(c.k, std::vector<double>(c.d));
    for (size_t a = 0; a < c.k; ++a)
      for (size_t i = 0; i < c.d; ++i) x[a][i] = std::ldexp(static_cast<double>(q[a][i]), -16);
    std::vector<uint64_t> dist(c.k * c.k, 0);
    for (size_t a = 0; a < c.k; ++a) {
      for (size_t b = 0; b < c.k; ++b) {
        unsigned __int128 s = 0;
        for (size_t i = 0; i < c.d; ++i) {
          const __int128 e = static_cast<__int128>(q[a][i]) - q[b][i];
          s += static_cast<unsigned __int128>(e * e);
        }
        ASSERT_LE(s, UINT64_MAX);
        dist[a * c.k + b] = static_cast<uint64_t>(s);
      }
    }
    const std::vector<std::span<const double>> rows(x.begin(), x.end());
    const auto plain = spectral_ratio(x);
    const auto exact = spectral_ratio_rows(rows, dist);
    ASSERT_TRUE(plain && exact) << c.k << "x" << c.d;
    EXPECT_NEAR(*exact, *plain, 1e-9 * std::max(*plain, 1e-3)) << c.k << "x" << c.d;
    EXPECT_EQ(spectral_fires(*exact, c.k, c.d), spectral_fires(*plain, c.k, c.d));
    if (c.line) {
      EXPECT_TRUE(spectral_fires(*exact, c.k, c.d)) << c.k << "x" << c.d;
    }
    // Distances of the wrong shape are not used.
    std::vector<uint64_t> short_table(dist.begin(), dist.end() - 1);
    EXPECT_EQ(spectral_ratio_rows(rows, short_table), plain);
    EXPECT_EQ(spectral_ratio_rows(rows, {}), plain);
  }
  // Too few replicas or coordinates: nothing, distances or not.
  const std::vector<double> one = {1.0, 2.0};
  const std::vector<std::span<const double>> single = {one};
  EXPECT_FALSE(spectral_ratio_rows(single, std::vector<uint64_t>{0}));
  const std::vector<double> a = {1.0}, b = {3.0};
  const std::vector<std::span<const double>> scalar = {a, b};
  EXPECT_FALSE(spectral_ratio_rows(scalar, std::vector<uint64_t>{0, 1u << 17, 1u << 17, 0}));
  const std::vector<std::span<const double>> empty = {std::span<const double>(), {}};
  EXPECT_FALSE(spectral_ratio_rows(empty, std::vector<uint64_t>{0, 0, 0, 0}));
  // Equal replicas agree: 0 without a Gram matrix.
  const std::vector<double> e = {1.0, -2.0, 3.0};
  const std::vector<std::span<const double>> same = {e, e, e};
  EXPECT_EQ(spectral_ratio_rows(same, std::vector<uint64_t>(9, 0)), 0.0);
}

TEST(Distribution, CrossRound) {
  const std::vector<double> ref = {1, 2, 3, 4};
  // Residuals (1,0,2,-1) and (2,0,4,-2): positive multiples -> 1.
  const std::vector<std::vector<double>> prop = {{2, 2, 5, 3}, {3, 2, 7, 2}};
  EXPECT_NEAR(*cross_round_correlation(prop, ref), 1.0, 1e-12);
  const std::vector<std::vector<double>> neg = {{2, 2, 5, 3}, {0, 2, 1, 5}};
  EXPECT_NEAR(*cross_round_correlation(neg, ref), -1.0, 1e-12);
  // numpy: mean of np.corrcoef over the three pairs
  const std::vector<std::vector<double>> three = {
      {1.5, 2.0, 3.2, 4.1}, {1.1, 2.4, 3.0, 4.3}, {0.0, 2.0, 3.0, 4.0}};
  EXPECT_NEAR(*cross_round_correlation(three, ref), -0.4122650439617515, 1e-12);
  // Shorter aggregates are zero-padded, longer ones cut.
  const std::vector<std::vector<double>> ragged = {{2, 2}, {3, 2, 3, 4, 99}};
  EXPECT_TRUE(cross_round_correlation(ragged, ref));
  EXPECT_FALSE(cross_round_correlation(std::vector<std::vector<double>>{{1, 2, 3, 4}}, ref));
}

TEST(Distribution, CusumAndDeviation) {
  std::vector<double> s(2, 0.0);
  const std::vector<double> ref = {0, 0};
  const std::vector<double> x = {3, 1};  // sigma 1: steps +1.4 and 0 (clamped)
  EXPECT_FALSE(cusum_step(s, x, ref, 1.0));
  EXPECT_DOUBLE_EQ(s[0], 1.4);
  EXPECT_EQ(s[1], 0.0);
  EXPECT_FALSE(cusum_step(s, x, ref, 1.0));  // 2.8
  EXPECT_TRUE(cusum_step(s, x, ref, 1.0));   // 4.2 > 4: fires and resets
  EXPECT_EQ(s[0], 0.0);

  EXPECT_DOUBLE_EQ(max_deviation(x, ref, 0.5), 6.0);
  EXPECT_EQ(max_deviation(std::vector<double>{}, std::vector<double>{}, 1.0), 0.0);
  const std::vector<double> with_nan = {std::nan(""), 2.0};
  EXPECT_EQ(max_deviation(with_nan, ref, 1.0), 2.0);
}

}  // namespace
}  // namespace tavrin::epistemic
