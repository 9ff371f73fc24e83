/*
 * Builds, identifies, serialises and stores escalations. make_escalation caps the claim and alert
 * lists and then hashes the reason and the kept claims into the id, so equal contributions under
 * one reason share an id. EscalationStore keeps them oldest first, ground appends outcomes to
 * their logs, and open and pending_json expose those whose latest outcome is not a confirmation.
 * One templated builder produces both the insertion-ordered text form and the key-sorted object
 * form, so the two always carry the same members.
 */
#include "core/epistemic/escalation.h"

#include <algorithm>

#include "core/epistemic/json.h"
#include "core/hash.h"

namespace tavrin::epistemic {
namespace {

// Both JSON forms from one builder: ordered_json keeps the members in the
// order written here (declaration order), json sorts them by key.
template <class Json>
Json to_json(const Escalation& e) {
  Json competing = Json::array();
  for (const CompetingClaim& c : e.competing) {
    Json claim = Json::object();
    Json hash = Json::array();
    // Widened to unsigned so each byte is written as a number 0-255 rather than as a character.
    for (uint8_t b : c.payload_hash) hash.push_back(static_cast<unsigned>(b));
    claim["payload_hash"] = std::move(hash);
    claim["node_id"] = c.node_id;
    claim["asserted_at"] = c.asserted_at;
    // An absent source is written as an explicit null, so the member is present in every claim.
    claim["source"] = c.source ? Json(*c.source) : Json(nullptr);
    competing.push_back(std::move(claim));
  }
  Json alerts = Json::array();
  for (const ConvictedAlert& a : e.convicted_alerts) {
    Json alert = Json::object();
    alert["node_id"] = a.node_id;
    alert["reason"] = a.reason;
    alerts.push_back(std::move(alert));
  }
  Json links = Json::array();
  for (uint64_t id : e.linked_conflicts) links.push_back(id);
  Json log = Json::array();
  for (const GroundingOutcome& g : e.resolution_log) {
    // Unavailable carries no time and is written as a bare string; the other kinds become a
    // one-member object keyed by their name.
    if (g.kind == GroundingOutcome::Kind::Unavailable) {
      log.push_back("Unavailable");
      continue;
    }
    Json at = Json::object();
    at["at"] = g.at;
    Json item = Json::object();
    item[g.kind == GroundingOutcome::Kind::Confirmed ? "Confirmed" : "Refuted"] = std::move(at);
    log.push_back(std::move(item));
  }

  Json out = Json::object();
  out["id"] = e.id;
  out["reason"] = reason_name(e.reason);
  out["competing"] = std::move(competing);
  out["convicted_alerts"] = std::move(alerts);
  out["linked_conflicts"] = std::move(links);
  out["resolution_log"] = std::move(log);
  return out;
}

}  // namespace

const char* reason_name(EscalationReason r) {
  switch (r) {
    case EscalationReason::DistributionalDrift:
      return "DistributionalDrift";
    case EscalationReason::BoundNotEstablished:
      return "BoundNotEstablished";
    case EscalationReason::PrimitiveGrounding:
      return "PrimitiveGrounding";
    case EscalationReason::DerivationConflict:
      return "DerivationConflict";
  }
  return "DistributionalDrift";
}

uint64_t escalation_id(EscalationReason reason, std::span<const CompetingClaim> claims) {
  std::string buf;
  // One reason byte plus 32 + 8 + 8 bytes per claim; two claims make a 97-byte buffer.
  buf.reserve(1 + claims.size() * 48);
  buf.push_back(static_cast<char>(reason));
  for (const CompetingClaim& c : claims) {
    buf.append(reinterpret_cast<const char*>(c.payload_hash.data()), c.payload_hash.size());
    uint8_t be[16];
    store_be64(be, c.node_id);
    // The cast keeps the two's complement bits, so a negative time hashes as its 64-bit pattern.
    store_be64(be + 8, static_cast<uint64_t>(c.asserted_at));
    buf.append(reinterpret_cast<const char*>(be), sizeof be);
  }
  const Digest d = sha256(buf);
  return load_be64(d.data());
}

std::optional<EscalationReason> escalation_reason(bool is_primitive, int derivation_code,
                                                  const std::optional<DriftVerdict>& analysis) {
  if (is_primitive) return EscalationReason::PrimitiveGrounding;
  // Checks run in priority order: a primitive fact escalates as PrimitiveGrounding even when the
  // drift analysis also reports drift.
  if (derivation_code == 2) return EscalationReason::DerivationConflict;
  if (analysis && analysis->bounded_not_detected) return EscalationReason::BoundNotEstablished;
  if (analysis && analysis->is_drift) return EscalationReason::DistributionalDrift;
  return std::nullopt;
}

Escalation make_escalation(EscalationReason reason, std::vector<CompetingClaim> claims,
                           std::vector<ConvictedAlert> alerts) {
  if (claims.size() > kMaxClaims) claims.resize(kMaxClaims);
  if (alerts.size() > kMaxAlerts) alerts.resize(kMaxAlerts);
  Escalation e;
  e.reason = reason;
  e.competing = std::move(claims);
  e.convicted_alerts = std::move(alerts);
  e.id = escalation_id(reason, e.competing);
  return e;
}

std::string escalation_json(const Escalation& e) {
  return write_json(to_json<nlohmann::ordered_json>(e));
}

nlohmann::json escalation_object(const Escalation& e) { return to_json<nlohmann::json>(e); }

void EscalationStore::store(Escalation e) {
  // Fullness is judged before the push, so a full store briefly holds kCapacity + 1 entries and
  // the erase brings it back to kCapacity; the new entry itself is the victim when its log ends
  // confirmed and no older one does.
  const bool was_full = items_.size() >= kCapacity;
  items_.push_back(std::move(e));
  if (!was_full) return;
  auto victim = std::find_if(items_.begin(), items_.end(), [](const Escalation& x) {
    return !x.resolution_log.empty() &&
           x.resolution_log.back().kind == GroundingOutcome::Kind::Confirmed;
  });
  items_.erase(victim != items_.end() ? victim : items_.begin());
}

bool EscalationStore::ground(uint64_t id, bool confirmed, int64_t at) {
  // Escalations with equal ids (one round resolved twice to the same outcome)
  // are grounded one after the other: the first still open takes the outcome,
  // so the open queue drains. Only when all of them are closed does a
  // grounding go to the first again, which a refutation reopens.
  auto it = std::find_if(items_.begin(), items_.end(),
                         [id](const Escalation& x) { return x.id == id && x.is_open(); });
  if (it == items_.end()) {
    it = std::find_if(items_.begin(), items_.end(),
                      [id](const Escalation& x) { return x.id == id; });
  }
  if (it == items_.end()) return false;
  auto& log = it->resolution_log;
  // Keeps only the latest kMaxOutcomes - 1 outcomes before appending: a log of 32 loses its first
  // entry and is back at 32 after the push.
  if (log.size() >= kMaxOutcomes) log.erase(log.begin(), log.end() - (kMaxOutcomes - 1));
  log.push_back(
      {confirmed ? GroundingOutcome::Kind::Confirmed : GroundingOutcome::Kind::Refuted, at});
  return true;
}

// Matches closed escalations too, so an id stays held until the store evicts it.
bool EscalationStore::holds(uint64_t id) const {
  return std::any_of(items_.begin(), items_.end(),
                     [id](const Escalation& x) { return x.id == id; });
}

// The pointers refer into the store's deque, so they are only valid until the store is next
// changed.
std::vector<const Escalation*> EscalationStore::open() const {
  std::vector<const Escalation*> out;
  for (const Escalation& e : items_) {
    if (e.is_open()) out.push_back(&e);
  }
  return out;
}

std::vector<std::string> EscalationStore::pending_json() const {
  std::vector<std::string> out;
  for (const Escalation* e : open()) out.push_back(escalation_json(*e));
  return out;
}

}  // namespace tavrin::epistemic
