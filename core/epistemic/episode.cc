/*
 * Keeps a bounded, oldest-first memory of detection episodes and picks a repair strategy by
 * nearest proven precedent. record appends a pending episode with the given or default strategy,
 * record_outcome later marks the newest episode of a key proven or refuted, and select_precedent
 * looks only at proven ones, so a strategy becomes reusable only after a confirming outcome is
 * recorded.
 */
#include "core/epistemic/episode.h"

#include <cmath>

namespace tavrin::epistemic {

const char* strategy_name(Strategy s) {
  switch (s) {
    case Strategy::Quarantine:
      return "Quarantine";
    case Strategy::PromoteWithWarning:
      return "PromoteWithWarning";
    case Strategy::RequestSourceReverification:
      return "RequestSourceReverification";
    case Strategy::MergeWithCaution:
      return "MergeWithCaution";
    case Strategy::AllowExperimentalPromotion:
      return "AllowExperimentalPromotion";
  }
  // Reached only for a value outside the five enumerators, which falls back to the Quarantine
  // name.
  return "Quarantine";
}

Features features_of(const DistributionSummary& s) { return {s.mean, s.var, s.kurtosis, s.m3}; }

std::optional<Strategy> EpisodeList::select_precedent(const Features& features) const {
  const Episode* best = nullptr;
  double best_distance = 0;
  for (const Episode& e : items_) {  // oldest first, so strict < keeps the older on ties
    if (e.status != Episode::Status::Proven) continue;
    double sum = -0.0;
    for (size_t i = 0; i < features.size(); ++i) {
      const double d = e.features[i] - features[i];
      sum += d * d;
    }
    // Plain Euclidean distance over unscaled mean, var, kurtosis and m3; differences of 3 and 4 in
    // two features give 5, exactly kPrecedentRadius, which still qualifies.
    const double distance = std::sqrt(sum);
    if (std::isnan(distance)) continue;
    if (best == nullptr || distance < best_distance) {
      best = &e;
      best_distance = distance;
    }
  }
  if (best == nullptr || !(best_distance <= kPrecedentRadius)) return std::nullopt;
  return best->strategy;
}

void EpisodeList::record(uint64_t key, const Features& features, bool drifted,
                         std::optional<Strategy> precedent, bool escalated) {
  Episode e;
  e.features = features;
  e.key = key;
  e.drifted = drifted;
  e.strategy = precedent ? *precedent
                         : (escalated ? Strategy::RequestSourceReverification : Strategy::Quarantine);
  // Dropping before the push keeps the list at kCapacity entries at most.
  if (items_.size() >= kCapacity) items_.pop_front();
  items_.push_back(e);
}

bool EpisodeList::record_outcome(uint64_t key, bool confirmed, int64_t at) {
  // Searching newest first means only the latest episode of a repeated key is marked, and a later
  // outcome overwrites an earlier one.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->key != key) continue;
    it->status = confirmed ? Episode::Status::Proven : Episode::Status::Refuted;
    it->at = at;
    return true;
  }
  return false;
}

}  // namespace tavrin::epistemic
