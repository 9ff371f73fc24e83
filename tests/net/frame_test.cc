/*
 * Tests the frame layer: sealing state-kind frames under per-epoch room keys and opening them
 * again, the deflate-or-store payload encoding, pointer messages that name a sealed frame by its
 * hash, the classification of incoming messages, which kinds a sealed room takes in the clear, the
 * hello JSON text and plain frame building. The helpers work beneath the API: frame_of prepends a
 * kind byte, forge seals any payload under any kind byte and associated-data kind, payload_of
 * opens the cipher directly, and zlib_inflate decodes with zlib so the wire format is checked by
 * an independent inflater. The Sealing fixture shares one RoomKeys; tests that count key
 * derivations or need an empty cache build their own.
 */
#include "net/frame.h"

#include <zlib.h>

#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/orset.h"
#include "core/seal.h"
#include "net/deflate.h"

namespace tavrin::net {
namespace {

// Deterministic for a given seed; each char keeps only the low 8 bits of a 32-bit draw, so every
// byte value can occur.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Kind byte, then the body unchanged; an empty body gives a one-byte frame.
std::string frame_of(uint8_t k, std::string_view body) {
  std::string f(1, static_cast<char>(k));
  f += body;
  return f;
}

// The payload inside a sealed frame, opened with the raw cipher rather than
// with open().
std::string payload_of(std::string_view sealed, const SealKey& key) {
  // A sealed kind byte is 16 plus the plain kind (checked in RoundTripsEveryStateKind), and that
  // plain kind is the one byte of associated data the cipher is bound to. For example, sealed byte
  // 16 gives associated data 0. The cast to uint8_t keeps bytes of 128 and above from turning
  // negative.
  const char inner = static_cast<char>(static_cast<uint8_t>(sealed[0]) - 16);
  // substr(1) drops the kind byte; everything after it is what the cipher produced.
  auto p = unseal_blob(key, sealed.substr(1), std::string_view(&inner, 1));
  EXPECT_TRUE(p.has_value());
  // Returns empty on failure so the test goes on; callers then read p[0], which on an empty
  // std::string is the terminating '\0', so their own check fails instead of crashing.
  return p.value_or("");
}

// A sealed frame built by hand: any kind byte, any payload.
std::string forge(uint8_t kind_byte, uint8_t ad_kind, std::string_view payload,
                  const SealKey& key) {
  // The kind byte and the associated-data kind are chosen apart, so a test can build frames whose
  // cipher verifies while the kind byte breaks the 16-plus-kind rule, or whose kind byte no longer
  // matches the associated data.
  std::string out(1, static_cast<char>(kind_byte));
  const char ad = static_cast<char>(ad_kind);
  EXPECT_TRUE(seal_append(key, payload, std::string_view(&ad, 1), out));
  return out;
}

std::string zlib_inflate(std::string_view in) {
  // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream z{};
  // Negative windowBits selects raw deflate with no zlib header or trailer, which is the format
  // seal writes after the encoding byte.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  // Each pass hands zlib a fresh 4096-byte buffer and keeps only what it wrote (sizeof buf minus
  // avail_out); the loop ends at the end of the stream or at the first error, including running
  // out of input mid-stream.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // Only a stream that reaches its own end counts as complete; truncated deflate data stops with
  // another code and fails here.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

class Sealing : public ::testing::Test {
 protected:
  // key(e) yields the sealing key for epoch e, derived from the secret and the room name on first
  // use (see KeysAreDerivedOncePerEpochAndConnection).
  RoomKeys keys_{"room-secret", "lobby"};
};

TEST_F(Sealing, RoundTripsEveryStateKind) {
  // The 5000 repeated bytes take the deflated path and the 3000 random bytes the stored path; the
  // empty and one-byte bodies check the edges.
  const std::string bodies[] = {"", "x", std::string(5000, 'a'), random_bytes(3000, 1)};
  for (uint8_t k : {kind::kBelief, kind::kShield, kind::kTrust, kind::kBeliefDelta,
                    kind::kBeliefSummary, kind::kSignedTrust}) {
    for (const std::string& body : bodies) {
      auto sealed = seal(frame_of(k, body), keys_.key(0));
      ASSERT_TRUE(sealed);
      EXPECT_EQ(static_cast<uint8_t>((*sealed)[0]), 16 + k);
      auto opened = open(*sealed, keys_, 0);
      ASSERT_TRUE(opened) << "kind " << int(k) << " body " << body.size();
      EXPECT_EQ(opened->kind, k);
      EXPECT_EQ(opened->body, body);
    }
  }
}

// Two seals of the same frame under the same key must differ in the 24 bytes after the kind byte;
// a repeated nonce would make them equal.
TEST_F(Sealing, NonceIsFreshForEveryFrame) {
  const std::string f = frame_of(0, "same body");
  auto a = seal(f, keys_.key(0));
  auto b = seal(f, keys_.key(0));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(1, 24), b->substr(1, 24));
}

// 4000 copies of one byte shrink far below their size, so the payload starts with encoding byte 1
// and is shorter than the body.
TEST_F(Sealing, CompressibleBodiesAreDeflatedOthersStored) {
  const std::string text(4000, 'z');
  auto sealed = seal(frame_of(0, text), keys_.key(0));
  ASSERT_TRUE(sealed);
  const std::string p = payload_of(*sealed, keys_.key(0));
  ASSERT_EQ(p[0], '\x01');
  EXPECT_LT(p.size(), text.size());
  // What we write is plain RFC 1951: another inflater reads it.
  EXPECT_EQ(zlib_inflate(std::string_view(p).substr(1)), text);

  // Random bytes do not shrink (deflate_raw refuses them, see InflateLimitIsExact), and the empty
  // and one-byte bodies cannot shrink either, so all three are stored with encoding byte 0.
  for (const std::string& body : {random_bytes(2000, 7), std::string(), std::string("q")}) {
    const std::string plain = frame_of(2, body);
    auto s = seal(plain, keys_.key(0));
    ASSERT_TRUE(s);
    const std::string q = payload_of(*s, keys_.key(0));
    EXPECT_EQ(q[0], '\x00');
    EXPECT_EQ(q.substr(1), body);
    // Stored: one encoding byte more than the body; the sealed frame is 41
    // bytes longer than the plain one.
    EXPECT_EQ(q.size(), body.size() + 1);
    // Worked example: body "q" makes a 2-byte plain frame, a 2-byte payload and a 43-byte sealed
    // frame. The 41 extra bytes are the 24-byte nonce, the encoding byte and 16 bytes beyond the
    // payload.
    EXPECT_EQ(s->size(), plain.size() + 41);
  }
}

TEST_F(Sealing, OnlyStateKindsAreSealed) {
  // None of these bytes is one of the state kinds sealed in RoundTripsEveryStateKind; 16 and 30
  // are already sealed and pointer bytes. seal refuses every one, and it refuses an empty frame
  // that has no kind byte.
  for (int k : {4, 6, 7, 8, 9, 15, 16, 30}) {
    EXPECT_FALSE(seal(frame_of(static_cast<uint8_t>(k), "body"), keys_.key(0))) << k;
  }
  EXPECT_FALSE(seal("", keys_.key(0)));
}

// Every epoch up to the cap opens, whatever the own epoch: a replica that
// joined after convictions must read the proofs sealed at the room's epoch.
TEST_F(Sealing, EveryEpochUpToTheCapAndOneAboveOwnAreAccepted) {
  const std::string plain = frame_of(0, "belief");
  for (uint32_t own = 0; own <= 9; ++own) {
    for (uint32_t sender = 0; sender <= 10; ++sender) {
      // A fresh RoomKeys for each pair, so keys cached by one case cannot change the result of the
      // next.
      RoomKeys fresh{"room-secret", "lobby"};
      auto sealed = seal(plain, keys_.key(sender));
      ASSERT_TRUE(sealed);
      // The own epoch never exceeds 8, whatever the caller passes.
      const uint32_t capped = std::min(own, kMaxKeyEpoch);
      // Worked values: own 3 gives max(8, 4) = 8, so senders 0 to 8 open and 9 and 10 do not; own
      // 9 is capped to 8, giving max(8, 9) = 9, so sender 9 opens and 10 does not.
      const bool want = sender <= std::max(kMaxKeyEpoch, capped + 1);
      EXPECT_EQ(open(*sealed, fresh, own).has_value(), want)
          << "own epoch " << own << ", sealed with " << sender;
    }
  }
}

TEST_F(Sealing, KeysAreDerivedOncePerEpochAndConnection) {
  auto sealed = seal(frame_of(0, "x"), keys_.key(3));
  ASSERT_TRUE(sealed);
  RoomKeys cache{"room-secret", "lobby"};
  ASSERT_TRUE(open(*sealed, cache, 3));
  // The frame opens under epoch 3 at once, so only that key is derived.
  EXPECT_EQ(cache.derived(), 1u);  // the own epoch is tried first
  ASSERT_TRUE(open(*sealed, cache, 0));
  // With own epoch 0, epochs 0, 1 and 2 are derived and fail, and the cached epoch 3 opens the
  // frame: three new derivations, four in all.
  EXPECT_EQ(cache.derived(), 4u);  // 0, 1, then 2 and 3
  ASSERT_TRUE(open(*sealed, cache, 0));
  // Cached keys are reused, so a repeat open derives nothing.
  EXPECT_EQ(cache.derived(), 4u);
  EXPECT_EQ(cache.key(2), derive_key("room-secret", "lobby", 2));
}

TEST_F(Sealing, OtherSecretOrRoomOpensNothing) {
  auto sealed = seal(frame_of(0, "secret belief"), keys_.key(0));
  ASSERT_TRUE(sealed);
  RoomKeys other_secret{"another-secret", "lobby"};
  RoomKeys other_room{"room-secret", "hall"};
  // Own epoch 8 makes every epoch up to the cap be tried; each key depends on both the secret and
  // the room name, so none of them verifies.
  EXPECT_FALSE(open(*sealed, other_secret, 8));
  EXPECT_FALSE(open(*sealed, other_room, 8));
}

TEST_F(Sealing, MalformedSealedFramesAreRefused) {
  const SealKey& k = keys_.key(0);
  // 100 copies of one byte deflate, so good is a valid frame of plain kind 1 that takes the
  // deflated path.
  const std::string good = *seal(frame_of(1, std::string(100, 'b')), k);
  struct Case {
    const char* what;
    std::string frame;
  };
  std::string flipped = good;
  // Byte 40 lies past the nonce in the sealed part, so the cipher's check fails.
  flipped[40] ^= 1;
  std::string rekinded = good;
  rekinded[0] = 16;  // sealed as kind 1: the associated data no longer matches
  // forge(16, 0, "") is 41 bytes: it verifies but has no encoding byte ("empty payload"), and
  // cutting one byte ("40 bytes") leaves a frame too short to verify. The truncated deflate keeps
  // the first 5 bytes of a valid stream, which never reaches its end.
  const Case cases[] = {
      {"empty", ""},
      {"40 bytes", forge(16, 0, "", k).substr(0, 40)},
      {"kind byte alone", std::string(1, '\x10')},
      {"truncated", good.substr(0, good.size() - 1)},
      {"flipped byte", flipped},
      {"other kind byte", rekinded},
      {"unknown encoding", forge(16, 0, std::string("\x02", 1) + "body", k)},
      {"empty payload", forge(16, 0, "", k)},
      {"corrupt deflate", forge(16, 0, std::string("\x01\xff\xff\xff\xff", 5), k)},
      {"truncated deflate",
       forge(16, 0, std::string(1, '\x01') + deflate_raw(std::string(5000, 'x'), 5000)->substr(0, 5), k)},
      {"not a sealed kind", forge(15, 0, std::string("\x00", 1) + "body", k)},
      {"pointer kind", forge(30, 14, std::string("\x00", 1) + "body", k)},
  };
  // Own epoch 8 lets every epoch up to the cap be tried, so each refusal comes from the frame and
  // not from a missing key.
  for (const Case& c : cases) EXPECT_FALSE(open(c.frame, keys_, 8)) << c.what;
  // Sealed kinds other than 16..19, 21, 26 and 27 are never opened, even
  // when the cipher would verify.
  for (int b = 20; b <= 29; ++b) {
    if (b == 16 + kind::kBeliefSummary || b == 16 + kind::kSignedTrust ||
        b == 16 + kind::kPiece) {
      continue;
    }
    // The associated data matches b - 16, so the cipher verifies and only the kind-byte check
    // refuses these frames.
    const std::string f = forge(static_cast<uint8_t>(b), static_cast<uint8_t>(b - 16),
                                std::string("\x00", 1) + "body", k);
    EXPECT_FALSE(open(f, keys_, 8)) << "kind byte " << b;
  }
  // The shortest frame that opens: the 41 bytes of envelope and tag plus
  // the encoding byte of an empty stored body.
  const std::string shortest = forge(16, 0, std::string("\x00", 1), k);
  // 41 bytes of overhead plus the encoding byte 0 of an empty stored body.
  ASSERT_EQ(shortest.size(), 42u);
  auto opened = open(shortest, keys_, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body, "");
}

TEST_F(Sealing, InflatedBodiesStopAt64MiB) {
  const SealKey& k = keys_.key(0);
  // The limit is inclusive: a body of exactly kMaxBodyBytes opens, and one byte more is refused
  // even though its frame verifies.
  for (size_t size : {kMaxBodyBytes, kMaxBodyBytes + 1}) {
    const std::string zeros(size, '\0');
    auto packed = deflate_raw(zeros, zeros.size());
    ASSERT_TRUE(packed);
    const std::string f = forge(16, 0, std::string(1, '\x01') + *packed, k);
    // Zeros compress by more than 100 to 1, so a tiny frame asks for a huge inflation; open must
    // stop at the cap rather than trust the wire size.
    EXPECT_LT(f.size(), size / 100);  // a bomb: tiny on the wire
    auto opened = open(f, keys_, 0);
    EXPECT_EQ(opened.has_value(), size == kMaxBodyBytes) << size;
    if (opened) {
      EXPECT_EQ(opened->body.size(), size);
    }
  }
}

TEST(Deflate, InflateLimitIsExact) {
  const std::string text = random_bytes(1000, 3) + std::string(100'000, 'r');
  auto packed = deflate_raw(text, text.size());
  ASSERT_TRUE(packed);
  // inflate_raw takes its limit as the largest output allowed: exactly the text's size passes, one
  // byte less is refused.
  EXPECT_EQ(inflate_raw(*packed, text.size()), text);
  EXPECT_FALSE(inflate_raw(*packed, text.size() - 1));
  // An empty input is no deflate stream, so it fails whatever the limit.
  EXPECT_FALSE(inflate_raw("", 100));
  // deflate_raw returns nothing when the output would not be smaller than the limit it is given,
  // here the input size.
  EXPECT_FALSE(deflate_raw(random_bytes(100, 4), 100));  // would not shrink
}

TEST(Pointer, NamesTheSealedFrameByItsHash) {
  const std::string sealed = random_bytes(5000, 9);
  const Pointer p = make_pointer(sealed);
  // 33 bytes: the pointer kind byte 0x1E and the 32-byte SHA-256 of the sealed frame; the name is
  // that hash in hex.
  ASSERT_EQ(p.message.size(), 33u);
  EXPECT_EQ(static_cast<uint8_t>(p.message[0]), 0x1E);
  EXPECT_EQ(p.name, to_hex(sha256(sealed)));
  auto h = is_pointer(p.message);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, sha256(sealed));
  // Only exactly 33 bytes with the 0x1E kind byte count as a pointer; one byte fewer, one more, or
  // another kind byte each yield nothing.
  EXPECT_FALSE(is_pointer(p.message.substr(0, 32)));
  EXPECT_FALSE(is_pointer(p.message + "x"));
  std::string other = p.message;
  other[0] = 0x1F;
  EXPECT_FALSE(is_pointer(other));
}

TEST(Classify, Table) {
  using T = Classified::Type;
  const std::string ptr = make_pointer("frame").message;
  struct Case {
    const char* what;
    std::string msg;
    bool sealed_room;
    T want;
    uint8_t kind;
  };
  // The rules the table fixes: messages under two bytes are ignored; kinds below 16 are plain in
  // either room (filtering them is left to accepted_plain); kind bytes of 16 and up are sealed in
  // a sealed room and ignored in a plain one; a 33-byte 0x1E message is a pointer in a sealed room
  // and ignored in a plain one, while 32 or 34 bytes fall back to sealed.
  const Case cases[] = {
      {"empty", "", true, T::kIgnore, 0},
      {"one byte", std::string(1, '\0'), false, T::kIgnore, 0},
      {"belief, plain room", frame_of(0, "b"), false, T::kPlain, 0},
      {"belief, sealed room", frame_of(0, "b"), true, T::kPlain, 0},
      {"undefined kind 3", frame_of(3, "b"), false, T::kPlain, 3},
      {"ground request", frame_of(8, "12345678"), false, T::kPlain, 8},
      {"kind 15", frame_of(15, "b"), true, T::kPlain, 15},
      {"sealed in plain room", frame_of(16, std::string(60, 's')), false, T::kIgnore, 0},
      {"sealed in sealed room", frame_of(16, std::string(60, 's')), true, T::kSealed, 0},
      {"kind 200 in sealed room", frame_of(200, "xx"), true, T::kSealed, 0},
      {"pointer, sealed room", ptr, true, T::kPointer, 0},
      {"pointer, plain room", ptr, false, T::kIgnore, 0},
      {"32-byte 0x1E", ptr.substr(0, 32), true, T::kSealed, 0},
      {"34-byte 0x1E", ptr + "x", true, T::kSealed, 0},
  };
  for (const Case& c : cases) {
    const Classified got = classify(c.msg, c.sealed_room);
    EXPECT_EQ(got.type, c.want) << c.what;
    if (c.want == T::kPlain) {
      EXPECT_EQ(got.kind, c.kind) << c.what;
      // For plain messages the body is a view of everything after the kind byte.
      EXPECT_EQ(got.body, std::string_view(c.msg).substr(1)) << c.what;
    }
    if (c.want == T::kPointer) {
      EXPECT_EQ(got.hash, sha256("frame"));
    }
  }
}

// In a sealed room only the kinds that always travel in the clear pass
// plain; every state kind, today's and any later one, is refused.
TEST(AcceptedPlain, SealedRoomsTakeOnlyClearKinds) {
  const std::set<uint8_t> clear = {kind::kConviction, kind::kEscalation, kind::kGrounding,
                                   kind::kGroundRequest, kind::kMember};
  // In a plain room all 16 low kinds pass; in a sealed room exactly the five clear kinds pass.
  for (unsigned k = 0; k < 16; ++k) {
    const auto b = static_cast<uint8_t>(k);
    EXPECT_TRUE(accepted_plain(b, false)) << k;
    EXPECT_EQ(accepted_plain(b, true), clear.contains(b)) << k;
  }
  // The state kinds and raw kind numbers checked once more under the sealed-room rule, refused
  // each time.
  for (uint8_t k : {kind::kBelief, kind::kShield, kind::kTrust, uint8_t{3}, uint8_t{5},
                    uint8_t{10}}) {
    EXPECT_FALSE(accepted_plain(k, true)) << int{k};
  }
}

TEST(Hello, MembersInKeyOrderWithANumericNode) {
  const std::string pub(64, 'a');
  const std::string text = hello_text("k\"ey", 5, pub, "r1", 1);
  // Members sorted by key, no whitespace, node_id as a bare number and the quote in the key
  // escaped.
  EXPECT_EQ(text, R"({"api_key":"k\"ey","node_id":5,"pubkey":")" + pub +
                      R"(","room":"r1","room_f":1})");
  // UINT64_MAX must come back exactly, which holds only if it is written as an unsigned integer
  // and not through a double; the UTF-8 room name passes through unchanged.
  const std::string big = hello_text("", UINT64_MAX, pub, "s\xc3\xa9" "ance", 32);
  const auto doc = nlohmann::json::parse(big);
  EXPECT_TRUE(doc["node_id"].is_number_unsigned());
  EXPECT_EQ(doc["node_id"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(doc["room"], "s\xc3\xa9" "ance");
  EXPECT_EQ(big.find(' '), std::string::npos);
  // A display name sorts in among the members; an empty one is left out.
  EXPECT_EQ(hello_text("k", 5, pub, "r1", 1, "agent \"7\""),
            R"({"api_key":"k","name":"agent \"7\"","node_id":5,"pubkey":")" + pub +
                R"(","room":"r1","room_f":1})");
  // An empty display name gives the same text as leaving it out.
  EXPECT_EQ(hello_text("k", 5, pub, "r1", 1, ""), hello_text("k", 5, pub, "r1", 1));
}

TEST(Frame, IsTheKindByteThenTheBody) {
  // A frame is the kind byte followed directly by the body; an empty body gives a single byte.
  EXPECT_EQ(make_frame(kind::kBeliefDelta, "abc"), "\x03" "abc");
  EXPECT_EQ(make_frame(kind::kBeliefSummary, ""), "\x05");
}

}  // namespace
}  // namespace tavrin::net
