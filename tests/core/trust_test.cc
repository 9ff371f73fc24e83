#include "core/trust.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/identity.h"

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
      {"0.2 integrity", {{"integrity", 0.2}}, "integrity", 0.4, (5 * 0.5 + 0.4) / 6},
      {"small evidence scores just below unreported", {{"gossip", 0.01}}, "gossip",
       0.5 * 0.99, (5 * 0.5 + 0.5 * 0.99) / 6},
      {"accumulates", {{"model", 0.3}, {"model", 0.3}}, "model", 0.5 * (1.0 - 0.6),
       (5 * 0.5 + 0.5 * (1.0 - 0.6)) / 6},
      {"negative, NaN, zero and -inf change nothing",
       {{"model", 0.3}, {"model", 0.3}, {"model", -0.5}, {"model", kNaN}, {"model", 0.0},
        {"model", -kInf}},
       "model", 0.5 * (1.0 - 0.6), (5 * 0.5 + 0.5 * (1.0 - 0.6)) / 6},
      {"clamps at zero", {{"context", 1.7}}, "context", 0.0, 2.5 / 6},
      {"+inf evidence", {{"context", kInf}, {"context", -kInf}}, "context", 0.0, 2.5 / 6},
      {"first entry NaN stores 0, the unreported score", {{"causality", kNaN}}, "causality",
       0.5, 0.5},
      {"first entry negative stores 0", {{"causality", -3.0}}, "causality", 0.5, 0.5},
      {"unknown dimension is not scored", {{"honesty", 0.9}}, "honesty", 0.05, 0.5},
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
  // The mean is taken in dimension order: 0.5*4 + 0.4 + 0.5, then / 6.
  EXPECT_EQ(peer_trust(ledger, "b"),
            (((((0.5 + 0.5) + 0.5) + 0.5) + 0.5 * (1.0 - 0.2)) + 0.5) / 6);
  EXPECT_NEAR(peer_trust(ledger, "b"), 2.9 / 6, 1e-15);
}

TEST(TrustLedger, DimensionTrustLevels) {
  TrustLedger ledger;
  ledger.peers["empty-record"];
  ledger.peers["no-observers"]["integrity"];
  ledger.peers["nan"]["integrity"] = {{"a", {kNaN, {}}}};
  ledger.peers["inf-pair"]["integrity"] = {{"a", {kInf, {}}}, {"b", {-kInf, {}}}};
  ledger.peers["two-observers"]["integrity"] = {{"a", {0.25, {}}}, {"b", {0.5, {}}}};
  ledger.peers["sum-below-zero"]["integrity"] = {{"a", {-2.0, {}}}};

  EXPECT_EQ(dimension_trust(ledger, "absent", "integrity"), 0.5);
  EXPECT_EQ(dimension_trust(ledger, "empty-record", "integrity"), 0.5);
  // An empty observer map is no evidence at all, not a perfect score.
  EXPECT_EQ(dimension_trust(ledger, "no-observers", "integrity"), 0.5);
  EXPECT_EQ(dimension_trust(ledger, "no-observers", "model"), 0.5);
  EXPECT_EQ(dimension_trust(ledger, "nan", "integrity"), 0.0);
  EXPECT_EQ(dimension_trust(ledger, "inf-pair", "integrity"), 0.0);
  EXPECT_EQ(dimension_trust(ledger, "two-observers", "integrity"), 0.125);
  // A negative sum (only possible in a ledger built by hand) is held at the
  // unreported score: nothing scores above it.
  EXPECT_EQ(dimension_trust(ledger, "sum-below-zero", "integrity"), 0.5);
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
    const double now = ledger.peers["p"]["gossip"]["me"].value;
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
  EXPECT_EQ(local.peers["p"]["integrity"]["obs"].value, 0.5);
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
  hostile.peers["p"]["integrity"] = {{"me", {kNaN, {}}}, {"x", {-5.0, {}}}, {"y", {kNaN, {}}}};
  hostile.peers["p"]["model"] = {{"me", {-kInf, {}}}};
  hostile.peers["q"]["wat"] = {};
  hostile.peers["r"];
  const double before = peer_trust(local, "p");
  merge_ledger(local, hostile);
  EXPECT_EQ(local.peers["p"]["integrity"]["me"].value, 0.4);
  EXPECT_EQ(local.peers["p"]["integrity"]["x"].value, 0.0);
  EXPECT_EQ(local.peers["p"]["integrity"]["y"].value, 0.0);
  // The model entry now exists at 0, which scores as unreported: entries at
  // zero neither lower nor raise trust, and no stored value went down.
  EXPECT_EQ(local.peers["p"]["model"]["me"].value, 0.0);
  EXPECT_EQ(peer_trust(local, "p"), before);
  EXPECT_TRUE(local.peers.contains("q"));
  EXPECT_TRUE(local.peers["q"].contains("wat"));
  EXPECT_TRUE(local.peers.contains("r"));
  for (const auto& [peer, dims] : local.peers) {
    for (const auto& [dim, observers] : dims) {
      for (const auto& [observer, e] : observers) {
        EXPECT_FALSE(std::isnan(e.value));
        EXPECT_GE(e.value, 0.0);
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
    obs[observers[rng() % 3]] = ::tavrin::Evidence{v, {}};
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
          for (const auto& [o, v] : obs) ASSERT_GE(ab.peers.at(p).at(d).at(o).value, v.value);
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
        for (const auto& [o, v] : obs) ASSERT_GE(local.peers.at(p).at(d).at(o).value, v.value);
      }
    }
    for (const auto& [p, dims] : local.peers) {
      for (const auto& [d, obs] : dims) {
        for (const auto& [o, v] : obs) {
          ASSERT_FALSE(std::isnan(v.value));
          ASSERT_GE(v.value, 0.0);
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
  expected.peers["a"]["d"] = {{"o", {0.3, {}}}, {"q", {0.2, {}}}};
  expected.peers["b"]["d"] = {{"o", {0.2, {}}}};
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
            "integrity:0.400000|model:0.500000");
  record_evidence(l, "peer-a", "model", "me", 5.0);
  record_evidence(l, "peer-a", "gossip", "me", 1.0 / 3.0);
  EXPECT_EQ(trust_digest_piece(l, "peer-a"),
            "causality:0.500000|consistency:0.500000|context:0.500000|gossip:0.333333|"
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
  // SHA-256 of "bcausality:0.500000|...|integrity:0.400000|model:0.500000",
  // computed by Python's hashlib.
  EXPECT_EQ(trust_digest(l), "8e21a28878525b4eaed0751a31951b3e3b79ec8948dbf6d7b69dfab043666335");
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
      {"p", "model", 1e-7, false},        // 0.5 -> 0.49999995 still prints 0.500000
      {"p", "model", 2e-6, true},         // 0.49999895 prints 0.499999
      {"p", "context", 2.0, true},        // 0.5 -> 0
      {"p", "context", 0.1, false},       // already 0.000000
      {"p", "integrity", kNaN, false},    // ignored
      {"p", "integrity", -0.5, false},    // ignored
      {"p", "integrity", 0.1, true},      // 0.4 -> 0.35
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

SigningKey key_of(uint8_t n) {
  Seed seed{};
  seed.fill(n);
  return SigningKey::from_seed(seed);
}

std::string hex_of(const SigningKey& k) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(k.public_key().data()), 32));
}

// Takes every entry with a fresh budget; returns what happened to each.
std::vector<Taken> take(TrustLedger& l, const std::vector<SignedEvidence>& entries,
                        std::string_view own = {}) {
  std::vector<Taken> out;
  for (const auto& e : entries) {
    size_t budget = 1;
    out.push_back(merge_signed(l, e, own, &budget));
  }
  return out;
}

TEST(SignedEvidence, OnlyTheNamedObserverCanSign) {
  ensure_sodium();
  const SigningKey honest = key_of(1), hostile = key_of(2);
  const SignedEvidence genuine = sign_evidence(honest, "h3", "integrity", 0.2);

  SignedEvidence forged = sign_evidence(hostile, "h3", "integrity", 0.9);
  forged.observer = honest.public_key();  // claims to be the honest observer
  SignedEvidence raised = genuine;
  raised.value = 0.9;  // a larger value under the genuine signature
  SignedEvidence moved = genuine;
  moved.peer = "h4";  // the genuine signature over another peer
  SignedEvidence other_dim = genuine;
  other_dim.dimension = "model";
  SignedEvidence zero_sig = genuine;
  zero_sig.signature = Signature{};

  TrustLedger l;
  for (const auto& bad : {forged, raised, moved, other_dim, zero_sig}) {
    EXPECT_EQ(take(l, {bad}), std::vector<Taken>{Taken::kBadSignature});
  }
  EXPECT_TRUE(l.peers.empty());
  EXPECT_EQ(take(l, {genuine}), std::vector<Taken>{Taken::kKept});
  EXPECT_EQ(l.peers.at("h3").at("integrity").at(hex_of(honest)).value, 0.2);
  // Replays, and forgeries over a held entry, change nothing.
  EXPECT_EQ(take(l, {genuine, forged, raised}),
            (std::vector<Taken>{Taken::kNotLarger, Taken::kBadSignature, Taken::kBadSignature}));
  EXPECT_DOUBLE_EQ(peer_trust(l, "h3"), (5 * 0.5 + 0.5 * 0.8) / 6);
}

TEST(SignedEvidence, OwnRecordsAreSignedAndGrow) {
  ensure_sodium();
  const SigningKey me = key_of(3);
  TrustLedger mine;
  ASSERT_TRUE(record_signed_evidence(mine, me, "p", "gossip", 0.3));
  ASSERT_TRUE(record_signed_evidence(mine, me, "p", "gossip", -1.0));  // changes nothing
  ASSERT_TRUE(record_signed_evidence(mine, me, "p", "gossip", 0.2));
  const auto entries = signed_entries(mine);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].observer, me.public_key());
  EXPECT_DOUBLE_EQ(entries[0].value, 0.5);
  // A peer takes it, and an earlier signed value replayed after it is stale.
  TrustLedger theirs;
  const SignedEvidence older = sign_evidence(me, "p", "gossip", 0.3);
  EXPECT_EQ(take(theirs, {entries[0], older}),
            (std::vector<Taken>{Taken::kKept, Taken::kNotLarger}));
  EXPECT_EQ(theirs, mine);
  // Unsigned entries never leave in signed form.
  record_evidence(mine, "q", "model", "someone", 0.4);
  EXPECT_EQ(signed_entries(mine).size(), 1u);
}

// No sequence of signed entries, from any observers, raises a peer's trust
// or any dimension's, nor lifts it above the unreported score.
TEST(SignedEvidence, NothingRaisesTrust) {
  ensure_sodium();
  std::mt19937_64 rng(23);
  const SigningKey keys[] = {key_of(4), key_of(5), key_of(6)};
  const double values[] = {0.0, 1e-9, 0.1, 0.5, 2.0, kInf, kNaN, -0.5, -kInf};
  const char* dims[] = {"integrity", "model", "other"};
  TrustLedger l;
  for (int i = 0; i < 300; ++i) {
    const double before = peer_trust(l, "p");
    const double before_dim = dimension_trust(l, "p", "integrity");
    const auto& k = keys[rng() % 3];
    take(l, {sign_evidence(k, "p", dims[rng() % 3], values[rng() % std::size(values)])});
    ASSERT_LE(peer_trust(l, "p"), before);
    ASSERT_LE(dimension_trust(l, "p", "integrity"), before_dim);
    ASSERT_LE(peer_trust(l, "p"), kUnreportedTrust);
  }
}

TEST(SignedEvidence, MergeIsOrderIndependentAndIdempotent) {
  ensure_sodium();
  std::mt19937_64 rng(29);
  const SigningKey keys[] = {key_of(7), key_of(8)};
  std::vector<SignedEvidence> pool;
  for (int i = 0; i < 40; ++i) {
    const char* peers[] = {"a", "b"};
    const char* dims[] = {"integrity", "gossip"};
    pool.push_back(sign_evidence(keys[rng() % 2], peers[rng() % 2], dims[rng() % 2],
                                 std::uniform_real_distribution<>(0.0, 1.0)(rng)));
  }
  TrustLedger first;
  take(first, pool);
  for (int round = 0; round < 20; ++round) {
    std::vector<SignedEvidence> shuffled = pool;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Some entries twice, as the relay may deliver them.
    shuffled.insert(shuffled.end(), pool.begin(), pool.begin() + (rng() % 10));
    TrustLedger again;
    take(again, shuffled);
    ASSERT_EQ(again, first);
  }
  // Merging a ledger's own entries into it changes nothing.
  TrustLedger twice = first;
  take(twice, signed_entries(first));
  EXPECT_EQ(twice, first);
}

TEST(SignedEvidence, BoundsDropBeforeChecking) {
  ensure_sodium();
  const SigningKey me = key_of(9), hostile = key_of(10), other = key_of(11);
  TrustLedger l;
  // An observer at its bound: a new entry is dropped without a check (the
  // budget is left as it was); a larger value for a held entry still goes.
  ASSERT_EQ(take(l, {sign_evidence(hostile, "p", "model", 0.1)}),
            std::vector<Taken>{Taken::kKept});
  l.per_observer[hex_of(hostile)] = kMaxEntriesPerObserver;
  size_t budget = 5;
  EXPECT_EQ(merge_signed(l, sign_evidence(hostile, "q", "model", 0.1), {}, &budget),
            Taken::kOverBound);
  EXPECT_EQ(budget, 5u);
  EXPECT_EQ(merge_signed(l, sign_evidence(hostile, "p", "model", 0.2), {}, &budget),
            Taken::kKept);
  EXPECT_EQ(budget, 4u);
  // Every foreign entry in use: a new observer is refused, the replica's
  // own entries are not.
  l.foreign_entries = kMaxTrustEntries;
  EXPECT_EQ(merge_signed(l, sign_evidence(other, "p", "model", 0.1), hex_of(me), &budget),
            Taken::kOverBound);
  EXPECT_EQ(merge_signed(l, sign_evidence(me, "p", "model", 0.1), hex_of(me), &budget),
            Taken::kKept);
  EXPECT_TRUE(record_signed_evidence(l, me, "r", "model", 0.1));
  // The replica's own bound holds too.
  l.per_observer[hex_of(me)] = kMaxEntriesPerObserver;
  EXPECT_FALSE(record_signed_evidence(l, me, "s", "model", 0.1));
  EXPECT_TRUE(record_signed_evidence(l, me, "r", "model", 0.1));  // held: grows
  // With the budget spent nothing is checked, and nothing is taken.
  budget = 0;
  EXPECT_EQ(merge_signed(l, sign_evidence(hostile, "p", "model", 0.9), {}, &budget),
            Taken::kNoBudget);
  EXPECT_EQ(l.peers.at("p").at("model").at(hex_of(hostile)).value, 0.2);
}

TEST(SignedEvidence, EncodingRoundTripsAndRejectsDamage) {
  ensure_sodium();
  const SigningKey k = key_of(12);
  const std::vector<SignedEvidence> entries = {sign_evidence(k, "p", "integrity", 0.25),
                                               sign_evidence(k, "\xc3\xa9", "", 1.5)};
  std::string body;
  encode_signed(entries, body);
  size_t expected_size = 2;  // version, count
  for (const auto& e : entries) expected_size += signed_size(e);
  EXPECT_EQ(body.size(), expected_size);
  EXPECT_EQ(body.substr(0, 2), std::string("\x01\x02", 2));
  auto back = decode_signed(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);
  for (size_t cut = 0; cut < body.size(); ++cut) {
    ASSERT_FALSE(decode_signed(std::string_view(body).substr(0, cut))) << cut;
  }
  EXPECT_FALSE(decode_signed(body + '\0'));
  std::string v2 = body;
  v2[0] = 2;
  EXPECT_FALSE(decode_signed(v2));
  std::string not_utf8 = body;
  not_utf8[3] = '\xff';  // the first peer's only byte
  EXPECT_FALSE(decode_signed(not_utf8));
}

}  // namespace
}  // namespace tavrin
