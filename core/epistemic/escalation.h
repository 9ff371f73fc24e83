// Escalations: the record a checked resolve raises when a fact cannot be
// trusted from convergence alone and needs an external re-verification.
//
// Escalation id: the first 8 bytes, read big-endian, of SHA-256 over
//   reason code (1 byte)
//   per competing claim, in order:
//     payload_hash (32 bytes) | node_id (8 bytes BE) | asserted_at (8 bytes BE, two's complement)
// Alerts, links and the grounding log stay out of it, so the same reason over
// the same contributions always gives the same id.
//
// JSON, compact. Direct form (members in this order):
//   {"id":N,"reason":"...","competing":[{"payload_hash":[32 ints 0-255],"node_id":N,
//    "asserted_at":N,"source":"..."|null}],"convicted_alerts":[{"node_id":N,"reason":"..."}],
//    "linked_conflicts":[N...],"resolution_log":[{"Confirmed":{"at":N}}|{"Refuted":{"at":N}}|
//    "Unavailable"]}
// Object form (inside the drift report): the same members, keys ascending at
// every level.
#ifndef TAVRIN_CORE_EPISTEMIC_ESCALATION_H_
#define TAVRIN_CORE_EPISTEMIC_ESCALATION_H_

#include <array>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::epistemic {

enum class EscalationReason : uint8_t {
  DistributionalDrift = 0,
  BoundNotEstablished = 1,
  PrimitiveGrounding = 2,
  DerivationConflict = 3,
};
const char* reason_name(EscalationReason r);

inline constexpr const char* kConvictionAlert = "L1 equivocation conviction (ACFA)";

struct CompetingClaim {
  std::array<uint8_t, 32> payload_hash{};  // content hash of the contribution's values
  uint64_t node_id = 0;
  int64_t asserted_at = 0;
  std::optional<std::string> source;
};

struct ConvictedAlert {
  uint64_t node_id = 0;
  std::string reason = kConvictionAlert;
};

struct GroundingOutcome {
  enum class Kind : uint8_t { Confirmed, Refuted, Unavailable };
  Kind kind = Kind::Unavailable;
  int64_t at = 0;  // not used by Unavailable
};

struct Escalation {
  uint64_t id = 0;
  EscalationReason reason = EscalationReason::DistributionalDrift;
  std::vector<CompetingClaim> competing;
  std::vector<ConvictedAlert> convicted_alerts;
  std::vector<uint64_t> linked_conflicts;
  std::vector<GroundingOutcome> resolution_log;

  // Open until the latest grounding confirms it.
  bool is_open() const {
    return resolution_log.empty() || resolution_log.back().kind != GroundingOutcome::Kind::Confirmed;
  }
};

uint64_t escalation_id(EscalationReason reason, std::span<const CompetingClaim> claims);

// The reason a resolve escalates for, if any, first match wins: a primitive
// fact, a derivation conflict (code 2), then, with a drift analysis, an
// unestablished bound and drift.
struct DriftVerdict {
  bool bounded_not_detected = false;
  bool is_drift = false;
};
std::optional<EscalationReason> escalation_reason(bool is_primitive, int derivation_code,
                                                  const std::optional<DriftVerdict>& analysis);

// Bounds on one escalation: the claims and alerts it lists (one per
// contribution of the round, one per convicted signer: a room of 1,000
// members lists at most 1,000 of each; keys cost nothing, so without a
// bound a member with many keys would grow every escalation) and the
// groundings it keeps, the latest ones (a stream of ground requests would
// otherwise grow it without end).
inline constexpr size_t kMaxClaims = 2048;
inline constexpr size_t kMaxAlerts = 2048;
inline constexpr size_t kMaxOutcomes = 32;

// Keeps the first kMaxClaims claims and kMaxAlerts alerts, in their order;
// the id covers the claims kept.
Escalation make_escalation(EscalationReason reason, std::vector<CompetingClaim> claims,
                           std::vector<ConvictedAlert> alerts);

std::string escalation_json(const Escalation& e);        // direct form
nlohmann::json escalation_object(const Escalation& e);   // object form, for the report

// The open store: oldest first, at most kCapacity entries. A full store makes
// room by dropping the oldest confirmed escalation, or the oldest of all when
// none is confirmed.
class EscalationStore {
 public:
  static constexpr size_t kCapacity = 256;

  void store(Escalation e);
  // Appends the outcome to the first open escalation with this id, or to the
  // first with this id when all are closed, dropping its oldest outcome past
  // kMaxOutcomes; false when there is none.
  bool ground(uint64_t id, bool confirmed, int64_t at);
  std::vector<std::string> pending_json() const;
  std::vector<const Escalation*> open() const;
  const std::deque<Escalation>& all() const { return items_; }
  bool holds(uint64_t id) const;

 private:
  std::deque<Escalation> items_;
};

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_ESCALATION_H_
