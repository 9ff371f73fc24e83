/*
 * Tests signed member announcements: encode_member signs a room, a display name and an issue time
 * with a key, and decode_member checks the signature and the room and yields the node number
 * derived from the public key together with the name and time. accept_member folds decoded bodies
 * into a BlackboardState, keeping the newest announcement per node, and room_members lists the
 * members of one room heard recently enough. Keys come from fixed seeds and times from the fixed
 * kT0, so every run is the same.
 */
#include "net/member.h"

#include <gtest/gtest.h>

#include <string>

#include "core/codec.h"
#include "net/frame.h"

namespace tavrin::net {
namespace {

// The seed is filled with one byte value, so the same fill always gives the same key and different
// fills give different keys.
SigningKey key_of(uint8_t fill) {
  Seed s;
  s.fill(fill);
  return SigningKey::from_seed(s);
}

// A fixed wall-clock instant, so the freshness arithmetic does not depend on when the test runs.
constexpr auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

TEST(Member, RoundTripNamesTheKeysNodeNumber) {
  const SigningKey k = key_of(1);
  const std::string frame = encode_member(k, "room", "alice", 42);
  ASSERT_EQ(static_cast<uint8_t>(frame[0]), kind::kMember);
  // decode_member takes the body without the kind byte and the room it is expected to belong to.
  auto a = decode_member(std::string_view(frame).substr(1), "room");
  ASSERT_TRUE(a);
  // The node number is computed from the signing key's public key, not supplied by the caller.
  EXPECT_EQ(a->node_num, node_num_of(k.public_key()));
  EXPECT_EQ(a->node_id, "alice");
  EXPECT_EQ(a->issued_ms, 42u);
}

// Every single-byte change of a valid body, another room, trailing bytes and
// every truncation are refused: a name is only ever taken from an intact
// announcement signed by the key it names.
TEST(Member, AnyAlterationIsRefused) {
  const std::string body = encode_member(key_of(1), "room", "alice", 42).substr(1);
  EXPECT_FALSE(decode_member(body, "other room"));
  EXPECT_FALSE(decode_member(body + '\0', "room"));
  // Every strict prefix, from empty to one byte short, is refused.
  for (size_t n = 0; n < body.size(); ++n) EXPECT_FALSE(decode_member(body.substr(0, n), "room"));
  for (size_t i = 0; i < body.size(); ++i) {
    std::string bad = body;
    // Flipping the low bit of each byte in turn.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(decode_member(bad, "room")) << "byte " << i;
  }
}

TEST(Member, ASignatureCannotBeMovedToAnotherKey) {
  // Mallory signs "alice" with her key but puts Alice's public key in front.
  const SigningKey alice = key_of(1), mallory = key_of(2);
  // The body is signed by the second key; the reads below skip the leading varint and the key
  // bytes, leaving the rest of the signed content and the signature.
  const std::string mine = encode_member(mallory, "room", "alice", 42).substr(1);
  Reader r(mine);
  r.read_varint().value();
  r.read_bytes().value();
  const size_t rest = r.remaining();
  std::string forged;
  // Rebuilt with the same leading varint and the first key's public key, followed by the second
  // key's unchanged rest.
  write_varint(forged, 1);
  const PublicKey& pk = alice.public_key();
  write_bytes(forged, std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
  forged += mine.substr(mine.size() - rest);
  // The signature does not verify under the substituted key, so the name cannot be claimed for it.
  EXPECT_FALSE(decode_member(forged, "room"));
}

TEST(Member, NamesAreClippedAtACharacterBoundary) {
  std::string name = "a";
  // One ASCII byte and 200 two-byte characters make 401 bytes.
  for (int i = 0; i < 200; ++i) name += "\xc3\xa9";  // 401 bytes
  auto a = decode_member(encode_member(key_of(1), "r", name, 1).substr(1), "r");
  ASSERT_TRUE(a);
  // 255 bytes is the 'a' plus 127 two-byte characters; taking 256 would split a character, so the
  // clipped name stays valid UTF-8.
  EXPECT_EQ(a->node_id.size(), 255u);
  EXPECT_TRUE(is_utf8(a->node_id));
  auto empty = decode_member(encode_member(key_of(1), "r", "", 1).substr(1), "r");
  ASSERT_TRUE(empty);
  // An empty name is replaced with "node".
  EXPECT_EQ(empty->node_id, "node");
}

TEST(Member, NewestAnnouncementWinsAndReplaysChangeNothing) {
  BlackboardState st;
  const SigningKey k = key_of(3);
  const uint64_t node = node_num_of(k.public_key());
  auto body = [&](std::string_view name, uint64_t ms) {
    return encode_member(k, "room", name, ms).substr(1);
  };
  accept_member(st, body("first", 10), "room", kT0);
  accept_member(st, body("second", 20), "room", kT0 + std::chrono::seconds(1));
  // An older issue time (10 after 20) is a replay and is dropped.
  accept_member(st, body("replayed", 10), "room", kT0 + std::chrono::seconds(2));
  // The same issue time again does not count as newer, so last_heard stays at kT0 + 1 s.
  accept_member(st, body("second", 20), "room", kT0 + std::chrono::seconds(3));
  auto peers = room_members(st, "room", kT0 + std::chrono::seconds(4));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].node_num, node);
  EXPECT_EQ(peers[0].node_id, "second");
  EXPECT_EQ(peers[0].last_heard, kT0 + std::chrono::seconds(1));
  EXPECT_FALSE(peers[0].convicted);
  // Other rooms are apart, and a silent member drops out of the list.
  EXPECT_TRUE(room_members(st, "roo", kT0).empty());
  // last_heard plus kMemberFreshFor plus one second is past freshness, so the member drops out of
  // the list.
  EXPECT_TRUE(room_members(st, "room", kT0 + std::chrono::seconds(1) + kMemberFreshFor +
                                           std::chrono::seconds(1))
                  .empty());
}

TEST(Member, TheNumberOfMembersKeptIsBounded) {
  BlackboardState st;
  for (size_t i = 0; i < kMaxMembers + 5; ++i) {
    Seed s{};
    // The low eight seed bytes hold i, giving a distinct key and node for each of the kMaxMembers
    // + 5 announcements.
    for (size_t b = 0; b < 8; ++b) s[b] = static_cast<uint8_t>(i >> (8 * b));
    accept_member(st, encode_member(SigningKey::from_seed(s), "r", "n", 1).substr(1), "r", kT0);
  }
  // Five more nodes than the bound announce, and the state keeps exactly kMaxMembers.
  EXPECT_EQ(st.members.size(), kMaxMembers);
}

}  // namespace
}  // namespace tavrin::net
