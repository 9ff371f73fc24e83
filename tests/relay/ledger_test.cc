/*
 * Exercises notice parsing and the relay's per-kind ledger. Frames built by the helpers below go
 * through parse_notice or Ledger::record, and the tests read the result back through the returned
 * Outcome, size and to_json. Ledger keeps convictions, escalations and groundings apart, each
 * keyed by an id, with a report count and a first reporter per entry. Each kind is bounded by
 * kMaxEntries, and restore sets entries directly with a reporter and count under the same bound.
 * The JSON lists each kind in ascending key order, which lets several tests index entries by
 * position.
 */
#include "relay/ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tavrin::relay {
namespace {

// Notice frames written byte by byte: the kind, for escalations the reason
// code plus one, then the key as 8 bytes big-endian.
std::string be64(uint64_t v) {
  std::string s;
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  return s;
}
std::string conviction(uint64_t node) { return std::string(1, '\x04') + be64(node); }
// The reason byte is sent one above the code, so reason 0 goes out as byte 1, and a raw byte 0
// after the kind is a frame the parse cases expect to be refused.
std::string escalation(uint64_t id, uint8_t reason) {
  return std::string(1, '\x06') + static_cast<char>(reason + 1) + be64(id);
}
std::string grounding(uint64_t id) { return std::string(1, '\x07') + be64(id); }

// Every byte of this key differs, so reading the bytes in the wrong order would give a different
// key and fail the comparison.
constexpr uint64_t kKey = 0x0102030405060708;

// Each case pairs a frame with the Notice expected, or nullopt where parse_notice must refuse it:
// trailing bytes, truncation, an escalation byte of 0 or 5, other kinds, and the relay's own
// ground request.
TEST(ParseNotice, ReadsTheThreeNoticeKindsAndRefusesEverythingElse) {
  using K = Notice::Kind;
  struct Case {
    std::string frame;
    std::optional<Notice> want;
  } cases[] = {
      {conviction(kKey), Notice{K::kConviction, kKey, 0}},
      {escalation(kKey, 0), Notice{K::kEscalation, kKey, 0}},
      {escalation(7, 3), Notice{K::kEscalation, 7, 3}},
      {grounding(UINT64_MAX), Notice{K::kGrounding, UINT64_MAX, 0}},
      {"", std::nullopt},
      {conviction(kKey) + "x", std::nullopt},
      {conviction(kKey).substr(0, 8), std::nullopt},
      {grounding(1) + "x", std::nullopt},
      {escalation(1, 0).substr(0, 9), std::nullopt},
      {std::string(1, '\x06') + '\x00' + be64(1), std::nullopt},  // reason code 0
      {std::string(1, '\x06') + '\x05' + be64(1), std::nullopt},  // reason code 5
      {std::string(1, '\x00') + be64(1), std::nullopt},           // a state frame
      {std::string(1, '\x05') + be64(1), std::nullopt},
      {ground_request(1), std::nullopt},  // the relay's own, not a notice
  };
  for (const Case& c : cases) {
    const auto got = parse_notice(c.frame);
    // ASSERT ends the test on the first mismatch in presence, so the field checks below never read
    // an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << testing::PrintToString(c.frame);
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind);
    EXPECT_EQ(got->key, c.want->key);
    EXPECT_EQ(got->reason, c.want->reason);
  }
  // Checks is_notice over every possible kind byte rather than only the ones above, so exactly 4,
  // 6 and 7 count as notices.
  for (int kind = 0; kind < 256; ++kind) {
    EXPECT_EQ(proto::is_notice(static_cast<uint8_t>(kind)), kind == 4 || kind == 6 || kind == 7) << kind;
  }
}

// Id 0 checks that eight zero bytes are written rather than skipped.
TEST(GroundRequest, IsKindEightAndTheIdBigEndian) {
  EXPECT_EQ(ground_request(kKey), std::string(1, '\x08') + be64(kKey));
  EXPECT_EQ(ground_request(0), std::string(1, '\x08') + std::string(8, '\0'));
}

// Escalation 9 is recorded three times (reasons 1, 2, 1 by reporters 100, 200, 300) and becomes
// one entry with 3 reports. The grounding of id 9 is a separate entry, which is why size is 2, and
// the escalation shows grounded true once that grounding is held.
TEST(Ledger, ARepeatedNoticeIsCountedOnTheEntryItAlreadyHas) {
  Ledger ledger;
  EXPECT_EQ(ledger.record(escalation(9, 1), 100), Ledger::Outcome::kRecorded);
  EXPECT_EQ(ledger.record(escalation(9, 2), 200), Ledger::Outcome::kRecorded);  // other reason
  EXPECT_EQ(ledger.record(escalation(9, 1), 300), Ledger::Outcome::kRecorded);
  EXPECT_EQ(ledger.record(grounding(9), 200), Ledger::Outcome::kRecorded);
  EXPECT_EQ(ledger.size(), 2u);
  const auto j = ledger.to_json();
  ASSERT_EQ(j["escalations"].size(), 1u);
  const auto& e = j["escalations"][0];
  EXPECT_EQ(e["id"], 9);
  EXPECT_EQ(e["reports"], 3);
  EXPECT_EQ(e["reported_by"], 100);  // the first reporter, with its reason
  // The reason is reason 1 from the first record, not reason 2 from the second.
  EXPECT_EQ(e["reason"], "BoundNotEstablished");
  EXPECT_EQ(e["grounded"], true);
  EXPECT_EQ(j["groundings"][0]["reports"], 1);
  EXPECT_TRUE(j["convicted"].empty());
}

// The JSON taken after one valid record must equal the JSON after four refused frames, so a
// kMalformed outcome leaves entries, counts and reporters untouched.
TEST(Ledger, AMalformedNoticeChangesNothing) {
  Ledger ledger;
  ledger.record(conviction(1), 2);
  const auto before = ledger.to_json();
  // The last frame carries reason byte 9, that is code 8, beyond the four named reason codes.
  for (const std::string& bad : {std::string(), conviction(1).substr(0, 5), ground_request(1),
                                 std::string(1, '\x06') + '\x09' + be64(1)}) {
    EXPECT_EQ(ledger.record(bad, 3), Ledger::Outcome::kMalformed);
  }
  EXPECT_EQ(ledger.to_json(), before);
}

// The reporter shown for a conviction is the first reporter that is not the convicted node itself.
// It falls back to the node when the node is the only reporter, and reports still counts every
// record.
TEST(Ledger, AnotherMembersReportOfAConvictionReplacesTheConvictedNodesOwn) {
  struct Case {
    std::vector<uint64_t> reporters;
    uint64_t shown;
  } cases[] = {
      {{5, 6, 7}, 6},  // the convicted node 5 first: the next one takes its place
      {{6, 5, 7}, 6},
      {{5, 5}, 5},     // nobody else yet
      {{8, 5}, 8},
  };
  for (const Case& c : cases) {
    Ledger ledger;
    for (const uint64_t r : c.reporters) {
      ASSERT_EQ(ledger.record(conviction(5), r), Ledger::Outcome::kRecorded);
    }
    const auto j = ledger.to_json();
    EXPECT_EQ(j["convicted"][0]["reported_by"], c.shown);
    EXPECT_EQ(j["convicted"][0]["reports"], c.reporters.size());
  }
  // Only convictions: a grounding's first reporter stays whoever it was.
  Ledger ledger;
  ledger.record(grounding(5), 5);
  ledger.record(grounding(5), 6);
  EXPECT_EQ(ledger.to_json()["groundings"][0]["reported_by"], 5);
}

// Convictions are filled with keys 0 to kMaxEntries-1. A new key then returns kFull, while a
// repeat of key 0 still counts (reports 2) and an escalation goes into its own kind's room, giving
// size kMaxEntries + 1.
TEST(Ledger, EachKindIsBoundedAndAFullKindStillCountsWhatItHolds) {
  Ledger ledger;
  for (uint64_t i = 0; i < Ledger::kMaxEntries; ++i) {
    ASSERT_EQ(ledger.record(conviction(i), 1), Ledger::Outcome::kRecorded);
  }
  EXPECT_EQ(ledger.record(conviction(Ledger::kMaxEntries), 1), Ledger::Outcome::kFull);
  EXPECT_EQ(ledger.record(conviction(0), 2), Ledger::Outcome::kRecorded);
  EXPECT_EQ(ledger.record(escalation(0, 0), 1), Ledger::Outcome::kRecorded);
  EXPECT_EQ(ledger.size(), Ledger::kMaxEntries + 1);
  EXPECT_EQ(ledger.to_json()["convicted"][0]["reports"], 2);

  // Without room to grow, only entries already held are counted.
  Ledger closed;
  closed.record(grounding(1), 1);
  // With may_grow false a new key is refused as kFull even though this kind holds only one entry.
  EXPECT_EQ(closed.record(grounding(2), 1, /*may_grow=*/false), Ledger::Outcome::kFull);
  EXPECT_EQ(closed.record(grounding(1), 1, /*may_grow=*/false), Ledger::Outcome::kRecorded);
  EXPECT_EQ(closed.size(), 1u);
}

// 200 seeded random keys are recorded in random order under two kinds, and after sorting, position
// i of both lists must hold keys[i]. The size assertion expects the seeded draws to be distinct
// keys.
TEST(Ledger, ListsEachKindInAscendingKeyOrder) {
  std::mt19937_64 rng(11);
  Ledger ledger;
  std::vector<uint64_t> keys;
  for (int i = 0; i < 200; ++i) {
    keys.push_back(rng());
    ledger.record(conviction(keys.back()), 1);
    ledger.record(escalation(keys.back(), static_cast<uint8_t>(i % 4)), 1);
  }
  std::sort(keys.begin(), keys.end());
  const auto j = ledger.to_json();
  ASSERT_EQ(j["convicted"].size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(j["convicted"][i]["node_id"], keys[i]);
    EXPECT_EQ(j["escalations"][i]["id"], keys[i]);
  }
}

// Escalation r carries reason r, so ascending id order lines the names array up with reason codes
// 0 to 3.
TEST(Ledger, NamesEveryReasonCode) {
  const char* names[] = {"DistributionalDrift", "BoundNotEstablished", "PrimitiveGrounding",
                         "DerivationConflict"};
  Ledger ledger;
  for (uint8_t r = 0; r < 4; ++r) ledger.record(escalation(r, r), 1);
  const auto j = ledger.to_json();
  for (uint8_t r = 0; r < 4; ++r) EXPECT_EQ(j["escalations"][r]["reason"], names[r]);
}

// Id 3 was recorded with reason 0 by reporter 1; restore replaces its reporter, count and reason
// outright (42, 17, reason 2). It also adds a conviction that no record created.
TEST(Ledger, RestoreSetsAnEntryAsAnotherRecordKeepsIt) {
  Ledger ledger;
  ledger.record(escalation(3, 0), 1);
  ledger.restore(Notice{Notice::Kind::kEscalation, 3, 2}, 42, 17);
  ledger.restore(Notice{Notice::Kind::kConviction, 9, 0}, 43, 2);
  const auto j = ledger.to_json();
  EXPECT_EQ(j["escalations"][0]["reported_by"], 42);
  EXPECT_EQ(j["escalations"][0]["reports"], 17);
  EXPECT_EQ(j["escalations"][0]["reason"], "PrimitiveGrounding");
  EXPECT_EQ(j["convicted"][0]["node_id"], 9);
  EXPECT_EQ(ledger.size(), 2u);
}

// Restoring convictions for nodes 1 to 3*kMaxEntries keeps only nodes 1 through kMaxEntries, as
// the last-element check shows. Later new keys are refused, while node 1 can still be updated.
TEST(Ledger, RestoreKeepsThePerRoomBound) {
  // What N relays wrote to the shared record may hold N times the bound.
  Ledger ledger;
  for (uint64_t node = 1; node <= 3 * Ledger::kMaxEntries; ++node) {
    ledger.restore(Notice{Notice::Kind::kConviction, node, 0}, 7, 1);
  }
  EXPECT_EQ(ledger.size(), Ledger::kMaxEntries);
  // Entries already held are still updated, and other kinds have their own
  // room.
  ledger.restore(Notice{Notice::Kind::kConviction, 1, 0}, 8, 5);
  ledger.restore(Notice{Notice::Kind::kGrounding, 1, 0}, 9, 1);
  const auto j = ledger.to_json();
  ASSERT_EQ(j["convicted"].size(), Ledger::kMaxEntries);
  EXPECT_EQ(j["convicted"][0]["node_id"], 1);
  EXPECT_EQ(j["convicted"][0]["reported_by"], 8);
  EXPECT_EQ(j["convicted"][0]["reports"], 5);
  EXPECT_EQ(j["convicted"].back()["node_id"], Ledger::kMaxEntries);
  EXPECT_EQ(j["groundings"].size(), 1u);
}

}  // namespace
}  // namespace tavrin::relay
