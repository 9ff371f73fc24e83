#include "core/trust.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"

namespace tavrin {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Evidence {
  const char* dimension;
  double amount;
};

// Each case records its evidence against one peer (observer "me") and then
// checks one dimension's trust and the peer's overall trust.
struct FormulaCase {
  const char* name;
  std::vector<Evidence> evidence;
  const char* dimension;
  double dimension_trust;
  double peer_trust;
};

TEST(TrustLedger, Formulas) {
  const std::vector<FormulaCase> cases = {
      {"unreported", {}, "integrity", 0.5, 0.5},
      {"0.2 integrity", {{"integrity", 0.2}}, "integrity", 0.8, (5 * 0.5 + 0.8) / 6},
      {"small evidence scores above unreported", {{"gossip", 0.01}}, "gossip", 0.99,
       (5 * 0.5 + 0.99) / 6},
      {"accumulates", {{"model", 0.3}, {"model", 0.3}}, "model", 1.0 - 0.6,
       (5 * 0.5 + (1.0 - 0.6)) / 6},
      {"negative, NaN, zero and -inf change nothing",
       {{"model", 0.3}, {"model", 0.3}, {"model", -0.5}, {"model", kNaN}, {"model", 0.0},
        {"model", -kInf}},
       "model", 1.0 - 0.6, (5 * 0.5 + (1.0 - 0.6)) / 6},
      {"clamps at zero", {{"context", 1.7}}, "context", 0.0, 2.5 / 6},
      {"+inf evidence", {{"context", kInf}, {"context", -kInf}}, "context", 0.0, 2.5 / 6},
      {"first entry NaN stores 0", {{"causality", kNaN}}, "causality", 1.0, 3.5 / 6},
      {"first entry negative stores 0", {{"causality", -3.0}}, "causality", 1.0, 3.5 / 6},
      {"unknown dimension is not scored", {{"honesty", 0.9}}, "honesty", 0.1, 0.5},
      {"all six at 1.0",
       {{"causality", 1.0},
        {"consistency", 1.0},
        {"context", 1.0},
        {"gossip", 1.0},
        {"integrity", 1.0},
        {"model", 1.0}},
       "consistency", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustLedger ledger;
    for (const auto& e : c.evidence) record_evidence(ledger, "peer", e.dimension, "me", e.amount);
    EXPECT_DOUBLE_EQ(dimension_trust(ledger, "peer", c.dimension), c.dimension_trust);
    EXPECT_DOUBLE_EQ(peer_trust(ledger, "peer"), c.peer_trust);
    // Other peers are never touched.
    EXPECT_EQ(peer_trust(ledger, "other"), 0.5);
    // Unknown dimensions are kept all the same.
    if (!c.evidence.empty()) {
      EXPECT_TRUE(ledger.peers.at("peer").contains(c.evidence[0].dimension));
    }
  }
}

TEST(TrustLedger, ExactValueAfterIntegrityEvidence) {
  TrustLedger ledger;
  record_evidence(ledger, "b", "integrity", "me", 0.2);
  // The mean is taken in dimension order: 0.5*4 + 0.8 + 0.5, then / 6.
  EXPECT_EQ(peer_trust(ledger, "b"), (((((0.5 + 0.5) + 0.5) + 0.5) + (1.0 - 0.2)) + 0.5) / 6);
  EXPECT_NEAR(peer_trust(ledger, "b"), 0.55, 1e-15);
}

TEST(TrustLedger, DimensionTrustLevels) {
  TrustLedger ledger;
  ledger.peers["empty-record"];
  ledger.peers["no-observers"]["integrity"];
  ledger.peers["nan"]["integrity"] = {{"a", kNaN}};
  ledger.peers["inf-pair"]["integrity"] = {{"a", kInf}, {"b", -kInf}};
  ledger.peers["two-observers"]["integrity"] = {{"a", 0.25}, {"b", 0.5}};
  ledger.peers["sum-below-zero"]["integrity"] = {{"a", -2.0}};

  EXPECT_EQ(dimension_trust(ledger, "absent", "integrity"), 0.5);
  EXPECT_EQ(dimension_trust(ledger, "empty-record", "integrity"), 0.5);
  EXPECT_EQ(dimension_trust(ledger, "no-observers", "integrity"), 1.0);
  EXPECT_EQ(dimension_trust(ledger, "no-observers", "model"), 0.5);
  EXPECT_EQ(dimension_trust(ledger, "nan", "integrity"), 0.0);
  EXPECT_EQ(dimension_trust(ledger, "inf-pair", "integrity"), 0.0);
  EXPECT_EQ(dimension_trust(ledger, "two-observers", "integrity"), 0.25);
  // A negative sum (only possible in a ledger never merged) is not clamped
  // from above by the formula: 1 - (-2) = 3.
  EXPECT_EQ(dimension_trust(ledger, "sum-below-zero", "integrity"), 3.0);
}

TEST(TrustLedger, RecordedValuesNeverDecreaseNorGoNegative) {
  std::mt19937_64 rng(7);
  const double specials[] = {kNaN, -kInf, -1.0, -0.0, 0.0, 1e-300, 0.5, 1e300};
  TrustLedger ledger;
  double expected = 0.0;
  for (int i = 0; i < 2000; ++i) {
    double amount = (rng() % 4 == 0) ? specials[rng() % std::size(specials)]
                                     : std::uniform_real_distribution<>(-1.0, 1.0)(rng);
    record_evidence(ledger, "p", "gossip", "me", amount);
    const double now = ledger.peers["p"]["gossip"]["me"];
    ASSERT_FALSE(std::isnan(now));
    ASSERT_GE(now, expected);
    if (amount > 0) {
      ASSERT_EQ(now, expected + amount);
    } else {
      ASSERT_EQ(now, expected);
    }
    expected = now;
  }
}

struct MeanCase {
  const char* name;
  std::vector<Evidence> evidence;  // against peer "bad"
  std::vector<std::pair<std::string, double>> contributions;
  double expected;
};

TEST(TrustLedger, WeightedMean) {
  const std::vector<Evidence> zero_everywhere = {{"causality", 1.0}, {"consistency", 1.0},
                                                 {"context", 1.0},   {"gossip", 1.0},
                                                 {"integrity", 1.0}, {"model", 1.0}};
  const double w_bad = (5 * 0.5 + 0.0) / 6;  // "bad" after 1.0 integrity
  const std::vector<MeanCase> cases = {
      {"empty", {}, {}, 0.0},
      {"two unreported peers", {}, {{"a", 1.0}, {"b", 3.0}}, 2.0},
      {"no trust at all: plain mean", zero_everywhere, {{"bad", 1.0}, {"bad", 4.0}}, 2.5},
      {"no trust, one value", zero_everywhere, {{"bad", -7.0}}, -7.0},
      {"down-weighted peer",
       {{"integrity", 1.0}},
       {{"good", 10.0}, {"bad", 40.0}},
       (0.5 * 10.0 + w_bad * 40.0) / (0.5 + w_bad)},
      {"untrusted peer drops out", zero_everywhere, {{"good", 10.0}, {"bad", 1e9}}, 10.0},
      {"duplicates count as often as they occur",
       {},
       {{"a", 1.0}, {"a", 1.0}, {"b", 4.0}},
       2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustLedger ledger;
    for (const auto& e : c.evidence) record_evidence(ledger, "bad", e.dimension, "me", e.amount);
    EXPECT_DOUBLE_EQ(trust_weighted_mean(ledger, c.contributions), c.expected);
  }
}

TEST(TrustLedger, MergeKeepsTheLargerValue) {
  TrustLedger local, received;
  record_evidence(local, "p", "integrity", "obs", 0.5);
  record_evidence(received, "p", "integrity", "obs", 0.2);
  merge_ledger(local, received);
  EXPECT_EQ(local.peers["p"]["integrity"]["obs"], 0.5);
  const TrustLedger once = local;
  merge_ledger(local, received);
  EXPECT_EQ(local, once);

  // The other direction takes the larger value too.
  TrustLedger other;
  record_evidence(other, "p", "integrity", "obs", 0.2);
  merge_ledger(other, once);
  EXPECT_EQ(other, once);
}

TEST(TrustLedger, MergeNeutralisesHostileValues) {
  TrustLedger local;
  record_evidence(local, "p", "integrity", "me", 0.4);
  TrustLedger hostile;
  hostile.peers["p"]["integrity"] = {{"me", kNaN}, {"x", -5.0}, {"y", kNaN}};
  hostile.peers["p"]["model"] = {{"me", -kInf}};
  hostile.peers["q"]["wat"] = {};
  hostile.peers["r"];
  const double before = peer_trust(local, "p");
  merge_ledger(local, hostile);
  EXPECT_EQ(local.peers["p"]["integrity"]["me"], 0.4);
  EXPECT_EQ(local.peers["p"]["integrity"]["x"], 0.0);
  EXPECT_EQ(local.peers["p"]["integrity"]["y"], 0.0);
  // The model entry now exists (at 0), which scores 1.0: a hostile frame can
  // only add entries or raise evidence, never lower a stored value.
  EXPECT_EQ(local.peers["p"]["model"]["me"], 0.0);
  EXPECT_GE(peer_trust(local, "p"), before);
  EXPECT_TRUE(local.peers.contains("q"));
  EXPECT_TRUE(local.peers["q"].contains("wat"));
  EXPECT_TRUE(local.peers.contains("r"));
  for (const auto& [peer, dims] : local.peers) {
    for (const auto& [dim, observers] : dims) {
      for (const auto& [observer, value] : observers) {
        EXPECT_FALSE(std::isnan(value));
        EXPECT_GE(value, 0.0);
      }
    }
  }
}

// A random ledger over a small alphabet, so that the keys of two such
// ledgers overlap often.
TrustLedger random_ledger(std::mt19937_64& rng, bool hostile_values = false) {
  const char* peers[] = {"a", "b", "c", "\xc3\xa9", "ab"};
  const char* dims[] = {"integrity", "model", "gossip", "other", ""};
  const char* observers[] = {"n1", "n2", "n3"};
  TrustLedger l;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    auto& obs = l.peers[peers[rng() % 5]][dims[rng() % 5]];
    if (rng() % 5 == 0) continue;  // leave an empty observer map
    double v = std::uniform_real_distribution<>(0.0, 2.0)(rng);
    if (hostile_values && rng() % 3 == 0) v = (rng() % 2) ? kNaN : -v;
    obs[observers[rng() % 3]] = v;
  }
  return l;
}

TEST(TrustLedger, MergeIsCommutativeAssociativeIdempotent) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300; ++i) {
    const TrustLedger a = random_ledger(rng), b = random_ledger(rng), c = random_ledger(rng);
    TrustLedger ab = a, ba = b;
    merge_ledger(ab, b);
    merge_ledger(ba, a);
    ASSERT_EQ(ab, ba);
    TrustLedger ab_c = ab, a_bc = a, bc = b;
    merge_ledger(ab_c, c);
    merge_ledger(bc, c);
    merge_ledger(a_bc, bc);
    ASSERT_EQ(ab_c, a_bc);
    TrustLedger aa = a;
    merge_ledger(aa, a);
    ASSERT_EQ(aa, a);
    // Merging never lowers the trust digest's inputs: each stored value is
    // at least what either side held.
    for (const auto* side : {&a, &b}) {
      for (const auto& [p, dims] : side->peers) {
        for (const auto& [d, obs] : dims) {
          for (const auto& [o, v] : obs) ASSERT_GE(ab.peers.at(p).at(d).at(o), v);
        }
      }
    }
  }
}

TEST(TrustLedger, MergeOfHostileLedgerNeverLowersTrust) {
  std::mt19937_64 rng(13);
  for (int i = 0; i < 300; ++i) {
    TrustLedger local = random_ledger(rng);
    const TrustLedger hostile = random_ledger(rng, /*hostile_values=*/true);
    const TrustLedger before = local;
    merge_ledger(local, hostile);
    for (const auto& [p, dims] : before.peers) {
      for (const auto& [d, obs] : dims) {
        for (const auto& [o, v] : obs) ASSERT_GE(local.peers.at(p).at(d).at(o), v);
      }
    }
    for (const auto& [p, dims] : local.peers) {
      for (const auto& [d, obs] : dims) {
        for (const auto& [o, v] : obs) {
          ASSERT_FALSE(std::isnan(v));
          ASSERT_GE(v, 0.0);
        }
      }
    }
  }
}

std::string le64(double v) {
  std::string s(8, '\0');
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  return s;
}

TEST(TrustLedger, EncodingLayout) {
  EXPECT_EQ(encode_ledger(TrustLedger{}), std::string(1, '\0'));

  TrustLedger l;
  record_evidence(l, "p", "model", "o2", 0.25);
  record_evidence(l, "p", "model", "o1", 1.0);
  record_evidence(l, "p", "gossip", "o1", 0.5);
  l.peers["\xc3\xa9"];  // sorts after "p" bytewise
  std::string expected;
  expected += '\x02';                                // two peers
  expected += std::string("\x01p", 2) + '\x02';      // "p", two dimensions
  expected += std::string("\x06gossip", 7) + '\x01'; // gossip: one observer
  expected += std::string("\x02o1", 3) + le64(0.5);
  expected += std::string("\x05model", 6) + '\x02';  // model: two observers, o1 first
  expected += std::string("\x02o1", 3) + le64(1.0);
  expected += std::string("\x02o2", 3) + le64(0.25);
  expected += std::string("\x02\xc3\xa9", 3) + '\x00';
  EXPECT_EQ(encode_ledger(l), expected);

  auto back = decode_ledger(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
}

TEST(TrustLedger, DecodeRoundTripAndTruncation) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 200; ++i) {
    const TrustLedger l = random_ledger(rng, /*hostile_values=*/true);
    const std::string body = encode_ledger(l);
    auto back = decode_ledger(body);
    ASSERT_TRUE(back);
    // NaN != NaN, so compare the encodings.
    ASSERT_EQ(encode_ledger(*back), body);
    for (size_t cut = 0; cut < body.size(); ++cut) {
      ASSERT_FALSE(decode_ledger(std::string_view(body).substr(0, cut))) << cut;
    }
  }
}

TEST(TrustLedger, DecodeLenientForms) {
  // Trailing bytes are ignored.
  auto t = decode_ledger(std::string("\x00\xff\xff", 3));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->peers.empty());

  // Keys out of order are sorted; a repeated key replaces the earlier entry
  // with everything under it, at each of the three levels.
  const auto obs = [](std::string_view o, double v) {
    return '\x01' + std::string(o) + le64(v);
  };
  const auto key = [](std::string_view k) { return '\x01' + std::string(k); };
  std::string body;
  body += '\x04';
  body += key("z") + '\x00';
  // peer a: dimensions d (observers o, p) and e
  body += key("a") + '\x02' + key("d") + '\x02' + obs("o", 0.1) + obs("p", 0.4) + key("e") +
          '\x01' + obs("o", 0.5);
  // peer b: dimension d twice, then observer o twice within one dimension
  body += key("b") + '\x02' + key("d") + '\x01' + obs("p", 0.6) + key("d") + '\x02' +
          obs("o", 0.7) + obs("o", 0.2);
  // peer a again, with dimension d only
  body += key("a") + '\x01' + key("d") + '\x02' + obs("o", 0.3) + obs("q", 0.2);
  auto l = decode_ledger(body);
  ASSERT_TRUE(l);
  TrustLedger expected;
  expected.peers["a"]["d"] = {{"o", 0.3}, {"q", 0.2}};
  expected.peers["b"]["d"] = {{"o", 0.2}};
  expected.peers["z"];
  EXPECT_EQ(*l, expected);

  // Strings that are not UTF-8 sink the whole body.
  EXPECT_FALSE(decode_ledger(std::string("\x01\x01\xff\x00", 4)));
  // A count far beyond the bytes present fails without a huge allocation.
  EXPECT_FALSE(decode_ledger(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 9)));
}

TEST(TrustLedger, DecodeOfArbitraryBytesNeverCrashes) {
  std::mt19937_64 rng(19);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(rng() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 5 == 0 ? rng() : rng() % 4);
    auto l = decode_ledger(bytes);
    if (l) {
      // Whatever decodes re-encodes to something that decodes to the same.
      auto again = decode_ledger(encode_ledger(*l));
      ASSERT_TRUE(again);
      ASSERT_EQ(encode_ledger(*again), encode_ledger(*l));
      TrustLedger merged;
      merge_ledger(merged, *l);
      (void)trust_digest(merged);
    }
  }
}

std::string sodium_sha256_hex(const std::string& text) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  char two[3];
  for (unsigned char b : out) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

TEST(TrustDigest, Text) {
  TrustLedger l;
  record_evidence(l, "peer-b", "integrity", "me", 0.2);
  EXPECT_EQ(trust_digest_piece(l, "peer-b"),
            "causality:0.500000|consistency:0.500000|context:0.500000|gossip:0.500000|"
            "integrity:0.800000|model:0.500000");
  record_evidence(l, "peer-a", "model", "me", 5.0);
  record_evidence(l, "peer-a", "gossip", "me", 1.0 / 3.0);
  EXPECT_EQ(trust_digest_piece(l, "peer-a"),
            "causality:0.500000|consistency:0.500000|context:0.500000|gossip:0.666667|"
            "integrity:0.500000|model:0.000000");
  ensure_sodium();
  EXPECT_EQ(trust_digest(l),
            sodium_sha256_hex("peer-a" + trust_digest_piece(l, "peer-a") + "peer-b" +
                              trust_digest_piece(l, "peer-b")));
  // The empty ledger hashes the empty text.
  EXPECT_EQ(trust_digest(TrustLedger{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TrustDigest, KnownAnswer) {
  TrustLedger l;
  record_evidence(l, "b", "integrity", "me", 0.2);
  // SHA-256 of "bcausality:0.500000|...|integrity:0.800000|model:0.500000",
  // computed by Python's hashlib.
  EXPECT_EQ(trust_digest(l), "0f1cb3fcdfeb4fdc3e9dc30ba06e51135ecc3665fe5b7639e414453f6e318cfb");
}

TEST(TrustDigest, MovesOnlyWithRoundedTrust) {
  struct Step {
    const char* peer;
    const char* dimension;
    double amount;
    bool moves;
  };
  const Step steps[] = {
      {"p", "integrity", 0.2, true},      // new peer
      {"p", "integrity", 0.0, false},     // nothing changes
      {"p", "honesty", 3.0, false},       // unscored dimension
      {"p", "model", 1e-7, true},         // 0.5 -> 0.9999999 prints 1.000000
      {"p", "model", 1e-8, false},        // 0.99999989 still prints 1.000000
      {"p", "context", 2.0, true},        // 0.5 -> 0
      {"p", "context", 0.1, false},       // already 0.000000
      {"p", "integrity", kNaN, false},    // ignored
      {"p", "integrity", -0.5, false},    // ignored
      {"p", "integrity", 0.1, true},      // 0.8 -> 0.7
      {"q", "whatever", 0.0, true},       // a peer appears, even unscored
  };
  TrustLedger l;
  std::string last = trust_digest(l);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.peer) + "/" + s.dimension);
    record_evidence(l, s.peer, s.dimension, "me", s.amount);
    const std::string now = trust_digest(l);
    EXPECT_EQ(now != last, s.moves);
    EXPECT_EQ(now.size(), 64u);
    last = now;
  }
}

}  // namespace
}  // namespace tavrin
