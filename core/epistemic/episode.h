// The learning hook: one episode per detection resolve, remembering the shape
// of the aggregate and the repair strategy chosen for it. Only an external
// re-verification (record_outcome with confirmed) makes a strategy proven;
// later look-alike aggregates then pick it by precedent.
#ifndef TAVRIN_CORE_EPISTEMIC_EPISODE_H_
#define TAVRIN_CORE_EPISTEMIC_EPISODE_H_

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/epistemic/distribution.h"

namespace tavrin::epistemic {

enum class Strategy : uint8_t {
  Quarantine = 0,
  PromoteWithWarning = 1,
  RequestSourceReverification = 2,
  MergeWithCaution = 3,
  AllowExperimentalPromotion = 4,
};
const char* strategy_name(Strategy s);

// mean, var, kurtosis, m3 of the aggregate's summary.
using Features = std::array<double, 4>;
Features features_of(const DistributionSummary& s);

struct Episode {
  enum class Status : uint8_t { Pending, Proven, Refuted };
  Status status = Status::Pending;
  int64_t at = 0;
  Features features{};
  uint64_t key = 0;
  bool drifted = false;
  Strategy strategy = Strategy::Quarantine;
};

class EpisodeList {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr double kPrecedentRadius = 5.0;

  // The strategy of the nearest proven episode (older first on equal
  // distance) when it lies within kPrecedentRadius.
  std::optional<Strategy> select_precedent(const Features& features) const;
  // Appends a pending episode; a full list drops its oldest.
  void record(uint64_t key, const Features& features, bool drifted,
              std::optional<Strategy> precedent, bool escalated);
  // Marks the newest episode of the key; false when the key has none.
  bool record_outcome(uint64_t key, bool confirmed, int64_t at);

  const std::deque<Episode>& all() const { return items_; }

 private:
  std::deque<Episode> items_;
};

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_EPISODE_H_
