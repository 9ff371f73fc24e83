#include "core/epistemic/distribution.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/clones.h"

namespace tavrin::epistemic {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLn20 = 2.995732273553991;

// fmin/fmax rather than std::clamp: a NaN operand lands on 0 instead of
// passing through, so no statistic hands a NaN to the decisions downstream.
double clamp01(double x) { return std::fmin(std::fmax(x, 0.0), 1.0); }

double udiff(uint64_t a, uint64_t b) { return static_cast<double>(a) - static_cast<double>(b); }

double mean_of(std::span<const double> xs) {
  if (xs.empty()) return 0.0;
  double s = -0.0;
  for (double x : xs) s += x;
  return s / static_cast<double>(xs.size());
}

// The value of rank `rank` (0-based) among c[0..k): the element with exactly
// `rank` elements before it in sorted order, ties counted by position. For
// the few dozen replicas of a round, counting comparisons without branches
// (vectorised) beats a selection's unpredictable branches.
TAVRIN_CLONES("avx2", "default") double order_statistic(const double* c, size_t k, size_t rank) {
  for (size_t j = 0; j < k; ++j) {
    const double x = c[j];
    size_t before = 0;
    for (size_t l = 0; l < k; ++l) before += c[l] < x;
    for (size_t l = 0; l < j; ++l) before += c[l] == x;
    if (before == rank) return x;
  }
  return c[0];  // not reached for rank < k and values that compare (no NaN)
}

// Four lanes of doubles. Written with the vector extension so that the
// default build (two SSE halves) and the AVX2 clone do the same arithmetic.
using Lanes = double __attribute__((vector_size(32)));

// By reference: a vector returned by value would change the calling
// convention between the clones.
void load_lanes(Lanes& v, const double* p) { __builtin_memcpy(&v, p, sizeof v); }

// Adds a run of m coordinates to one 4 x 8 tile of the Gram matrix:
// acc[r][c] += sum over i < m of x[i][a0 + r] * x[i][b0 + c], with x[i] the
// centred replicas' values of coordinate i, `stride` apart. Each entry stays
// a sum in coordinate order from -0.0, the order a plain row-by-column loop
// adds in, however the coordinates are cut into runs; the tile keeps its 32
// sums in registers while it streams through a run, and no fused
// multiply-add is formed (the ISO mode's -ffp-contract=off), so every build
// computes the same bits.
TAVRIN_CLONES("avx2", "default")
void gram_tile(const double* x, size_t m, size_t stride, size_t a0, size_t b0, double* acc,
               size_t acc_stride) {
  Lanes sum[4][2];
  for (size_t r = 0; r < 4; ++r) {
    load_lanes(sum[r][0], acc + (a0 + r) * acc_stride + b0);
    load_lanes(sum[r][1], acc + (a0 + r) * acc_stride + b0 + 4);
  }
  for (size_t i = 0; i < m; ++i) {
    const double* xi = x + i * stride;
    Lanes c0, c1;
    load_lanes(c0, xi + b0);
    load_lanes(c1, xi + b0 + 4);
    for (size_t r = 0; r < 4; ++r) {
      const double v = xi[a0 + r];
      const Lanes vv = {v, v, v, v};
      sum[r][0] += vv * c0;
      sum[r][1] += vv * c1;
    }
  }
  for (size_t r = 0; r < 4; ++r) {
    __builtin_memcpy(acc + (a0 + r) * acc_stride + b0, &sum[r][0], sizeof(Lanes));
    __builtin_memcpy(acc + (a0 + r) * acc_stride + b0 + 4, &sum[r][1], sizeof(Lanes));
  }
}

// w = G v for the symmetric k x k matrix G. Row a's sum runs over b in order
// from -0.0, as the plain loop would; reading row b of G for column b (the
// same numbers, G being symmetric) lets the k sums advance side by side.
TAVRIN_CLONES("avx2", "default")
void gram_times(const double* __restrict gram, const double* __restrict v, size_t k,
                double* __restrict w) {
  for (size_t a = 0; a < k; ++a) w[a] = -0.0;
  for (size_t b = 0; b < k; ++b) {
    const double vb = v[b];
    const double* row = gram + b * k;
    for (size_t a = 0; a < k; ++a) w[a] += row[a] * vb;
  }
}

// The comparators of Batcher's odd-even merge sort for n = 2^m values, in
// the order they apply: after them, position i holds the value of rank i.
std::vector<std::pair<uint32_t, uint32_t>> merge_sort_network(size_t n) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t p = 1; p < n; p += p) {
    for (size_t k = p; k > 0; k /= 2) {
      for (size_t j = k % p; j + k < n; j += k + k) {
        for (size_t i = 0; i < std::min(k, n - j - k); ++i) {
          if ((i + j) / (p + p) == (i + j + k) / (p + p)) {
            out.emplace_back(static_cast<uint32_t>(i + j), static_cast<uint32_t>(i + j + k));
          }
        }
      }
    }
  }
  return out;
}

// The comparators of the merge network for n >= k positions that the value
// at rank k/2 depends on: walking back from that position, a comparator
// counts when it touches a position counted so far, and then both its
// positions count. A round's replica count repeats from call to call, so
// the last network is kept (one per thread).
const std::vector<std::pair<uint32_t, uint32_t>>& median_network(size_t k, size_t n) {
  thread_local size_t cached_k = 0;
  thread_local std::vector<std::pair<uint32_t, uint32_t>> cached;
  if (cached_k == k && k != 0) return cached;
  auto network = merge_sort_network(n);
  std::vector<bool> needed(n, false);
  needed[k / 2] = true;
  std::vector<std::pair<uint32_t, uint32_t>> kept;
  for (auto c = network.rbegin(); c != network.rend(); ++c) {
    if (!needed[c->first] && !needed[c->second]) continue;
    needed[c->first] = needed[c->second] = true;
    kept.push_back(*c);
  }
  cached.assign(kept.rbegin(), kept.rend());
  cached_k = k;
  return cached;
}

// Runs the network over eight coordinates at once, one per lane. Each
// comparator puts the smaller value first and the other second (equal
// values just trade places), so every lane ends as a sorted permutation of
// what it held, without a branch.
using Lanes8 = double __attribute__((vector_size(64)));

// One pass of the comparators over lanes of any element type. Inlined into
// each caller, so that it is compiled for the caller's instruction set.
template <class Lanes, class T>
__attribute__((always_inline)) inline void run_comparators(
    T* v, const std::pair<uint32_t, uint32_t>* cmp, size_t count) {
  constexpr size_t kWidth = sizeof(Lanes) / sizeof(T);
  for (size_t c = 0; c < count; ++c) {
    T* x = v + kWidth * cmp[c].first;
    T* y = v + kWidth * cmp[c].second;
    Lanes a, b;
    __builtin_memcpy(&a, x, sizeof a);
    __builtin_memcpy(&b, y, sizeof b);
    const auto less = a < b;
    const Lanes lo = less ? a : b, hi = less ? b : a;
    __builtin_memcpy(x, &lo, sizeof lo);
    __builtin_memcpy(y, &hi, sizeof hi);
  }
}

TAVRIN_CLONES("avx512f", "avx2", "default")
void sort_lanes(double* v, const std::pair<uint32_t, uint32_t>* cmp, size_t count) {
  run_comparators<Lanes8>(v, cmp, count);
}

// Sixteen coordinates at once, as 32-bit integers: values that are Q16.16
// numbers below 2^15 in magnitude (as replicas are, converted from the
// shield's integers) fit in 32 bits, keep the order of the doubles they came
// from and convert back to the same doubles.
// Half the width of a double lets one AVX-512 comparator serve twice the
// coordinates. Chosen at run time (plain function pointer, no ifunc), and
// left out entirely where the processor lacks AVX-512.
using Lanes16 = int32_t __attribute__((vector_size(64)));
constexpr size_t kLanes16 = 16;

__attribute__((target("avx512f"))) void sort_lanes16_avx512(
    int32_t* v, const std::pair<uint32_t, uint32_t>* cmp, size_t count) {
  run_comparators<Lanes16>(v, cmp, count);
}

// Loads coordinates i .. i + 15 of the k rows into the lanes; false when one
// of them is not a Q16.16 number below 2^31 in magnitude (a fraction of a
// unit, too large, infinite or NaN), and the lanes are then of no use.
__attribute__((target("avx512f"))) bool fill_lanes16_avx512(const double* const* rows, size_t k,
                                                            size_t i, int32_t* lanes) {
  using Doubles = double __attribute__((vector_size(64)));
  using Ints = int32_t __attribute__((vector_size(32)));
  using Mask = int64_t __attribute__((vector_size(64)));
  constexpr double kTop = 2147483648.0;
  Mask bad = {};
  for (size_t r = 0; r < k; ++r) {
    for (size_t half = 0; half < 2; ++half) {
      Doubles x;
      __builtin_memcpy(&x, rows[r] + i + 8 * half, sizeof x);
      const Doubles t = x * kFixedOne;
      const Mask in = (t < kTop) & (t > -kTop);  // false for NaN
      const Doubles safe = in ? t : Doubles{};
      const Ints q = __builtin_convertvector(safe, Ints);
      bad |= __builtin_convertvector(q, Doubles) != t;
      __builtin_memcpy(lanes + kLanes16 * r + 8 * half, &q, sizeof q);
    }
  }
  for (size_t l = 0; l < 8; ++l) {
    if (bad[l] != 0) return false;
  }
  return true;
}

struct Lanes16Kernels {
  bool (*fill)(const double* const*, size_t, size_t, int32_t*) = nullptr;
  void (*sort)(int32_t*, const std::pair<uint32_t, uint32_t>*, size_t) = nullptr;
};

Lanes16Kernels pick_lanes16() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) return {};
  return {fill_lanes16_avx512, sort_lanes16_avx512};
}

// median[i] = the value of rank k/2 among replicas[0..k)[i], for i < d.
// Sixteen (as integers, while they fit) or eight coordinates go through a
// sorting network side by side; a block with a NaN, and the last d mod 8
// coordinates, take the counting selection, which gives the same values.
template <class Row>
void coordinate_medians(std::span<const Row> replicas, size_t d, double* median) {
  const size_t k = replicas.size();
  size_t n = 1;
  while (n < k) n += n;
  const std::vector<std::pair<uint32_t, uint32_t>>& network = median_network(k, n);
  constexpr size_t kLanes = 8;
  std::vector<double> lanes(kLanes * n);  // replica r, lane l at kLanes r + l
  std::vector<double> column(k);
  const double inf = std::numeric_limits<double>::infinity();
  auto by_counting = [&](size_t i) {
    for (size_t r = 0; r < k; ++r) column[r] = replicas[r][i];
    median[i] = order_statistic(column.data(), k, k / 2);
  };
  size_t i = 0;
  static const Lanes16Kernels lanes16_kernels = pick_lanes16();
  if (lanes16_kernels.sort != nullptr && d >= kLanes16) {
    std::vector<const double*> rows(k);
    for (size_t r = 0; r < k; ++r) rows[r] = replicas[r].data();
    std::vector<int32_t> lanes16(kLanes16 * n);
    const int32_t top = std::numeric_limits<int32_t>::max();
    for (; i + kLanes16 <= d; i += kLanes16) {
      if (!lanes16_kernels.fill(rows.data(), k, i, lanes16.data())) break;  // doubles from here
      std::fill(lanes16.begin() + kLanes16 * k, lanes16.end(), top);
      lanes16_kernels.sort(lanes16.data(), network.data(), network.size());
      for (size_t l = 0; l < kLanes16; ++l) {
        median[i + l] = dequantise(lanes16[kLanes16 * (k / 2) + l]);
      }
    }
  }
  for (; i + kLanes <= d; i += kLanes) {
    bool nan = false;
    for (size_t r = 0; r < k; ++r) {
      const double* x = replicas[r].data() + i;
      std::copy(x, x + kLanes, lanes.data() + kLanes * r);
      for (size_t l = 0; l < kLanes; ++l) nan |= std::isnan(x[l]);
    }
    if (nan) {
      for (size_t j = i; j < i + kLanes; ++j) by_counting(j);
      continue;
    }
    // Padding sorts last and leaves the rank k/2 (< k) to the replicas.
    std::fill(lanes.begin() + kLanes * k, lanes.end(), inf);
    sort_lanes(lanes.data(), network.data(), network.size());
    for (size_t l = 0; l < kLanes; ++l) median[i + l] = lanes[kLanes * (k / 2) + l];
  }
  for (; i < d; ++i) by_counting(i);
}

}  // namespace

void to_values(std::span<const int64_t> q, double* out) {
  // Adding 1.5 * 2^52 to an integer below 2^51 in magnitude, in the bits of
  // the double 1.5 * 2^52, gives that double plus the integer exactly;
  // subtracting the double again leaves the integer, converted without a
  // rounding. Unlike the int64 conversion instruction (AVX-512 only), this
  // is plain 64-bit arithmetic that every vector unit has. A run with a
  // value outside that range is converted again one value at a time.
  constexpr uint64_t kMagicBits = 0x4338000000000000;  // 1.5 * 2^52
  constexpr double kMagic = 6755399441055744.0;
  constexpr uint64_t kHalfRange = uint64_t{1} << 51;
  uint64_t outside = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    const uint64_t u = static_cast<uint64_t>(q[i]);
    outside |= (u + kHalfRange) >> 52;  // nonzero unless -2^51 <= q < 2^51
    out[i] = (std::bit_cast<double>(u + kMagicBits) - kMagic) * (1.0 / kFixedOne);
  }
  if (outside != 0) {
    for (size_t i = 0; i < q.size(); ++i) out[i] = dequantise(q[i]);
  }
}

size_t hist_bin(int64_t q) {
  if (q < kHistLo) return 0;
  const int64_t g = std::min(q, kHistHi - 1);
  const int64_t bin = (g - kHistLo) >> 19;  // g - lo lies in [0, 2^25)
  return static_cast<size_t>(std::min<int64_t>(bin, kHistBins - 1));
}

DistributionSummary summarize(std::span<const int64_t> values) {
  DistributionSummary s;
  s.hist.assign(kHistBins, 0);
  s.n = values.size();
  for (int64_t q : values) ++s.hist[hist_bin(q)];
  if (values.empty()) return s;

  const double n = static_cast<double>(values.size());
  double sum = -0.0;
  for (int64_t q : values) sum += dequantise(q);
  const double mean = sum / n;
  double s2 = -0.0, s3 = -0.0, s4 = -0.0;
  for (int64_t q : values) {
    const double dev = dequantise(q) - mean;
    const double dev2 = dev * dev;
    s2 += dev2;
    s3 += dev2 * dev;
    s4 += dev2 * dev2;
  }
  s.mean = mean;
  s.var = s2 / n;
  s.m3 = s3 / n;
  s.kurtosis = s.var > 1e-12 ? (s4 / n) / (s.var * s.var) - 3.0 : 0.0;
  return s;
}

double total_variation(const DistributionSummary& a, const DistributionSummary& b) {
  if (a.hist.size() != b.hist.size() || a.lo != b.lo || a.hi != b.hi) return 1.0;
  if (a.hist.empty()) return 0.0;
  const double na = static_cast<double>(std::max<uint64_t>(a.n, 1));
  const double nb = static_cast<double>(std::max<uint64_t>(b.n, 1));
  double sum = -0.0;
  for (size_t i = 0; i < a.hist.size(); ++i) {
    sum += std::fabs(static_cast<double>(a.hist[i]) / na - static_cast<double>(b.hist[i]) / nb);
  }
  return 0.5 * sum;
}

double renyi_divergence(const DistributionSummary& p, const DistributionSummary& q) {
  if (p.hist.size() != q.hist.size()) return 1.0;
  if (p.hist.empty()) return -kInf;
  const double np = static_cast<double>(std::max<uint64_t>(p.n, 1));
  const double nq = static_cast<double>(std::max<uint64_t>(q.n, 1));
  double sum = -0.0;
  for (size_t i = 0; i < p.hist.size(); ++i) {
    const double pi = std::max(static_cast<double>(p.hist[i]) / np + 1e-12, 1e-12);
    const double qi = std::max(static_cast<double>(q.hist[i]) / nq + 1e-12, 1e-12);
    sum += std::pow(pi, 1.5) * std::pow(qi, -0.5);
  }
  return 2.0 * std::log(sum);
}

double m_max(uint64_t n, uint64_t f) {
  if (n <= f || n - f <= 2) return 1.0;
  return std::min(1.5 * static_cast<double>(f) / static_cast<double>(n - f - 2), 1.0);
}

double shift_radius(uint64_t n, uint64_t f) {
  if (f == 0) return 0.0;
  if (n <= f || n - f <= 2) return kInf;
  const double nf = static_cast<double>(n - f);
  return static_cast<double>(f) * std::sqrt(2.0 * std::log(std::max(nf, 2.0)) / (nf - 2.0));
}

double robust_ceiling(uint64_t n, uint64_t f) {
  if (f == 0 && n < 3) return 4.0;
  if (f >= 1 && (n <= f || n - f <= 2)) return kInf;
  const double a = f == 0 ? static_cast<double>(n - 2) : static_cast<double>(n - f - 2);
  return std::fmax(shift_radius(n, f), 4.0 * std::min(1.5 * static_cast<double>(f) / a, 1.0));
}

BoundShape bound_shape(uint64_t n, uint64_t f) {
  BoundShape b{1.0, 1.0, robust_ceiling(n, f)};
  if (f >= 1 && n > f && n - f > 2) {
    b.a = static_cast<double>(n - f - 2);
    b.rho = static_cast<double>(f) / b.a;
  } else if (f == 0 && n >= 3) {
    b.a = static_cast<double>(n - 2);
    b.rho = 0.0;
  }
  return b;
}

double sigma_of(const DistributionSummary& baseline) {
  return std::max(std::sqrt(baseline.var), 1e-9);
}

double mean_z(const DistributionSummary& baseline, const DistributionSummary& current) {
  return std::fabs(baseline.mean - current.mean) / sigma_of(baseline);
}

double l2_metric(const DistributionSummary& b, const DistributionSummary& c) {
  const double z = mean_z(b, c);
  const double tv = total_variation(b, c);
  const double var_term = std::min(std::fabs(b.var - c.var) / (b.var + 1e-9), 1.0);
  const double kurt_term =
      std::min(std::fabs(b.kurtosis - c.kurtosis) / (std::fabs(b.kurtosis) + 3.0), 1.0);
  return clamp01(0.4 * tv + 0.3 * std::min(z, 4.0) / 4.0 + 0.15 * var_term + 0.1 * kurt_term);
}

double berry_esseen(double z, const DistributionSummary& current, uint64_t n, uint64_t f) {
  const double c = robust_ceiling(n, f);
  const double sigma = std::max(std::sqrt(current.var), 1e-9);
  const double d = static_cast<double>(std::max<uint64_t>(current.n, 1));
  const double term =
      std::min(0.56 * std::fabs(current.m3) / (sigma * sigma * sigma) / std::sqrt(d), 0.5);
  return std::fmax(0.0, z - (c + term));
}

double sprt(double z, const DistributionSummary& b, const DistributionSummary& c, uint64_t n,
            uint64_t f) {
  const BoundShape shape = bound_shape(n, f);
  const double z_ex = std::fmax(z - shape.c, 0.0);
  const double base = 0.5 * z_ex * z_ex;
  if (c.n <= 1) return base;
  const double fd = static_cast<double>(f);
  const double nf = std::max(udiff(n, f), 2.0);
  const double g = std::fmax(0.0, c.var / std::max(b.var, 1e-12) -
                                      shape.a / std::max(shape.a - fd, 1.0) -
                                      2.0 * std::log(nf) * shape.rho * shape.rho * shape.a);
  return base + 0.5 * std::log1p(g);
}

double bound_score(const BoundInputs& in) {
  const BoundShape shape = bound_shape(in.n, in.f);
  double d = in.l2, r = in.renyi;
  if (in.d >= 2) {
    d = std::fmax(0.0, in.l2 - shape.rho);
    r = std::fmax(0.0, in.renyi - 2.0 * shape.rho);
  }
  const double m = std::isfinite(shape.c) ? 0.35 * in.berry / std::max(shape.c, 1e-9) : 0.0;
  return clamp01(0.25 * d + m + 0.5 * 0.25 * r + 0.15 * in.sprt / kLn20);
}

double bounds_confidence(double score, double m_max_value, const DistributionSummary& baseline,
                         const DistributionSummary& current) {
  const double k = static_cast<double>(std::max<size_t>(baseline.hist.size(), 1));
  const double n = static_cast<double>(std::max<uint64_t>(std::min(current.n, baseline.n), 1));
  const double gap = score - m_max_value;
  return clamp01(1.0 - 2.0 * k * std::exp(-2.0 * n * gap * gap));
}

namespace {

template <class Row>
std::optional<double> leave_2f_out_variance_of(std::span<const Row> replicas, uint64_t f) {
  const size_t k = replicas.size();
  if (k == 0) return std::nullopt;
  const size_t d = replicas[0].size();
  // k < 2f + 2, written so that no f can overflow it.
  if (d == 0 || k < 2 || f > (k - 2) / 2) return std::nullopt;
  for (const auto& r : replicas) {
    if (r.size() < d) return std::nullopt;
  }

  std::vector<double> median(d);
  coordinate_medians<Row>(replicas, d, median.data());

  // Squared distances to the median, each summed in coordinate order; four
  // replicas side by side, so that their chains of additions overlap.
  std::vector<std::pair<double, size_t>> order(k);
  size_t r = 0;
  for (; r + 4 <= k; r += 4) {
    const double* x0 = replicas[r].data();
    const double* x1 = replicas[r + 1].data();
    const double* x2 = replicas[r + 2].data();
    const double* x3 = replicas[r + 3].data();
    double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
    for (size_t i = 0; i < d; ++i) {
      const double m = median[i];
      const double e0 = x0[i] - m, e1 = x1[i] - m, e2 = x2[i] - m, e3 = x3[i] - m;
      s0 += e0 * e0;
      s1 += e1 * e1;
      s2 += e2 * e2;
      s3 += e3 * e3;
    }
    order[r] = {s0, r};
    order[r + 1] = {s1, r + 1};
    order[r + 2] = {s2, r + 2};
    order[r + 3] = {s3, r + 3};
  }
  for (; r < k; ++r) {
    double dist = -0.0;
    for (size_t i = 0; i < d; ++i) {
      const double dev = replicas[r][i] - median[i];
      dist += dev * dev;
    }
    order[r] = {dist, r};
  }
  // Farthest first; equal distances keep replica order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });

  const size_t drop = static_cast<size_t>(2 * f);
  const double kept = static_cast<double>(k - drop);
  std::vector<double> avg(d, -0.0);
  for (size_t j = drop; j < k; ++j) {
    const auto& r = replicas[order[j].second];
    for (size_t i = 0; i < d; ++i) avg[i] += r[i];
  }
  for (double& a : avg) a /= kept;
  const double mean = mean_of(avg);
  double s = -0.0;
  for (double a : avg) s += (a - mean) * (a - mean);
  return s / static_cast<double>(d);
}

// The Gram matrix of the centred replicas from their exact squared
// distances D (k x k, Q16.16 units squared), with no rounding before the
// last step: centring is -1/2 J D J with J = I - 11'/k, so with row sums R
// and total S, 2k^2 G[a][b] = kR[a] + kR[b] - S - k^2 D[a][b], an integer.
// Distances below 2^64 and k below 2^20 keep every term below 2^127. False
// (nothing written) when no distances are given or they do not fit.
bool exact_centred_gram(std::span<const uint64_t> d, size_t k, std::vector<double>& gram,
                        double& trace) {
  using i128 = __int128;
  if (k == 0 || k >= (size_t{1} << 20) || d.size() != k * k) return false;
  std::vector<i128> row(k, 0);
  i128 total = 0;
  for (size_t a = 0; a < k; ++a) {
    for (size_t b = 0; b < k; ++b) row[a] += d[a * k + b];
    total += row[a];
  }
  const i128 kk = static_cast<i128>(k);
  // Q16.16 squared to value units, and the 1 / 2k^2 of the formula.
  const double scale = 0x1p-32 / (2.0 * static_cast<double>(k) * static_cast<double>(k));
  gram.assign(k * k, 0.0);
  for (size_t a = 0; a < k; ++a) {
    for (size_t b = a; b < k; ++b) {
      const i128 twice = kk * (row[a] + row[b]) - total - kk * kk * d[a * k + b];
      gram[a * k + b] = gram[b * k + a] = static_cast<double>(twice) * scale;
    }
  }
  // The trace is S / 2k exactly.
  trace = static_cast<double>(total) * (0x1p-32 / (2.0 * static_cast<double>(k)));
  return true;
}

// Power iteration on the k x k Gram matrix of the centred replicas:
// sqrt of its leading eigenvalue over sqrt of its trace, at most 1.
double power_ratio(const std::vector<double>& gram, size_t k, double trace) {
  // The centred replicas sum to zero, so the uniform vector (1/sqrt k, ...)
  // lies in the null space of the Gram matrix: started there, the iteration
  // only ever sees rounding noise (exactly zero for exact inputs) and the
  // ratio collapses to ~0. Start instead from the Gram column of the replica
  // farthest from the centre, which lies in the range of G and leans towards
  // its leading eigenvector.
  size_t far = 0;
  for (size_t a = 1; a < k; ++a) {
    if (gram[a * k + a] > gram[far * k + far]) far = a;
  }
  std::vector<double> v(k), w(k);
  double start = -0.0;
  for (size_t a = 0; a < k; ++a) start += gram[a * k + far] * gram[a * k + far];
  start = std::max(std::sqrt(start), 1e-12);
  for (size_t a = 0; a < k; ++a) v[a] = gram[a * k + far] / start;
  double lambda = 1e-12;
  for (int round = 0; round < 40; ++round) {
    gram_times(gram.data(), v.data(), k, w.data());
    double norm2 = -0.0;
    for (size_t a = 0; a < k; ++a) norm2 += w[a] * w[a];
    lambda = std::max(std::sqrt(norm2), 1e-12);
    for (size_t a = 0; a < k; ++a) v[a] = w[a] / lambda;
  }
  return std::min(std::sqrt(lambda) / std::max(std::sqrt(trace), 1e-9), 1.0);
}

// The replicas' coordinate-wise mean over their first d coordinates, and
// the sums of the absolute values of the cells before and after centring.
struct Spread {
  std::vector<double> centre;
  double abs_raw = -0.0;
  double abs_centred = -0.0;
};

template <class Row>
Spread spread_of(std::span<const Row> replicas, size_t d) {
  // Eight coordinates at a time: the centre is summed over the
  // replicas in order (the bits of the plain loop), then the same few cache
  // lines are read again for the absolute values, so the replicas pass
  // through memory once. The absolute sums only feed the agreement test;
  // one chain of dependent additions over all k * d cells would bound this
  // pass by the adder's latency, so each is kept as eight partial sums
  // (coordinate i adds to partial i mod 8) added up in lane order at the
  // end: the same numbers wherever the comparison is not decided by the
  // last bits of a sum.
  using Pair = double __attribute__((vector_size(16)));
  using PairBits = int64_t __attribute__((vector_size(16)));
  constexpr size_t kBlock = 8, kPairs = kBlock / 2;
  const auto magnitude = [](const Pair& x) {
    return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(x) & INT64_MAX);
  };
  const size_t k = replicas.size();
  const double kd = static_cast<double>(k);
  Spread out;
  std::vector<double>& centre = out.centre;
  centre.resize(d);
  Pair raw[kPairs], centred[kPairs];
  for (size_t j = 0; j < kPairs; ++j) raw[j] = centred[j] = Pair{-0.0, -0.0};
  const size_t whole = d / kBlock * kBlock;
  for (size_t i0 = 0; i0 < whole; i0 += kBlock) {
    Pair c[kPairs];
    for (size_t j = 0; j < kPairs; ++j) c[j] = Pair{-0.0, -0.0};
    for (size_t r = 0; r < k; ++r) {
      const double* in = replicas[r].data() + i0;
#pragma GCC unroll 4
      for (size_t j = 0; j < kPairs; ++j) {
        Pair x;
        __builtin_memcpy(&x, in + 2 * j, sizeof x);
        c[j] += x;
      }
    }
    for (size_t j = 0; j < kPairs; ++j) c[j] /= kd;
    __builtin_memcpy(centre.data() + i0, c, sizeof c);
    for (size_t r = 0; r < k; ++r) {
      const double* in = replicas[r].data() + i0;
#pragma GCC unroll 4
      for (size_t j = 0; j < kPairs; ++j) {
        Pair x;
        __builtin_memcpy(&x, in + 2 * j, sizeof x);
        raw[j] += magnitude(x);
        centred[j] += magnitude(x - c[j]);
      }
    }
  }
  double raw_part[kBlock], centred_part[kBlock];
  __builtin_memcpy(raw_part, raw, sizeof raw_part);
  __builtin_memcpy(centred_part, centred, sizeof centred_part);
  for (size_t i = whole; i < d; ++i) {
    double sum = -0.0;
    for (size_t r = 0; r < k; ++r) sum += replicas[r][i];
    centre[i] = sum / kd;
    for (size_t r = 0; r < k; ++r) {
      raw_part[i - whole] += std::fabs(replicas[r][i]);
      centred_part[i - whole] += std::fabs(replicas[r][i] - centre[i]);
    }
  }
  for (size_t l = 0; l < kBlock; ++l) {
    out.abs_raw += raw_part[l];
    out.abs_centred += centred_part[l];
  }
  return out;
}

// The Gram matrix of the centred replicas (k * k, row-major) and its trace,
// a run of coordinates at a time: each run is laid out coordinate-major
// (replicas padded with zeros to a multiple of 8), small enough to stay in
// cache while every tile of the upper triangle streams through it. A tile
// reaching below the diagonal computes those entries too, with the same bits
// as their mirror image.
template <class Row>
void centred_gram(std::span<const Row> replicas, size_t d, const std::vector<double>& centre,
                  std::vector<double>& gram, double& trace) {
  const size_t k = replicas.size();
  constexpr size_t kRun = 64;
  const size_t width = (k + 7) / 8 * 8;
  std::vector<double> run(kRun * width, 0.0);
  std::vector<double> acc(width * width, -0.0);
  for (size_t i0 = 0; i0 < d; i0 += kRun) {
    const size_t m = std::min(kRun, d - i0);
    for (size_t r = 0; r < k; ++r) {
      const double* in = replicas[r].data() + i0;
      for (size_t i = 0; i < m; ++i) run[i * width + r] = in[i] - centre[i0 + i];
    }
    for (size_t a0 = 0; a0 < k; a0 += 4) {
      for (size_t b0 = a0 / 8 * 8; b0 < k; b0 += 8) {
        gram_tile(run.data(), m, width, a0, b0, acc.data(), width);
      }
    }
  }
  gram.assign(k * k, 0.0);
  for (size_t a = 0; a < k; ++a) {
    for (size_t b = a; b < k; ++b) gram[a * k + b] = acc[a * width + b];
    for (size_t b = 0; b < a; ++b) gram[a * k + b] = acc[b * width + a];
  }
  trace = -0.0;
  for (size_t a = 0; a < k; ++a) trace += gram[a * k + a];
}

template <class Row>
std::optional<double> spectral_ratio_of(std::span<const Row> replicas,
                                        std::span<const uint64_t> squared_distances) {
  const size_t k = replicas.size();
  if (k < 2) return std::nullopt;
  size_t d = replicas[0].size();
  for (const auto& r : replicas) d = std::min(d, r.size());
  if (d < 2) return std::nullopt;

  const Spread spread = spread_of(replicas, d);
  const double cells = static_cast<double>(k * d);
  // Replicas that (nearly) agree carry no spatial signal.
  if (spread.abs_centred / cells < 0.1 * std::max(spread.abs_raw / cells, 1e-9)) return 0.0;

  std::vector<double> gram;
  double trace;
  if (!exact_centred_gram(squared_distances, k, gram, trace)) {
    centred_gram(replicas, d, spread.centre, gram, trace);
  }
  return power_ratio(gram, k, trace);
}

}  // namespace

std::optional<double> leave_2f_out_variance(std::span<const std::vector<double>> replicas,
                                            uint64_t f) {
  return leave_2f_out_variance_of(replicas, f);
}

std::optional<double> leave_2f_out_variance_rows(std::span<const std::span<const double>> replicas,
                                                 uint64_t f) {
  return leave_2f_out_variance_of(replicas, f);
}

double robust_radius(std::span<const double> means, uint64_t f) {
  const size_t k = means.size();
  if (k == 0) return 0.0;
  std::vector<double> sorted(means.begin(), means.end());
  std::sort(sorted.begin(), sorted.end());
  const double med = sorted[k / 2];
  for (size_t i = 0; i < k; ++i) sorted[i] = std::fabs(means[i] - med);
  std::sort(sorted.begin(), sorted.end());
  // floor((1 - 3f/k) * k) is k - 3f; clamped into the list.
  const unsigned __int128 three_f = static_cast<unsigned __int128>(f) * 3;
  const size_t idx = three_f >= k ? 0 : std::min(k - static_cast<size_t>(three_f), k - 1);
  return sorted[idx];
}

std::optional<double> spectral_ratio(std::span<const std::vector<double>> replicas) {
  return spectral_ratio_of(replicas, {});
}

std::optional<double> spectral_ratio_rows(std::span<const std::span<const double>> replicas,
                                          std::span<const uint64_t> squared_distances) {
  return spectral_ratio_of(replicas, squared_distances);
}

bool spectral_fires(double ratio, size_t k, size_t d) {
  const double floor = 1.0 / std::sqrt(static_cast<double>(k)) +
                       1.0 / std::sqrt(static_cast<double>(std::max<size_t>(d, 2)));
  return ratio > kSpectralGain * floor;
}

std::optional<double> cross_round_correlation(std::span<const std::vector<double>> history,
                                              std::span<const double> reference) {
  const size_t h = history.size();
  if (h < 2) return std::nullopt;
  const size_t r = reference.size();
  std::vector<std::vector<double>> e(h, std::vector<double>(r));
  std::vector<double> mean(h);
  for (size_t j = 0; j < h; ++j) {
    for (size_t i = 0; i < r; ++i) {
      const double x = i < history[j].size() ? history[j][i] : 0.0;
      e[j][i] = x - reference[i];
    }
    mean[j] = mean_of(e[j]);
  }
  double total = -0.0;
  for (size_t s = 0; s < h; ++s) {
    for (size_t t = s + 1; t < h; ++t) {
      double cov = -0.0, ss = -0.0, st = -0.0;
      for (size_t i = 0; i < r; ++i) {
        const double ds = e[s][i] - mean[s], dt = e[t][i] - mean[t];
        cov += dt * ds;
        ss += ds * ds;
        st += dt * dt;
      }
      total += cov / std::max(std::sqrt(st) * std::sqrt(ss), 1e-9);
    }
  }
  const double pairs = static_cast<double>(h) * static_cast<double>(h - 1) / 2.0;
  const double m = total / pairs;
  return std::isnan(m) ? m : std::clamp(m, -1.0, 1.0);
}

bool cusum_step(std::vector<double>& state, std::span<const double> current,
                std::span<const double> reference, double sigma) {
  bool fired = false;
  const size_t d = std::min({state.size(), current.size(), reference.size()});
  for (size_t i = 0; i < d; ++i) {
    double s = std::fmax(0.0, state[i] + std::fabs(current[i] - reference[i]) / sigma - 1.6);
    if (s > 4.0) {
      s = 0.0;
      fired = true;
    }
    state[i] = s;
  }
  return fired;
}

double max_deviation(std::span<const double> current, std::span<const double> reference,
                     double sigma) {
  double best = 0.0;
  const size_t d = std::min(current.size(), reference.size());
  for (size_t i = 0; i < d; ++i) {
    const double x = std::fabs(current[i] - reference[i]) / sigma;
    if (x > best) best = x;  // a NaN term never wins
  }
  return best;
}

}  // namespace tavrin::epistemic
