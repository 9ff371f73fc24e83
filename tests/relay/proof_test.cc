/*
 * Tests the signed hello a client sends to the relay. prove_hello adds a proof over a challenge to
 * a hello's JSON text, parse_hello reads it into a Hello, and proven checks that proof against a
 * given challenge. Keys come from seeds filled with one byte, and plain_hello builds the unsigned
 * JSON for a key. The tests cover which fields the proof binds, a key signing for another's
 * identity, malformed proofs and challenges, and proof_message keeping field boundaries
 * unambiguous.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/proof.h"
#include "relay/hello.h"

namespace tavrin::relay {
namespace {

using nlohmann::json;

// A fixed seed gives a repeatable key, and a different fill byte gives a separate key.
SigningKey key_of(uint8_t fill) {
  Seed seed;
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

std::string hex_of(const SigningKey& k) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(k.public_key().data()), 32));
}

// The hello a client of this version sends before it has seen a challenge.
json plain_hello(const SigningKey& k, const std::string& room = "r1",
                 const std::string& name = "alice") {
  json h = {{"api_key", ""}, {"node_id", node_num_of(k.public_key())}, {"pubkey", hex_of(k)},
            {"room", room}, {"room_f", 1}};
  if (!name.empty()) h["name"] = name;
  return h;
}

const std::string kChallenge(64, 'a');
const std::string kOtherChallenge(64, 'b');

// Marks the test failed through EXPECT when parsing fails, yet returns a default Hello so the test
// can go on checking.
Hello parsed(const std::string& text) {
  const auto h = parse_hello(text, Keys{});
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error());
  return h.value_or(Hello{});
}

TEST(HelloProof, AProvenHelloHoldsForItsChallengeOnly) {
  const SigningKey k = key_of(1);
  const Hello h = parsed(prove_hello(plain_hello(k).dump(), k, kChallenge));
  EXPECT_EQ(h.proof.size(), kProofHexDigits);
  EXPECT_EQ(h.name, "alice");
  EXPECT_TRUE(proven(h, kChallenge));
  EXPECT_FALSE(proven(h, kOtherChallenge));
}

// room and name are bound by the proof, so changing either makes proven fail; only room_f may
// change.
TEST(HelloProof, NoFieldItCoversCanBeChangedAfterSigning) {
  const SigningKey k = key_of(1);
  const json good = json::parse(prove_hello(plain_hello(k).dump(), k, kChallenge));
  const std::vector<std::pair<const char*, json>> changes = {
      {"room", "r2"}, {"name", "mallory"}, {"room_f", 9}};
  for (const auto& [field, value] : changes) {
    json h = good;
    h[field] = value;
    // room_f is not covered: it is the member's wish, which it may change.
    EXPECT_EQ(proven(parsed(h.dump()), kChallenge), std::string(field) == "room_f") << field;
  }
  // Removing name altogether also breaks the proof, so an absent name does not verify as the
  // signed one.
  json unnamed = good;
  unnamed.erase("name");
  EXPECT_FALSE(proven(parsed(unnamed.dump()), kChallenge));
}

TEST(HelloProof, AnotherKeyCannotProveForAClaimedKey) {
  const SigningKey victim = key_of(1);
  const SigningKey impostor = key_of(2);
  // The impostor signs a hello that names the victim's key and number.
  const Hello h = parsed(prove_hello(plain_hello(victim).dump(), impostor, kChallenge));
  EXPECT_FALSE(h.proof.empty());
  EXPECT_FALSE(proven(h, kChallenge));
}

TEST(HelloProof, AHelloWithoutProofParsesAndProvesNothing) {
  const Hello h = parsed(plain_hello(key_of(3)).dump());
  EXPECT_TRUE(h.proof.empty());
  EXPECT_FALSE(proven(h, kChallenge));
}

// Uppercase hex, two digits short, two digits extra, a number and null are each refused at parse
// time with an error naming the proof field, rather than parsing into an unproven hello.
TEST(HelloProof, AMalformedProofIsRefusedAsAMalformedHello) {
  const SigningKey k = key_of(1);
  const json good = json::parse(prove_hello(plain_hello(k).dump(), k, kChallenge));
  const std::string sig = good["proof"];
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const json& bad :
       {json(upper), json(sig.substr(2)), json(sig + "00"), json(7), json(nullptr)}) {
    json h = good;
    h["proof"] = bad;
    const auto r = parse_hello(h.dump(), Keys{});
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_NE(r.error().find("\"proof\""), std::string::npos) << r.error();
  }
}

// A name longer than kMaxNameBytes is left out of the parsed Hello, yet the proof still holds
// because it signs the name as sent.
TEST(HelloProof, ANameTooLongToShowIsStillCoveredAsSent) {
  const SigningKey k = key_of(4);
  const std::string long_name(kMaxNameBytes + 1, 'n');
  const Hello h = parsed(prove_hello(plain_hello(k, "r1", long_name).dump(), k, kChallenge));
  EXPECT_TRUE(h.name.empty());
  EXPECT_TRUE(proven(h, kChallenge));
}

// proof_message must give a different message for each pair, so text cannot be shifted between
// room and name across a separator.
TEST(HelloProof, SignedBytesNeverCoincideForDifferentRoomsAndNames) {
  // Texts that a separator alone would run together.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"a|3:b", ""}, {"a", "b"}, {"a|", "b"}, {"a", "|b"}, {"a|1", ":b"}};
  std::vector<std::string> messages;
  for (const auto& [room, name] : fields) {
    messages.push_back(proof_message({kChallenge, room, 7, std::string(64, 'c'), name}));
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    for (size_t j = i + 1; j < messages.size(); ++j) EXPECT_NE(messages[i], messages[j]) << i << j;
  }
}

// The refused cases mark a challenge as 64 lowercase hex digits: 63 digits, uppercase, a non-hex
// letter and the empty string all fail.
TEST(HelloProof, ChallengesAreFreshAndWellFormed) {
  const std::string a = new_challenge();
  const std::string b = new_challenge();
  EXPECT_TRUE(is_challenge(a));
  EXPECT_NE(a, b);
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g'), std::string()}) {
    EXPECT_FALSE(is_challenge(bad)) << bad;
  }
}

// prove_hello returns its input unchanged both for a challenge that is not hex and for text that
// is not a JSON object.
TEST(HelloProof, AMalformedChallengeLeavesTheHelloUnproven) {
  const SigningKey k = key_of(5);
  const std::string hello = plain_hello(k).dump();
  EXPECT_EQ(prove_hello(hello, k, "not hex"), hello);
  EXPECT_EQ(prove_hello("[1]", k, kChallenge), "[1]");
}

}  // namespace
}  // namespace tavrin::relay
