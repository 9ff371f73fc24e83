#include "core/epistemic/refiner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/epistemic/report.h"

namespace tavrin::epistemic {
namespace {

constexpr double kMaxSpreadRatio = 1e6;
constexpr double kVarianceWeight = 0.6;  // W_V
constexpr double kVarianceWindowExcess = 2.5;
constexpr double kVarianceTermFire = 0.25;

std::vector<double> values_of(const std::vector<int64_t>& q) {
  std::vector<double> out(q.size());
  to_values(q, out.data());
  return out;
}

// Q16.16 mean: exact 128-bit sum over max(d, 1), truncated toward zero.
int64_t fixed_mean(const std::vector<int64_t>& v) {
  __int128 sum = 0;
  for (int64_t x : v) sum += x;
  return static_cast<int64_t>(sum / static_cast<__int128>(std::max<size_t>(v.size(), 1)));
}

double population_stddev(const std::vector<double>& xs) {
  if (xs.empty()) return 0.0;
  double sum = -0.0;
  for (double x : xs) sum += x;
  const double mean = sum / static_cast<double>(xs.size());
  double ss = -0.0;
  for (double x : xs) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / static_cast<double>(xs.size()));
}

template <class T>
void push_bounded(std::deque<T>& window, T value, size_t cap) {
  window.push_back(std::move(value));
  while (window.size() > cap) window.pop_front();
}

// n > 3f + 2 without overflow for any f.
bool exceeds_3f_plus_2(uint64_t n, uint64_t f) {
  return static_cast<unsigned __int128>(n) > static_cast<unsigned __int128>(f) * 3 + 2;
}

// The round's eligible replicas in value units, converted once into one
// block that every statistic then reads, and the mean of each.
struct Replicas {
  std::unique_ptr<double[]> values;             // eligible replica r at r * d
  std::vector<std::span<const double>> selected;  // rows of `values`
  std::vector<double> means;                      // one per eligible contribution
};

// The mean of a row, summed in coordinate order from -0.0, divided by its
// length (or by 1 when it has none).
double row_mean(const double* x, size_t d) {
  double sum = -0.0;
  for (size_t i = 0; i < d; ++i) sum += x[i];
  return sum / static_cast<double>(std::max<size_t>(d, 1));
}

Replicas replicas_of(const RoundView& view) {
  Replicas r;
  const size_t k_all = view.eligible.size();
  // All of one (modal) length; a shorter one would be the caller's error,
  // and is cut to the shortest rather than read past.
  size_t d = k_all == 0 ? 0 : view.eligible[0].size();
  for (const auto& e : view.eligible) d = std::min(d, e.size());
  r.values = std::make_unique_for_overwrite<double[]>(k_all * d);
  for (size_t j = 0; j < k_all; ++j) to_values(view.eligible[j].first(d), r.values.get() + j * d);

  // Eight means side by side: one sum is a chain of dependent additions,
  // eight chains overlap. Each stays the sum of its own row in order.
  r.means.resize(k_all);
  constexpr size_t kSide = 8;
  const double len = static_cast<double>(std::max<size_t>(d, 1));
  size_t j = 0;
  for (; j + kSide <= k_all; j += kSide) {
    const double* x = r.values.get() + j * d;
    double s[kSide];
    std::fill(s, s + kSide, -0.0);
    for (size_t i = 0; i < d; ++i) {
#pragma GCC unroll 8
      for (size_t t = 0; t < kSide; ++t) s[t] += x[t * d + i];
    }
    for (size_t t = 0; t < kSide; ++t) r.means[j + t] = s[t] / len;
  }
  for (; j < k_all; ++j) r.means[j] = row_mean(r.values.get() + j * d, d);

  r.selected.reserve(view.selected.size());
  for (size_t pos : view.selected) {
    if (pos < k_all) r.selected.emplace_back(r.values.get() + pos * d, d);
  }
  return r;
}

std::vector<ConvictedAlert> alerts_of(const std::vector<uint64_t>& convicted) {
  std::vector<ConvictedAlert> out;
  out.reserve(convicted.size());
  for (uint64_t node : convicted) out.push_back({node, kConvictionAlert});
  return out;
}

std::vector<CompetingClaim> claims_of(const RoundView& view) {
  return view.claims ? view.claims() : std::vector<CompetingClaim>{};
}

// Baseline formation: the spread gate decides whether the aggregate may
// become the key's reference.
void form(EpistemicState& st, const RoundView& view, const CheckArgs& args,
          const std::vector<int64_t>& agg, const DistributionSummary& current,
          const Replicas& reps, DerivationCode code, CheckedResolve& out) {
  const double k = static_cast<double>(reps.selected.size());
  const double s = population_stddev(reps.means);
  bool formed = false;
  if (std::isfinite(s) && s > 0 && k >= 1) {
    const double t = s / std::max(s / std::sqrt(k), 1e-12);
    if (std::isfinite(t) && t <= kMaxSpreadRatio) {
      DistributionSummary base = current;
      base.var = std::max(s * s / k, 1e-8);
      st.maps.baselines[args.key] = std::move(base);
      if (auto v0 = leave_2f_out_variance_rows(reps.selected, args.f)) {
        VarianceBaseline& vb = st.maps.variance_baselines[args.key];
        vb.count += 1;
        vb.mean += (*v0 - vb.mean) / static_cast<double>(vb.count);
      }
      st.maps.references[args.key] = agg;
      formed = true;
    }
  }

  const auto reason =
      escalation_reason(args.is_primitive, static_cast<int>(code), std::nullopt);
  if (reason) {
    // Returned to the caller only: formation never fills the open store.
    out.drift_json =
        escalation_json(make_escalation(*reason, claims_of(view), alerts_of(view.convicted)));
  }
  out.authoritative = formed && !reason && agg.size() == 1 && code != DerivationCode::Conflict &&
                      !args.is_primitive;
  if (out.authoritative) stamp_checkpoint(st);
}

// V of the selected replicas against the key's V baseline (1.0 when it
// cannot be formed), and the window term over the recent ratios.
struct VarianceChannel {
  double v = 1.0;
  double term = 0.0;
};

VarianceChannel variance_channel(EpistemicMaps& m, uint64_t key, const Replicas& reps, size_t d,
                                 uint64_t n, uint64_t f) {
  VarianceChannel out;
  if (d >= 2 && exceeds_3f_plus_2(n, f)) {
    const auto vb = m.variance_baselines.find(key);
    const double v_base = vb == m.variance_baselines.end() ? 0.0 : vb->second.mean;
    if (v_base > 0) {
      if (auto now_v = leave_2f_out_variance_rows(reps.selected, f)) out.v = *now_v / v_base;
    }
  }
  std::deque<double>& window = m.variance_windows[key];
  double sum = -0.0;
  for (double x : window) sum += x;
  out.term = 0.25 * std::fmax(0.0, (sum + out.v) / static_cast<double>(window.size() + 1) -
                                       kVarianceWindowExcess);
  push_bounded(window, out.v, kVarianceWindow);
  return out;
}

// Sigma-x over the distinct aggregates of recent rounds.
void cross_round_channel(EpistemicMaps& m, uint64_t key, const std::vector<int64_t>& agg,
                         const std::vector<int64_t>* ref, SigmaFlags& sig) {
  std::deque<std::vector<int64_t>>& hist = m.round_histories[key];
  if (hist.empty() || hist.back() != agg) push_bounded(hist, agg, kRoundHistory);
  if (hist.size() < 2 || ref == nullptr) return;
  std::vector<std::vector<double>> h;
  h.reserve(hist.size());
  for (const auto& x : hist) h.push_back(values_of(x));
  sig.x_value = cross_round_correlation(h, values_of(*ref));
  sig.x = sig.x_value && *sig.x_value > kCrossRoundFire;
}

// Sigma-t, Sigma-e and Sigma-r: deviation of the aggregate from the
// reference, coordinate by coordinate.
void reference_channels(EpistemicMaps& m, uint64_t key, const std::vector<int64_t>& agg,
                        const std::vector<int64_t>* ref, double sigma, SigmaFlags& sig) {
  const size_t d = agg.size();
  if (ref == nullptr || d == 0 || ref->size() != d) return;
  const std::vector<double> x = values_of(agg), y = values_of(*ref);
  std::vector<double>& cs = m.cusum_states[key];
  if (cs.size() != d) cs.assign(d, 0.0);
  sig.t = cusum_step(cs, x, y, sigma);
  const double dev = max_deviation(x, y, sigma);
  std::deque<double>& window = m.deviation_windows[key];
  push_bounded(window, dev, kDeviationWindow);
  sig.e = dev > kDeviationFire;
  const auto high = std::count_if(window.begin(), window.end(),
                                  [](double w) { return w > kWindowFire; });
  sig.r = static_cast<size_t>(high) >= kWindowFireCount;
}

// The spatial channel: whether the selected replicas' spread has a dominant
// direction (the spectral ratio of their centred Gram matrix).
bool spatial_channel(const RoundView& view, const Replicas& reps, size_t d) {
  const size_t k = reps.selected.size();
  if (d < 2 || k < 2) return false;
  // The selection's exact distances between the selected replicas give
  // their Gram matrix without another pass over the values.
  std::vector<uint64_t> dist;
  if (view.distances.n == view.eligible.size() && !view.distances.table.empty() &&
      k == view.selected.size()) {
    dist.assign(k * k, 0);
    for (size_t a = 0; a < k; ++a) {
      for (size_t b = a + 1; b < k; ++b) {
        dist[a * k + b] = dist[b * k + a] = view.distances.at(view.selected[a], view.selected[b]);
      }
    }
  }
  const std::optional<double> ratio = spectral_ratio_rows(reps.selected, dist);
  return ratio && spectral_fires(*ratio, k, d);
}

// Detection against the key's baseline: every channel, the drift decision,
// escalation, learning, authority and the report.
void detect(EpistemicState& st, const RoundView& view, const CheckArgs& args,
            const std::vector<int64_t>& agg, const DistributionSummary& current,
            const Replicas& reps, DerivationCode code, CheckedResolve& out) {
  EpistemicMaps& m = st.maps;
  const uint64_t key = args.key;
  const uint64_t f = args.f;
  const DistributionSummary& base = m.baselines.at(key);
  const size_t d = agg.size();
  const size_t k = reps.selected.size();
  const size_t k_all = reps.means.size();
  const uint64_t n = std::max<uint64_t>(k, view.stored);
  const double sigma = sigma_of(base);
  const double delta = std::fabs(base.mean - current.mean);
  const double z = delta / sigma;
  const auto ref_it = m.references.find(key);
  const std::vector<int64_t>* ref = ref_it == m.references.end() ? nullptr : &ref_it->second;

  DriftAnalysis a;
  a.m_max = m_max(n, f);
  a.renyi = d >= 8 ? renyi_divergence(base, current) : 0.0;
  a.l2_metric = l2_metric(base, current);
  a.berry_esseen = berry_esseen(z, current, n, f);
  a.sprt = sprt(z, base, current, n, f);
  const double score = bound_score({a.l2_metric, a.renyi, a.berry_esseen, a.sprt, d, n, f});
  a.bounds_confidence = bounds_confidence(score, a.m_max, base, current);

  const VarianceChannel var = variance_channel(m, key, reps, d, n, f);
  a.v_ratio = var.v;

  // O2 and the fail-safe: with too few replicas nothing can be bounded.
  const double nf = std::max(static_cast<double>(n) - static_cast<double>(f), 2.0);
  const double s2 = std::sqrt(2.0 * std::log(nf));
  const double r = k_all == 0 ? s2 : robust_radius(reps.means, f);
  a.bounded_not_detected = !exceeds_3f_plus_2(n, f) || (k_all > 0 && r > 2.0 * s2);

  const double shift = shift_radius(n, f);
  const double wide = std::fmax(shift, 4.0 * a.m_max);
  const double mean_term = d >= 2 ? 0.25 * std::fmax(0.0, z - wide) : score;
  a.divergence_metric = std::min(1.0, kVarianceWeight * var.term + mean_term);

  const bool sigma_s = spatial_channel(view, reps, d);
  const bool m_fired = (delta > 0.02 && z > shift && std::isfinite(shift)) ||
                       (d >= 2 && z > 1.0 && delta > 0.015);
  a.is_drift = m_fired || a.bounded_not_detected || a.divergence_metric > a.m_max ||
               var.term > kVarianceTermFire || sigma_s;
  a.ceiling = std::min(r / std::max(s2, 1e-9), 1.0) * wide;

  SigmaFlags sig;
  cross_round_channel(m, key, agg, ref, sig);
  reference_channels(m, key, agg, ref, sigma, sig);

  std::optional<Escalation> raised;
  if (auto reason = escalation_reason(args.is_primitive, static_cast<int>(code),
                                      DriftVerdict{a.bounded_not_detected, a.is_drift})) {
    raised = make_escalation(*reason, claims_of(view), alerts_of(view.convicted));
    st.escalations.store(*raised);
  }

  const Features features = features_of(current);
  const std::optional<Strategy> precedent = st.episodes.select_precedent(features);
  st.episodes.record(key, features, a.is_drift, precedent, raised.has_value());

  out.authoritative = !a.is_drift && code != DerivationCode::Conflict && !sig.x && !sig.e &&
                      !sig.r && !sig.t && !args.is_primitive;
  if (out.authoritative) stamp_checkpoint(st);
  out.drift_json = drift_report_json(a, raised ? &*raised : nullptr, precedent, sig);
}

}  // namespace

uint64_t key_id(std::string_view name) { return load_be64(sha256(name).data()); }

CheckedResolve refine(EpistemicState& st, const RoundView& view, const CheckArgs& args) {
  CheckedResolve out;
  out.root = view.root;
  out.convicted = view.convicted;
  if (!view.aggregate) return out;

  std::vector<int64_t> agg = *view.aggregate;
  DerivationCode code = DerivationCode::NotRun;
  if (agg.size() == 1 && args.derivation) {
    const DerivationResult dr = check_derivation(agg[0], *args.derivation, args.deriv_tol,
                                                 args.now, args.deriv_fresh_within, st.maps.facts);
    code = dr.code;
    if (dr.repaired) agg[0] = *dr.repaired;
  }
  st.maps.facts[args.key] = Fact{fixed_mean(agg), args.now};
  out.aggregate = agg;

  if (view.eligible.empty() || view.selected.empty()) return out;

  const Replicas reps = replicas_of(view);
  const DistributionSummary current = summarize(agg);
  const auto vb = st.maps.variance_baselines.find(args.key);
  if (st.maps.baselines.contains(args.key) && vb != st.maps.variance_baselines.end() &&
      vb->second.count >= 1) {
    detect(st, view, args, agg, current, reps, code, out);
  } else {
    form(st, view, args, agg, current, reps, code, out);
  }
  return out;
}

void stamp_checkpoint(EpistemicState& st) {
  st.checkpoint = st.maps;
  if (st.checkpoint_stamps != std::numeric_limits<uint64_t>::max()) ++st.checkpoint_stamps;
}

bool resume_from_checkpoint(EpistemicState& st) {
  if (!st.checkpoint) return false;
  st.maps = *st.checkpoint;
  return true;
}

bool ground_escalation(EpistemicState& st, uint64_t id, bool confirmed, int64_t at) {
  if (!st.escalations.ground(id, confirmed, at)) return false;
  st.grounded_escalations.insert(id);
  return true;
}

bool record_reverify_outcome(EpistemicState& st, uint64_t key, bool confirmed, int64_t at) {
  return st.episodes.record_outcome(key, confirmed, at);
}

}  // namespace tavrin::epistemic
