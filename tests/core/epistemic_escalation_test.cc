// Escalations: ids, the two JSON forms, the bounded store and grounding; the
// learning episodes; the derivation check; the drift report and what is
// announced to the relay.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <nlohmann/json.hpp>

#include "core/epistemic/derivation.h"
#include "core/epistemic/episode.h"
#include "core/epistemic/escalation.h"
#include "core/epistemic/json.h"
#include "core/epistemic/announce.h"
#include "core/epistemic/report.h"

namespace tavrin::epistemic {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Builds a claim whose 32-byte payload hash is one repeated byte, so distinct claims are cheap to
// make. Source stays at its default, which the JSON test reads back as null.
CompetingClaim claim(uint8_t fill, uint64_t node, int64_t at = 0) {
  CompetingClaim c;
  c.payload_hash.fill(fill);
  c.node_id = node;
  c.asserted_at = at;
  return c;
}

// Reads the first eight bytes of the SHA-256 digest as a big-endian integer, the reduction the id
// test expects escalation_id to apply. sodium_init must already have succeeded.
uint64_t digest_prefix(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  uint64_t v = 0;
  // Each step shifts the value left by 8 and ors in the next byte, so digest byte 0 ends in the
  // top bits: bytes 01 02 … 08 give 0x0102030405060708.
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

// ordered_json keeps keys in the order they appear in the text, so this returns the serializer's
// key order, which plain json would sort away.
std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// The id helpers are checked against hand-built byte strings: the reason code comes first, then
// each claim's 32-byte hash, node id and time, in list order. Fields outside that list are shown
// to leave the id unchanged.
TEST(Escalation, IdOverReasonAndClaimsOnly) {
  // libsodium must be initialised before digest_prefix calls crypto_hash_sha256; a negative return
  // ends the test.
  ASSERT_GE(sodium_init(), 0);
  // The hashed bytes written out by hand: code, then hash | node BE | at BE.
  std::string bytes(1, '\x01');
  bytes += std::string(32, '\xab') + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
           std::string(8, '\xff');  // asserted_at -1
  bytes += std::string(32, '\x00') + std::string(7, '\0') + "\x09" + std::string(7, '\0') + "\x05";
  // The claim order matches the byte string above: the 0xab claim first, then the zero-hash claim
  // with node 9 at time 5.
  const std::vector<CompetingClaim> claims = {claim(0xab, 0x0102030405060708, -1), claim(0, 9, 5)};
  EXPECT_EQ(escalation_id(EscalationReason::BoundNotEstablished, claims), digest_prefix(bytes));
  // With no claims the only hashed input is the reason code byte, so an empty claim list gives an
  // id that depends on the reason alone.
  EXPECT_EQ(escalation_id(EscalationReason::PrimitiveGrounding, {}), digest_prefix("\x02"));

  // Alerts, links and the log stay out of the id; reason and claims do not.
  Escalation a = make_escalation(EscalationReason::DistributionalDrift, claims, {{7}});
  Escalation b = make_escalation(EscalationReason::DistributionalDrift, claims, {});
  b.linked_conflicts = {1, 2};
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, make_escalation(EscalationReason::DerivationConflict, claims, {}).id);
  // Swapping the two claims changes the id, so claims are hashed in list order rather than sorted.
  EXPECT_NE(a.id, make_escalation(EscalationReason::DistributionalDrift, {claims[1], claims[0]},
                                  {}).id);
}

TEST(Escalation, ReasonPrecedence) {
  // The three verdicts differ only in which of DriftVerdict's two flags are set; drift sets just
  // the second.
  const DriftVerdict both{true, true}, drift{false, true}, none{false, false};
  struct Case {
    bool primitive;
    int code;
    std::optional<DriftVerdict> analysis;
    std::optional<EscalationReason> want;
  } cases[] = {
      {true, 2, both, EscalationReason::PrimitiveGrounding},  // primitive and drifting
      {false, 2, both, EscalationReason::DerivationConflict},
      {false, 1, both, EscalationReason::BoundNotEstablished},
      {false, 0, drift, EscalationReason::DistributionalDrift},
      {false, 3, none, std::nullopt},
      {false, 3, std::nullopt, std::nullopt},  // formation: no analysis
      {true, 3, std::nullopt, EscalationReason::PrimitiveGrounding},
  };
  // The table fixes the precedence. A primitive key wins over everything, then code 2, then code 1
  // even with a drifting verdict, then a drifting verdict with code 0. Code 3 gives no reason when
  // the analysis is clean or absent.
  for (const Case& c : cases) {
    EXPECT_EQ(escalation_reason(c.primitive, c.code, c.analysis), c.want);
  }
}

TEST(Escalation, DirectAndObjectForms) {
  // A negative time and a source holding quotes check that times stay signed and that the string
  // is escaped in both forms.
  CompetingClaim sourced = claim(3, 11, -4);
  sourced.source = "sensor \"A\"";
  Escalation e = make_escalation(EscalationReason::DerivationConflict, {claim(0xff, 10), sourced},
                                 {{42}});
  e.linked_conflicts = {5};
  e.resolution_log = {{GroundingOutcome::Kind::Refuted, -3},
                      {GroundingOutcome::Kind::Unavailable, 0},
                      {GroundingOutcome::Kind::Confirmed, 9}};

  // The direct form writes keys in declaration order and puts no whitespace between tokens.
  const std::string direct = escalation_json(e);
  // The only space is inside "sensor \"A\"", six characters after the start of "sensor". find(' ')
  // landing there proves that no separator spaces are written.
  EXPECT_EQ(direct.find(' '), direct.find("sensor") + 6);  // only the space inside the string
  const ordered_json d = ordered_json::parse(direct);
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "reason", "competing", "convicted_alerts",
                                                  "linked_conflicts", "resolution_log"}));
  EXPECT_EQ(d["id"].get<uint64_t>(), e.id);
  EXPECT_EQ(d["reason"], "DerivationConflict");
  EXPECT_EQ(keys_of(d["competing"][0]),
            (std::vector<std::string>{"payload_hash", "node_id", "asserted_at", "source"}));
  // The hash is written as an array of 32 numbers rather than a hex string; fill 0xff gives 255 in
  // every slot.
  EXPECT_EQ(d["competing"][0]["payload_hash"], std::vector<int>(32, 255));
  EXPECT_TRUE(d["competing"][0]["source"].is_null());
  EXPECT_EQ(d["competing"][1]["source"], "sensor \"A\"");
  EXPECT_EQ(d["competing"][1]["asserted_at"], -4);
  // Each convicted alert is written as a fixed reason text next to its node id.
  EXPECT_EQ(d["convicted_alerts"][0]["reason"], "L1 equivocation conviction (ACFA)");
  EXPECT_EQ(d["convicted_alerts"][0]["node_id"], 42);
  EXPECT_EQ(d["linked_conflicts"], std::vector<int>{5});
  // Outcomes that carry a time become an object keyed by their kind, while Unavailable is written
  // as a bare string and its time of 0 is dropped.
  EXPECT_EQ(d["resolution_log"].dump(),
            R"([{"Refuted":{"at":-3}},"Unavailable",{"Confirmed":{"at":9}}])");

  // The object form: same content, keys ascending at every level.
  const std::string object = write_json(escalation_object(e));
  const ordered_json o = ordered_json::parse(object);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"competing", "convicted_alerts", "id",
                                                  "linked_conflicts", "reason",
                                                  "resolution_log"}));
  EXPECT_EQ(keys_of(o["competing"][1]),
            (std::vector<std::string>{"asserted_at", "node_id", "payload_hash", "source"}));
  // Plain json ignores key order, so equal parses show that the two forms carry the same content.
  EXPECT_EQ(json::parse(object), json::parse(direct));
}

TEST(Escalation, GroundingRefutedThenConfirmed) {
  EpistemicState st;
  Escalation e = make_escalation(EscalationReason::DistributionalDrift, {claim(1, 1)}, {});
  st.escalations.store(e);
  // Storing the same escalation twice keeps two entries under one id (the pending count of 2
  // below), so duplicates are not merged.
  st.escalations.store(e);  // same round, same outcome: equal ids
  // An id the store does not hold returns false and adds nothing to grounded_escalations.
  EXPECT_FALSE(ground_escalation(st, e.id + 1, true, 0));
  EXPECT_TRUE(st.grounded_escalations.empty());

  // A refutation is logged and returns true, but the escalation stays pending.
  EXPECT_TRUE(ground_escalation(st, e.id, false, 0));
  EXPECT_EQ(st.escalations.pending_json().size(), 2u);  // refuted: still open
  // A confirmation closes only the first open entry with that id; the second stays pending with an
  // empty log.
  EXPECT_TRUE(ground_escalation(st, e.id, true, 7));
  const auto pending = st.escalations.pending_json();
  ASSERT_EQ(pending.size(), 1u);  // only the first was grounded
  EXPECT_EQ(json::parse(pending[0])["resolution_log"], json::array());
  const auto& first = st.escalations.all().front();
  EXPECT_EQ(write_json(escalation_object(first)).substr(
                write_json(escalation_object(first)).find("\"resolution_log\"")),
            R"("resolution_log":[{"Refuted":{"at":0}},{"Confirmed":{"at":7}}]})");
  EXPECT_EQ(st.grounded_escalations, std::set<uint64_t>{e.id});
  // The next groundings of that id go to the second, still open: the queue
  // drains instead of keeping an escalation no call can reach.
  EXPECT_TRUE(ground_escalation(st, e.id, false, 8));
  ASSERT_EQ(st.escalations.pending_json().size(), 1u);
  EXPECT_EQ(json::parse(st.escalations.pending_json()[0])["resolution_log"],
            json::parse(R"([{"Refuted":{"at":8}}])"));
  EXPECT_TRUE(ground_escalation(st, e.id, true, 9));
  EXPECT_TRUE(st.escalations.pending_json().empty());
  EXPECT_EQ(st.escalations.all().back().resolution_log.size(), 2u);
  EXPECT_EQ(st.escalations.all().front().resolution_log.size(), 2u);
  // All closed: a refutation goes to the first again and reopens it.
  EXPECT_TRUE(ground_escalation(st, e.id, false, 10));
  ASSERT_EQ(st.escalations.pending_json().size(), 1u);
  EXPECT_EQ(st.escalations.all().front().resolution_log.size(), 3u);
  EXPECT_EQ(st.escalations.all().back().resolution_log.size(), 2u);
}

TEST(Escalation, StoreBoundAndEviction) {
  // The escalations differ only in node id, so each i gives its own id, and nth(i) can be rebuilt
  // later to look that id up.
  auto nth = [](uint64_t i) {
    return make_escalation(EscalationReason::DistributionalDrift, {claim(0, i)}, {});
  };
  EscalationStore s;
  // The store fills to 256 entries and stays at 256 on every later store.
  for (uint64_t i = 0; i < 256; ++i) s.store(nth(i));
  ASSERT_EQ(s.all().size(), 256u);
  // None confirmed: the oldest goes.
  s.store(nth(256));
  EXPECT_EQ(s.all().size(), 256u);
  EXPECT_EQ(s.all().front().id, nth(1).id);
  EXPECT_EQ(s.all().back().id, nth(256).id);
  // With confirmed ones, the oldest confirmed goes, whatever its place.
  s.ground(nth(100).id, true, 1);
  // nth(50) is only refuted, so it stays open and is never chosen for eviction ahead of the
  // confirmed entries.
  s.ground(nth(50).id, false, 1);
  s.ground(nth(200).id, true, 1);
  // Eviction takes the oldest confirmed entry, nth(100), from the middle and leaves the front
  // nth(1) where it is.
  s.store(nth(257));
  EXPECT_EQ(s.all().size(), 256u);
  EXPECT_EQ(s.all().front().id, nth(1).id);
  for (const auto& e : s.all()) EXPECT_NE(e.id, nth(100).id);
  s.store(nth(258));
  for (const auto& e : s.all()) EXPECT_NE(e.id, nth(200).id);
  EXPECT_EQ(s.all().front().id, nth(1).id);
  s.store(nth(259));  // no confirmed left: the oldest again
  EXPECT_EQ(s.all().front().id, nth(2).id);
  // Both confirmed entries have been evicted, so all 256 remaining entries count as open,
  // including the refuted nth(50).
  EXPECT_EQ(s.open().size(), 256u);
}

TEST(Escalation, ClaimsAlertsAndOutcomesAreBounded) {
  // A round with more contributions (and convictions) than the bound, as a
  // member with many keys could make: the first ones are kept, in order,
  // and the id is that of the kept claims.
  std::vector<CompetingClaim> claims;
  std::vector<ConvictedAlert> alerts;
  // The claims differ only in node id, so the last kept claim shows exactly where the list was
  // cut.
  for (uint64_t i = 0; i < kMaxClaims + 500; ++i) claims.push_back(claim(7, i));
  for (uint64_t i = 0; i < kMaxAlerts + 500; ++i) alerts.push_back(ConvictedAlert{i});
  const Escalation e = make_escalation(EscalationReason::DistributionalDrift, claims, alerts);
  ASSERT_EQ(e.competing.size(), kMaxClaims);
  ASSERT_EQ(e.convicted_alerts.size(), kMaxAlerts);
  EXPECT_EQ(e.competing.back().node_id, kMaxClaims - 1);
  EXPECT_EQ(e.convicted_alerts.back().node_id, kMaxAlerts - 1);
  // The id covers only the first kMaxClaims claims, so dropped claims cannot change it.
  EXPECT_EQ(e.id, escalation_id(e.reason, std::span(claims).first(kMaxClaims)));

  // A stream of groundings keeps the latest kMaxOutcomes outcomes.
  EscalationStore s;
  s.store(e);
  // Outcomes alternate confirmed and refuted on one entry. Grounding a closed entry still returns
  // true and appends, as the earlier test showed. The last outcome, at 999, is odd and so refuted.
  for (int64_t at = 0; at < 1000; ++at) ASSERT_TRUE(s.ground(e.id, at % 2 == 0, at));
  const auto& log = s.all().front().resolution_log;
  ASSERT_EQ(log.size(), kMaxOutcomes);
  EXPECT_EQ(log.front().at, 1000 - static_cast<int64_t>(kMaxOutcomes));
  EXPECT_EQ(log.back().at, 999);
  EXPECT_EQ(log.back().kind, GroundingOutcome::Kind::Refuted);
}

TEST(Notices, AnnouncedIdsStayAsBoundedAsTheStore) {
  EpistemicState st;
  // Marking each escalation announced right after storing it, for three times the capacity, makes
  // evicted ids leave the announced set as well.
  for (uint64_t i = 0; i < 3 * EscalationStore::kCapacity; ++i) {
    st.escalations.store(
        make_escalation(EscalationReason::DistributionalDrift, {claim(9, i)}, {}));
    take_unannounced(st);
  }
  EXPECT_LE(st.announced_escalations.size(), EscalationStore::kCapacity);
  // Every announced id is still in the store, so announced ids are pruned along with eviction.
  for (uint64_t id : st.announced_escalations) EXPECT_TRUE(st.escalations.holds(id));
  // What the store still holds is not announced a second time.
  EXPECT_TRUE(take_unannounced(st).empty());
}

TEST(Episodes, PrecedentRadius) {
  struct Case {
    double distance;
    bool found;
  } cases[] = {{0.0, true}, {4.9, true}, {5.0, true}, {5.1, false}, {1e300, false}};
  for (const Case& c : cases) {
    EpisodeList list;
    const Features proven = {1.0, 2.0, 0.0, 0.0};
    list.record(9, proven, true, std::nullopt, true);  // RequestSourceReverification
    // An episode counts as a precedent only after record_outcome proves it; this call returns true
    // because key 9 was just recorded.
    ASSERT_TRUE(list.record_outcome(9, true, 3));
    // Distance spread over two features: (3, 4) scaled to c.distance.
    const Features probe = {1.0 + 0.6 * c.distance, 2.0 + 0.8 * c.distance, 0.0, 0.0};
    const auto got = list.select_precedent(probe);
    EXPECT_EQ(got.has_value(), c.found) << c.distance;
    if (got) {
      EXPECT_EQ(*got, Strategy::RequestSourceReverification);
    }
  }
}

TEST(Episodes, NearestProvenWinsOlderOnTies) {
  EpisodeList list;
  // The strategy follows record's arguments: (false, none, false) gives Quarantine, (true, none,
  // true) gives RequestSourceReverification, and an explicit strategy is kept as given.
  list.record(1, {0, 0, 0, 0}, false, std::nullopt, false);                       // Quarantine
  list.record(2, {0, 0, 0, 0}, true, std::nullopt, true);                         // Request...
  list.record(3, {1, 0, 0, 0}, true, Strategy::MergeWithCaution, true);           // precedent
  list.record(4, {0, 0, 0, 0}, true, std::nullopt, true);                         // pending only
  // Pending episodes are never candidates, even at distance 0.
  EXPECT_FALSE(list.select_precedent({0, 0, 0, 0}));  // nothing proven yet
  list.record_outcome(3, true, 0);
  // Key 3, at distance 1, is the only proven episode, so it wins even though the unproven ones lie
  // closer.
  EXPECT_EQ(list.select_precedent({0, 0, 0, 0}), Strategy::MergeWithCaution);
  list.record_outcome(2, true, 0);
  list.record_outcome(1, true, 0);
  // Keys 1 and 2 tie at distance 0: the older (key 1, Quarantine) wins.
  EXPECT_EQ(list.select_precedent({0, 0, 0, 0}), Strategy::Quarantine);
  // Refuting the newest episode of key 1 removes it from the candidates.
  list.record_outcome(1, false, 0);
  // With key 1 refuted, key 2 at distance 0 wins; key 4 is still pending and so is ignored.
  EXPECT_EQ(list.select_precedent({0, 0, 0, 0}), Strategy::RequestSourceReverification);
  // An outcome for a key with no episode returns false and changes nothing.
  EXPECT_FALSE(list.record_outcome(77, true, 0));
  // all() keeps insertion order, so index 3 is key 4's episode.
  EXPECT_EQ(list.all()[3].strategy, Strategy::RequestSourceReverification);
  EXPECT_EQ(list.all()[2].strategy, Strategy::MergeWithCaution);
  EXPECT_EQ(strategy_name(Strategy::AllowExperimentalPromotion),
            std::string("AllowExperimentalPromotion"));
}

TEST(Episodes, BoundedAtCapacity) {
  EpisodeList list;
  // Recording kCapacity + 5 episodes drops the five oldest, keys 0 to 4, which leaves key 5 at the
  // front.
  for (uint64_t i = 0; i < EpisodeList::kCapacity + 5; ++i) {
    list.record(i, {0, 0, 0, 0}, false, std::nullopt, false);
  }
  EXPECT_EQ(list.all().size(), EpisodeList::kCapacity);
  EXPECT_EQ(list.all().front().key, 5u);
  EXPECT_FALSE(list.record_outcome(0, true, 0));  // dropped with the oldest
}

// Q16.16 one: kOne / 2 is 0.5 and 6 * kOne is 6.0.
constexpr int64_t kOne = 65536;

TEST(Derivation, Codes) {
  // Fact 1 holds 2.0 stamped 10, and fact 2 holds 0.5 stamped 5.
  const std::map<uint64_t, Fact> facts = {{1, {2 * kOne, 10}}, {2, {kOne / 2, 5}}};
  using V = std::vector<DerivationTerm>;
  const int64_t tol = 66;  // quantise(0.001)
  struct Case {
    const char* what;
    int64_t a;
    V terms;
    std::map<uint64_t, Fact> facts;
    int64_t now, fresh;
    DerivationCode code;
    std::optional<int64_t> repaired;
  } cases[] = {
      {"empty list repairs to 0", kOne / 2, {}, facts, 0, 0, DerivationCode::Repaired, 0},
      {"empty list, already 0", 0, {}, facts, 0, 0, DerivationCode::Consistent, {}},
      // 2 * 2.0 + 4 * 0.5 = 6
      {"consistent", 6 * kOne, {{1, 2 * kOne}, {2, 4 * kOne}}, facts, 20, 0,
       DerivationCode::Consistent, {}},
      {"within tolerance", 6 * kOne + 66, {{1, 2 * kOne}, {2, 4 * kOne}}, facts, 20, 0,
       DerivationCode::Consistent, {}},
      {"clean mismatch repairs", 7 * kOne, {{1, 2 * kOne}, {2, 4 * kOne}}, facts, 20, 0,
       DerivationCode::Repaired, 6 * kOne},
      {"missing premise, mismatch", 7 * kOne, {{1, 2 * kOne}, {3, kOne}}, facts, 20, 0,
       DerivationCode::Conflict, {}},
      {"missing premise, within", 4 * kOne, {{1, 2 * kOne}, {3, kOne}}, facts, 20, 0,
       DerivationCode::Consistent, {}},
      {"no facts at all", kOne, {{1, kOne}}, {}, 0, 0, DerivationCode::Conflict, {}},
      // premise 2 stamped 5, now 20: age 15 > 10
      {"stale premise", 7 * kOne, {{2, kOne}}, facts, 20, 10, DerivationCode::Conflict, {}},
      {"age test off", 7 * kOne, {{2, kOne}}, facts, 20, 0, DerivationCode::Repaired, kOne / 2},
      {"fresh premise", 7 * kOne, {{2, kOne}}, facts, 14, 10, DerivationCode::Repaired, kOne / 2},
      {"stamp in the future", 7 * kOne, {{2, kOne}}, facts, 4, 10, DerivationCode::Conflict, {}},
      {"age overflows", 7 * kOne, {{2, kOne}}, {{2, {kOne, INT64_MIN}}}, INT64_MAX, 10,
       DerivationCode::Conflict, {}},
      // negative weights and floor shift: -1 unit * 0.5 -> -0.5 exact
      {"negative weight", -kOne / 2, {{2, -kOne}}, facts, 0, 0, DerivationCode::Consistent, {}},
  };
  // Each term multiplies a premise's value by its weight, so 2·2.0 + 4·0.5 = 6.0. A mismatch
  // beyond tol (inclusive, as 6.0 + 66 units shows) is repaired to the sum only when every premise
  // is present and no older than fresh. Otherwise it is a conflict. A missing premise within
  // tolerance still counts as consistent. Fresh 0 turns the age test off, and a stamp later than
  // now fails it.
  for (const Case& c : cases) {
    const auto r = check_derivation(c.a, c.terms, tol, c.now, c.fresh, c.facts);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.repaired, c.repaired) << c.what;
  }
}

TEST(Derivation, OverflowIsAConflictWithoutRepair) {
  const std::map<uint64_t, Fact> big = {{1, {INT64_MAX, 0}}, {2, {INT64_MIN, 0}}};
  using V = std::vector<DerivationTerm>;
  // One product fits 128 bits; the sum of four such products does not.
  const V many(4, DerivationTerm{1, INT64_MAX});
  EXPECT_EQ(check_derivation(0, many, 0, 0, 0, big).code, DerivationCode::Conflict);
  // Fits 128 bits but not 64 after the shift: also a conflict, clean premises or not.
  const V wide = {{1, 4 * kOne}};
  // The weight 4·kOne is 2^18, so the product is about 2^81; after the 16-bit shift about 2^65
  // remains, which no int64 holds.
  const auto r = check_derivation(0, wide, 0, 0, 0, big);
  EXPECT_EQ(r.code, DerivationCode::Conflict);
  EXPECT_FALSE(r.repaired);
  // Extreme a and g: the mismatch needs 65 bits and is still seen.
  const V neg = {{2, kOne}};
  // The derived value is INT64_MIN · 1.0 = INT64_MIN. The gap to a = INT64_MAX is about 2^64,
  // beyond a tolerance of INT64_MAX, so the aggregate is repaired to INT64_MIN.
  const auto r2 = check_derivation(INT64_MAX, neg, INT64_MAX, 0, 0, big);
  EXPECT_EQ(r2.code, DerivationCode::Repaired);
  EXPECT_EQ(r2.repaired, INT64_MIN);
}

TEST(Json, ShortestRoundTripFloats) {
  // The values cover the smallest subnormal, the largest double, negative zero and 1e21, where a
  // formatter may switch to exponent notation.
  for (double v : {0.1, 1.0 / 3, 2.5e-300, 1e21, 123456789.125, -0.0, 5e-324, 1.7976931348623157e308}) {
    const std::string s = format_double(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;  // stod refuses subnormals
    // Every output contains '.' or 'e', so a float never reads back as an integer; 1.0 comes out
    // as "1.0".
    EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
  }
  EXPECT_EQ(format_double(0.1), "0.1");
  EXPECT_EQ(format_double(1.0), "1.0");
  // Both NaN and infinity become null, since JSON has no token for either.
  EXPECT_EQ(format_double(std::nan("")), "null");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "null");
}

TEST(Report, KeysAscendingAndNonFiniteAsNull) {
  DriftAnalysis a;
  a.ceiling = std::numeric_limits<double>::infinity();
  a.sprt = std::nan("");
  a.divergence_metric = 0.1;
  // With no escalation, no strategy and empty flags, the escalation, l4_strategy and sigma_x keys
  // are still written, as null.
  const std::string s = drift_report_json(a, nullptr, std::nullopt, {});
  EXPECT_EQ(s.find(' '), std::string::npos);
  const ordered_json r = ordered_json::parse(s);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"drift", "escalation", "l4_strategy",
                                                  "sigma_e_fired", "sigma_r_fired",
                                                  "sigma_t_fired", "sigma_x", "sigma_x_fired"}));
  EXPECT_EQ(keys_of(r["drift"]),
            (std::vector<std::string>{"berry_esseen", "bounded_not_detected", "bounds_confidence",
                                      "ceiling", "divergence_metric", "is_drift", "l2_metric",
                                      "m_max", "renyi", "sprt", "v_ratio"}));
  EXPECT_TRUE(r["drift"]["ceiling"].is_null());
  EXPECT_TRUE(r["drift"]["sprt"].is_null());
  EXPECT_EQ(r["drift"]["divergence_metric"].get<double>(), 0.1);
  // A default analysis still writes v_ratio as a float token, because format_double always adds a
  // '.' or an 'e'.
  EXPECT_TRUE(r["drift"]["v_ratio"].is_number_float());
  EXPECT_TRUE(r["escalation"].is_null());
  EXPECT_TRUE(r["l4_strategy"].is_null());
  EXPECT_TRUE(r["sigma_x"].is_null());

  const Escalation e = make_escalation(EscalationReason::BoundNotEstablished, {claim(1, 2)}, {});
  // Per the checks below, the first flag sets sigma_e_fired, the second sigma_r_fired, and 0.75 is
  // sigma_x.
  SigmaFlags sig{true, false, true, true, 0.75};
  const ordered_json r2 =
      ordered_json::parse(drift_report_json(a, &e, Strategy::MergeWithCaution, sig));
  // The nested escalation uses the sorted object form, with competing first, not the direct form
  // that starts with id.
  EXPECT_EQ(keys_of(r2["escalation"]).front(), "competing");
  EXPECT_EQ(r2["escalation"]["id"].get<uint64_t>(), e.id);
  EXPECT_EQ(r2["l4_strategy"], "MergeWithCaution");
  EXPECT_EQ(r2["sigma_x"].get<double>(), 0.75);
  EXPECT_EQ(r2["sigma_e_fired"], true);
  EXPECT_EQ(r2["sigma_r_fired"], false);
}

}  // namespace
}  // namespace tavrin::epistemic
