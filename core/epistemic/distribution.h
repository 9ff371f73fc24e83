// The statistics behind the drift channels of a checked resolve.
//
// Everything here is a pure function of its arguments. Vectors come in as
// Q16.16 integers (value x 65536) or, where noted, already in value units;
// all arithmetic after the conversion is double precision. Sums run in index
// order from -0.0, so equal inputs give bit-equal results on every replica.
#ifndef TAVRIN_CORE_EPISTEMIC_DISTRIBUTION_H_
#define TAVRIN_CORE_EPISTEMIC_DISTRIBUTION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/fixed.h"

namespace tavrin::epistemic {

// out[i] = dequantise(q[i]) for every i, the same bits, a vector at a time.
void to_values(std::span<const int64_t> q, double* out);

inline constexpr int64_t kHistLo = -(int64_t{1} << 24);  // -256.0
inline constexpr int64_t kHistHi = int64_t{1} << 24;     // +256.0
inline constexpr size_t kHistBins = 64;                  // 8.0 value units each

struct DistributionSummary {
  // Always kHistBins counts when made by summarize; a summary without bins
  // (default-constructed) compares as maximally different.
  std::vector<uint64_t> hist;
  int64_t lo = kHistLo;
  int64_t hi = kHistHi;
  uint64_t n = 0;
  double mean = 0;
  double var = 0;       // population variance
  double kurtosis = 0;  // excess kurtosis, 0 when var <= 1e-12
  double m3 = 0;        // third central moment, not normalised

  bool operator==(const DistributionSummary&) const = default;
};

size_t hist_bin(int64_t q);
DistributionSummary summarize(std::span<const int64_t> values);

double total_variation(const DistributionSummary& a, const DistributionSummary& b);
// Renyi divergence of order 1.5 of the baseline p from the current q.
double renyi_divergence(const DistributionSummary& p, const DistributionSummary& q);

// Bounds for n replicas of which f may be faulty.
double m_max(uint64_t n, uint64_t f);
double shift_radius(uint64_t n, uint64_t f);    // may be +inf
double robust_ceiling(uint64_t n, uint64_t f);  // O2, may be +inf

// rho, A and the ceiling c shared by the bound statistics.
struct BoundShape {
  double rho;
  double a;
  double c;
};
BoundShape bound_shape(uint64_t n, uint64_t f);

// z-score of the current mean against the baseline, and the raw shift.
double sigma_of(const DistributionSummary& baseline);  // max(sqrt(var), 1e-9)
double mean_z(const DistributionSummary& baseline, const DistributionSummary& current);

double l2_metric(const DistributionSummary& baseline, const DistributionSummary& current);
double berry_esseen(double z, const DistributionSummary& current, uint64_t n, uint64_t f);
double sprt(double z, const DistributionSummary& baseline, const DistributionSummary& current,
            uint64_t n, uint64_t f);

struct BoundInputs {
  double l2;      // D
  double renyi;   // R, already 0 for aggregates of fewer than 8 values
  double berry;   // E
  double sprt;
  uint64_t d;     // values in the current aggregate
  uint64_t n;
  uint64_t f;
};
double bound_score(const BoundInputs& in);
double bounds_confidence(double score, double m_max_value, const DistributionSummary& baseline,
                         const DistributionSummary& current);

// V: variance of the mean of the replicas left after dropping the 2f farthest
// from the coordinate-wise median. Nothing when there are too few replicas
// (k < 2f + 2), no replicas, d = 0, or a replica shorter than the first.
std::optional<double> leave_2f_out_variance(std::span<const std::vector<double>> replicas,
                                            uint64_t f);

// The same over views of replicas held elsewhere.
std::optional<double> leave_2f_out_variance_rows(std::span<const std::span<const double>> replicas,
                                                 uint64_t f);

// O2 radius over the per-replica means; 0 for no means.
double robust_radius(std::span<const double> means, uint64_t f);

// Sigma-s: share of the centred replicas' energy on their first principal
// axis. Nothing for fewer than 2 replicas or d < 2.
std::optional<double> spectral_ratio(std::span<const std::vector<double>> replicas);
// With the k x k exact squared distances between the replicas (Q16.16 units
// squared, row-major, symmetric, zero diagonal), the Gram matrix is derived
// from them in integer arithmetic instead of from the values: the exactly
// rounded Gram of the exactly centred replicas, which the double version
// approximates. Empty distances, or ones that do not fit, use the values.
std::optional<double> spectral_ratio_rows(std::span<const std::span<const double>> replicas,
                                          std::span<const uint64_t> squared_distances = {});
bool spectral_fires(double ratio, size_t k, size_t d);

// Sigma-x: mean pairwise Pearson correlation of the residuals of successive
// aggregates against the reference. Nothing for fewer than 2 aggregates.
std::optional<double> cross_round_correlation(std::span<const std::vector<double>> history,
                                              std::span<const double> reference);

// Sigma-t: one CUSUM step per coordinate; true when some coordinate crossed
// (it is reset). The state must have the vectors' length.
bool cusum_step(std::vector<double>& state, std::span<const double> current,
                std::span<const double> reference, double sigma);

double max_deviation(std::span<const double> current, std::span<const double> reference,
                     double sigma);

inline constexpr double kSpectralGain = 1.25;
inline constexpr double kCrossRoundFire = 0.5;
inline constexpr double kDeviationFire = 5.6;   // Sigma-e
inline constexpr double kWindowFire = 4.6;      // Sigma-r, per window value
inline constexpr size_t kWindowFireCount = 4;   // Sigma-r

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_DISTRIBUTION_H_
