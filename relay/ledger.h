// What the members of one room have reported to the relay: convictions,
// escalations they hold open, and groundings.
#ifndef TAVRIN_RELAY_LEDGER_H_
#define TAVRIN_RELAY_LEDGER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/wire.h"

namespace tavrin::relay {

// The relay's own frame asking every member to ground an escalation:
// 0x08 and the id as 8 bytes big-endian.
std::string ground_request(uint64_t escalation_id);

// What one notice frame says.
struct Notice {
  enum class Kind { kConviction, kEscalation, kGrounding };
  Kind kind = Kind::kConviction;
  uint64_t key = 0;    // the node number or the escalation id
  uint8_t reason = 0;  // escalations only: the reason code (0 to 3)
};

// The notice in a frame (kind byte included); nothing when it is malformed.
std::optional<Notice> parse_notice(std::string_view frame);

class Ledger {
 public:
  enum class Outcome { kRecorded, kMalformed, kFull };

  // Records one notice frame (kind byte included) sent by node `reporter`.
  // Without `may_grow`, only notices about entries already held are taken;
  // a new entry is refused as kFull.
  Outcome record(std::string_view frame, uint64_t reporter, bool may_grow = true);

  // Sets an entry as another record keeps it (the cluster's shared one).
  // Each of N relays bounds what it writes there, so that record may hold N
  // times the per-room bound; a new entry past the bound is left out here,
  // which keeps a relay's view of a room as small as its own records.
  void restore(const Notice& notice, uint64_t first_reporter, uint64_t reports);

  bool empty() const { return convicted_.empty() && escalations_.empty() && groundings_.empty(); }
  // Entries held, all kinds together.
  size_t size() const { return convicted_.size() + escalations_.size() + groundings_.size(); }

  // {"convicted": [...], "escalations": [...], "groundings": [...]}, each in
  // ascending order of node number or escalation id.
  nlohmann::json to_json() const;

  // Each record kind keeps at most this many entries per room, so a member
  // inventing ids cannot grow the relay's memory; Hub::record bounds all
  // rooms together.
  static constexpr size_t kMaxEntries = 4096;

 private:
  struct Report {
    uint64_t first_reporter = 0;
    uint64_t reports = 0;
    uint8_t reason = 0;  // escalations only: the reason code (0 to 3)
  };
  using Table = std::map<uint64_t, Report>;

  Table& table(Notice::Kind kind);
  static Outcome note(Table& table, uint64_t key, uint64_t reporter, uint8_t reason,
                      bool may_grow);

  Table convicted_;
  Table escalations_;
  Table groundings_;
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_LEDGER_H_
