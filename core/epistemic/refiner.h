// The refiner: the epistemic checks a checked resolve runs on top of the
// robust aggregate of a round, and the per-key state they keep.
//
// The first clean resolve of a key forms its baseline (gated on the spread of
// the replicas); every later one runs the drift channels against it, decides
// whether the aggregate may be treated as authoritative, raises escalations,
// records a learning episode and returns the drift report. The shield's part
// (eligible contributions, selection, aggregate, root) arrives as a RoundView
// so that all of this stays a function of plain values.
#ifndef TAVRIN_CORE_EPISTEMIC_REFINER_H_
#define TAVRIN_CORE_EPISTEMIC_REFINER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/epistemic/derivation.h"
#include "core/epistemic/distribution.h"
#include "core/epistemic/episode.h"
#include "core/epistemic/escalation.h"
#include "core/hash.h"
#include "core/krum.h"

namespace tavrin::epistemic {

// First 8 bytes of SHA-256 of the UTF-8 name, big-endian.
uint64_t key_id(std::string_view name);

struct VarianceBaseline {
  double mean = 0;     // running mean of V
  uint64_t count = 0;  // samples
  bool operator==(const VarianceBaseline&) const = default;
};

inline constexpr size_t kVarianceWindow = 8;
inline constexpr size_t kRoundHistory = 4;
inline constexpr size_t kDeviationWindow = 8;

// The per-key maps, ordered by key id. A checkpoint is a copy of these.
struct EpistemicMaps {
  std::map<uint64_t, Fact> facts;
  std::map<uint64_t, DistributionSummary> baselines;
  std::map<uint64_t, VarianceBaseline> variance_baselines;
  std::map<uint64_t, std::vector<int64_t>> references;  // aggregate at formation
  std::map<uint64_t, std::deque<double>> variance_windows;
  std::map<uint64_t, std::deque<std::vector<int64_t>>> round_histories;
  std::map<uint64_t, std::vector<double>> cusum_states;
  std::map<uint64_t, std::deque<double>> deviation_windows;

  bool operator==(const EpistemicMaps&) const = default;
};

struct EpistemicState {
  EpistemicMaps maps;
  EscalationStore escalations;  // open store; only detection resolves add
  EpisodeList episodes;
  std::optional<EpistemicMaps> checkpoint;
  uint64_t checkpoint_stamps = 0;  // saturating
  // Notices to the relay: ids already announced (only grows) and ids
  // grounded here since the last beat (drained by the beat).
  std::set<uint64_t> announced_escalations;
  std::set<uint64_t> grounded_escalations;
};

// What the shield contributes to one checked resolve of a round.
struct RoundView {
  std::optional<std::vector<int64_t>> aggregate;  // nothing: no aggregate
  Digest root{};
  std::vector<uint64_t> convicted;  // ascending
  // Eligible contributions (one per signer, modal dimension), candidate order.
  // Views of the value lists where they are held (the shield state, which
  // stays locked for the whole checked resolve): nothing is copied.
  std::vector<std::span<const int64_t>> eligible;
  std::vector<size_t> selected;  // positions into eligible kept by the selection
  // The selection's exact squared distances between the eligible
  // contributions, when it could keep them (empty otherwise).
  PairDistances distances;
  // Contributions of the round held by the shield (all signers).
  uint64_t stored = 0;
  // One claim per such contribution, in the shield's order. Built only when
  // an escalation is raised: each claim hashes a whole value list.
  std::function<std::vector<CompetingClaim>()> claims;
};

struct CheckArgs {
  uint64_t key = 0;
  uint64_t f = 1;
  bool is_primitive = false;
  std::optional<std::vector<DerivationTerm>> derivation;
  int64_t deriv_tol = 0;  // Q16.16
  int64_t now = 0;
  int64_t deriv_fresh_within = 0;
};

struct CheckedResolve {
  std::optional<std::vector<int64_t>> aggregate;  // possibly repaired
  Digest root{};                                  // of the unrepaired aggregate
  std::vector<uint64_t> convicted;
  std::optional<std::string> drift_json;
  bool authoritative = false;
};

CheckedResolve refine(EpistemicState& state, const RoundView& view, const CheckArgs& args);

void stamp_checkpoint(EpistemicState& state);
// Restores the per-key maps from the checkpoint, which stays; false when
// there is none. Escalations and episodes are left as they are.
bool resume_from_checkpoint(EpistemicState& state);

// Grounds the first stored escalation with the id and queues its notice.
bool ground_escalation(EpistemicState& state, uint64_t id, bool confirmed, int64_t at);
bool record_reverify_outcome(EpistemicState& state, uint64_t key, bool confirmed, int64_t at);

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_REFINER_H_
