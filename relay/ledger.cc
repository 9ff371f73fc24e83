/*
 * Parses the relay's notice frames and keeps per-room tallies of convictions, escalations and
 * groundings, each a map from node number or escalation id to its first reporter, a report count
 * and, for escalations, a reason. record parses a frame, picks the table for its kind and hands it
 * to note, which adds a new entry only when growth is allowed and the table is under kMaxEntries,
 * then counts the report. restore writes entries from the cluster's shared record under the same
 * bound, and to_json renders the three tables for the admin listing.
 */
#include "relay/ledger.h"

#include "core/hash.h"

namespace tavrin::relay {
namespace {

// Codes outside 0 to 3 render as "unknown".
const char* reason_name(uint8_t code) {
  switch (code) {
    case 0: return "DistributionalDrift";
    case 1: return "BoundNotEstablished";
    case 2: return "PrimitiveGrounding";
    case 3: return "DerivationConflict";
  }
  return "unknown";
}

// Reads 8 bytes big-endian from offset; callers check the frame's exact length first.
uint64_t be64_at(std::string_view s, size_t offset) {
  return load_be64(reinterpret_cast<const uint8_t*>(s.data() + offset));
}

}  // namespace

std::string ground_request(uint64_t escalation_id) {
  // Zero-filled to full length, then the kind byte at 0 and the id from byte 1.
  std::string frame(proto::kGroundRequestBytes, '\0');
  frame[0] = static_cast<char>(proto::kind::kGroundRequest);
  store_be64(reinterpret_cast<uint8_t*>(frame.data() + 1), escalation_id);
  return frame;
}

// An existing entry is always counted, even without may_grow or at the bound; only a new key can
// be refused. A new entry starts at 0 reports and the increment brings it to 1.
Ledger::Outcome Ledger::note(Table& table, uint64_t key, uint64_t reporter, uint8_t reason,
                             bool may_grow) {
  auto it = table.find(key);
  if (it == table.end()) {
    if (!may_grow || table.size() >= kMaxEntries) return Outcome::kFull;
    it = table.emplace(key, Report{reporter, 0, reason}).first;
  }
  ++it->second.reports;
  return Outcome::kRecorded;
}

std::optional<Notice> parse_notice(std::string_view frame) {
  // Each kind must have its exact length; any other kind byte is malformed.
  if (frame.empty()) return std::nullopt;
  switch (static_cast<uint8_t>(frame[0])) {
    case proto::kind::kConviction:  // node number
      if (frame.size() != proto::kConvictionNoticeBytes) return std::nullopt;
      return Notice{Notice::Kind::kConviction, be64_at(frame, 1), 0};
    case proto::kind::kEscalation: {  // reason code + 1, escalation id
      if (frame.size() != proto::kEscalationNoticeBytes) return std::nullopt;
      const auto code = static_cast<uint8_t>(frame[1]);
      // The reason travels plus one, so a wire byte of 0 is refused and a byte of 1 stores reason
      // 0.
      if (code < 1 || code > proto::kMaxReasonCode + 1) return std::nullopt;
      return Notice{Notice::Kind::kEscalation, be64_at(frame, 2), static_cast<uint8_t>(code - 1)};
    }
    case proto::kind::kGrounding:  // escalation id
      if (frame.size() != proto::kGroundingNoticeBytes) return std::nullopt;
      return Notice{Notice::Kind::kGrounding, be64_at(frame, 1), 0};
  }
  return std::nullopt;
}

Ledger::Table& Ledger::table(Notice::Kind kind) {
  switch (kind) {
    case Notice::Kind::kConviction: return convicted_;
    case Notice::Kind::kEscalation: return escalations_;
    // Grounding falls through to the return below, which also serves any kind value outside the
    // enum.
    case Notice::Kind::kGrounding: break;
  }
  return groundings_;
}

Ledger::Outcome Ledger::record(std::string_view frame, uint64_t reporter, bool may_grow) {
  const auto notice = parse_notice(frame);
  if (!notice) return Outcome::kMalformed;
  Table& t = table(notice->kind);
  const Outcome outcome = note(t, notice->key, reporter, notice->reason, may_grow);
  // An equivocator holds both of its signatures before anyone else does, so
  // its own replica tends to report its conviction first. The operator wants
  // to know who caught it: another member's report takes the place of the
  // convicted node's own.
  if (outcome == Outcome::kRecorded && notice->kind == Notice::Kind::kConviction) {
    // Node 7 reports its own conviction first, so first_reporter is 7; when node 9 then reports
    // it, first_reporter becomes 9 and later reports leave 9 in place.
    Report& r = t.at(notice->key);
    if (r.first_reporter == notice->key && reporter != notice->key) r.first_reporter = reporter;
  }
  return outcome;
}

void Ledger::restore(const Notice& notice, uint64_t first_reporter, uint64_t reports) {
  Table& t = table(notice.kind);
  // At the bound a new key is skipped but an existing one is still overwritten; unlike note, the
  // report count is set, not added.
  if (t.size() >= kMaxEntries && !t.contains(notice.key)) return;
  t[notice.key] = Report{first_reporter, reports, notice.reason};
}

nlohmann::json Ledger::to_json() const {
  using nlohmann::json;
  json convicted = json::array();
  for (const auto& [node, r] : convicted_) {
    convicted.push_back({{"node_id", node}, {"reported_by", r.first_reporter},
                         {"reports", r.reports}});
  }
  json escalations = json::array();
  for (const auto& [id, r] : escalations_) {
    escalations.push_back({{"id", id},
                           {"reason", reason_name(r.reason)},
                           {"grounded", groundings_.contains(id)},
                           {"reported_by", r.first_reporter},
                           {"reports", r.reports}});
  }
  json groundings = json::array();
  for (const auto& [id, r] : groundings_) {
    groundings.push_back({{"id", id}, {"reported_by", r.first_reporter}, {"reports", r.reports}});
  }
  return {{"convicted", convicted}, {"escalations", escalations}, {"groundings", groundings}};
}

}  // namespace tavrin::relay
