// Messages in pieces: cutting and the bounded reassembly, against hostile
// and unlucky arrivals.
#include "net/piece.h"

#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "net/frame.h"

namespace tavrin::net {
namespace {

// The first byte is the kind and random bytes follow until the message is exactly `bytes` long;
// with bytes = 1 it is the kind byte alone.
std::string message_of(size_t bytes, uint32_t seed, uint8_t k = kind::kBeliefDelta) {
  std::mt19937 rng(seed);
  std::string m(1, static_cast<char>(k));
  while (m.size() < bytes) m.push_back(static_cast<char>(rng()));
  return m;
}

// The body of each piece frame cut from message.
std::vector<std::string> bodies(const std::string& message, size_t slice) {
  std::vector<std::string> out;
  // Each piece frame starts with kPiece; the body after it is what decode_piece and
  // Reassembler::add take.
  for (const std::string& f : cut(message, slice)) {
    EXPECT_EQ(static_cast<uint8_t>(f[0]), kind::kPiece);
    out.push_back(f.substr(1));
  }
  return out;
}

std::string forged(const Digest& id, uint32_t index, uint32_t count, uint8_t inner,
                   std::string_view bytes) {
  // Lets a test state any id, index, count and inner kind, including values that disagree with the
  // real message.
  return encode_piece(Piece{id, index, count, inner, bytes});
}

TEST(Cut, PiecesCarryTheMessageAndJoinBackToIt) {
  for (size_t size : {2, 3, 99, 100, 101, 1000}) {
    const std::string m = message_of(size, static_cast<uint32_t>(size));
    const auto parts = bodies(m, 10);
    // The kind byte travels as the inner kind, so only size - 1 bytes are sliced: for example 101
    // bytes give 100 bytes in 10 pieces, and 2 bytes give one piece of one byte.
    ASSERT_EQ(parts.size(), (size - 1 + 9) / 10) << size;
    std::string joined(1, m[0]);
    for (size_t i = 0; i < parts.size(); ++i) {
      auto p = decode_piece(parts[i]);
      ASSERT_TRUE(p) << size;
      // The id is the hash of the whole message, kind byte included; that is what the reassembler
      // checks at the end.
      EXPECT_EQ(p->id, sha256(m));
      EXPECT_EQ(p->index, i);
      EXPECT_EQ(p->count, parts.size());
      EXPECT_EQ(p->inner, kind::kBeliefDelta);
      EXPECT_LE(p->bytes.size(), 10u);
      EXPECT_EQ(encode_piece(*p), parts[i]);
      joined += p->bytes;
    }
    EXPECT_EQ(joined, m);
  }
  // Nothing to cut, kinds that never travel in pieces, too many pieces.
  EXPECT_TRUE(cut("\x03", 10).empty());
  EXPECT_TRUE(cut(message_of(50, 1, kind::kPiece), 10).empty());
  EXPECT_TRUE(cut(message_of(50, 1, kind::kSealedBase | kind::kPiece), 10).empty());
  EXPECT_TRUE(cut(message_of(50, 1, kind::kPointer), 10).empty());
  // kMaxPieces + 1 bytes sliced by 1 leave exactly kMaxPieces body bytes, the most allowed; one
  // byte more and nothing is cut at all.
  EXPECT_EQ(cut(message_of(kMaxPieces + 1, 1), 1).size(), kMaxPieces);
  EXPECT_TRUE(cut(message_of(kMaxPieces + 2, 1), 1).empty());
}

TEST(DecodePiece, RefusesMalformedHeaders) {
  const Digest id = sha256("x");
  const std::string good = forged(id, 1, 3, kind::kShield, "abc");
  ASSERT_TRUE(decode_piece(good));
  // Every cut that ends before the trailing "abc" is refused.
  for (size_t n = 0; n < good.size() - 3; ++n) {
    EXPECT_FALSE(decode_piece(good.substr(0, n))) << n;  // truncated header
  }
  // A header with no bytes after it is refused: each piece must carry at least one byte.
  EXPECT_FALSE(decode_piece(good.substr(0, good.size() - 3)));  // no bytes
  // An index equal to the count, a count of zero and a count above kMaxPieces are each refused.
  EXPECT_FALSE(decode_piece(forged(id, 3, 3, kind::kShield, "a")));
  EXPECT_FALSE(decode_piece(forged(id, 0, 0, kind::kShield, "a")));
  EXPECT_FALSE(decode_piece(forged(id, 0, kMaxPieces + 1, kind::kShield, "a")));
  for (uint8_t inner : {kind::kPiece, uint8_t(kind::kSealedBase | kind::kPiece), kind::kPointer}) {
    EXPECT_FALSE(decode_piece(forged(id, 0, 2, inner, "a"))) << int(inner);
  }
  // An index past 32 bits.
  std::string wide(as_view(id));
  wide += "\xff\xff\xff\xff\x7f";
  wide += "\x02\x01z";
  EXPECT_FALSE(decode_piece(wide));
}

// One arrival: a piece body, or (empty) a beat passing.
using Arrivals = std::vector<std::string>;
// An empty arrival stands for a beat; no piece body is ever empty, so the two cannot be confused.
const std::string kBeat;

struct Case {
  const char* name;
  std::function<Arrivals(const std::string& m, const std::vector<std::string>& p)> arrivals;
  bool delivered;   // the message comes out, once
  size_t open = 0;  // messages still open at the end
  // The delivering arrival must sit at index size - 1 - tail; anything earlier is reported as
  // delivered early.
  size_t tail = 0;  // arrivals after the one that delivers it
};

// Every piece but the last, then `odd`, then the last.
Arrivals odd_one_in(const std::vector<std::string>& p, std::string odd) {
  // The odd piece arrives before the last, while the message is still open, so the genuine last
  // piece can no longer complete it.
  Arrivals a(p.begin(), p.end() - 1);
  a.push_back(std::move(odd));
  a.push_back(p.back());
  return a;
}

// m: a 100-byte message; p: its 9 pieces (slices of 11 bytes).
const Case kCases[] = {
    {"in order", [](auto&, auto& p) { return p; }, true},
    {"reversed",
     [](auto&, auto& p) {
       Arrivals a(p.rbegin(), p.rend());
       return a;
     },
     true},
    {"every piece twice",
     [](auto&, auto& p) {
       Arrivals a;
       for (auto& x : p) a.insert(a.end(), {x, x});
       // Dropping the final duplicate makes the last arrival the one that completes the message.
       a.pop_back();
       return a;
     },
     true},
    {"beats between pieces, fewer than the expiry",
     [](auto&, auto& p) {
       Arrivals a;
       for (auto& x : p) a.insert(a.end(), {x, kBeat, kBeat, kBeat});
       // Three beats per gap stay under the expiry of four; the trailing beats are removed so the
       // last arrival is the last piece.
       a.resize(a.size() - 3);
       return a;
     },
     true},
    {"a gap of the expiry drops what was held",
     [](auto&, auto& p) {
       Arrivals a(p.begin(), p.begin() + 5);
       // Four beats after five pieces reach the expiry and drop them; the four remaining pieces
       // start a new message that is still open at the end.
       a.insert(a.end(), 4, kBeat);
       a.insert(a.end(), p.begin() + 5, p.end());
       return a;
     },
     false, 1},
    {"other bytes at a held index end the reassembly",
     [](auto& m, auto& p) {
       return odd_one_in(p, forged(sha256(m), 3, 9, m[0], "not these bytes"));
     },
     false, 1},
    {"another count ends the reassembly",
     [](auto& m, auto& p) { return odd_one_in(p, forged(sha256(m), 8, 10, m[0], "x")); },
     false, 1},
    {"another inner kind ends the reassembly",
     [](auto& m, auto& p) { return odd_one_in(p, forged(sha256(m), 8, 9, kind::kTrust, "x")); },
     false, 1},
    {"slices that do not hash to the id",
     [](auto& m, auto& p) {
       Arrivals a(p.begin(), p.end() - 1);
       // All nine indices are filled, but the joined bytes do not hash to the id, so the message
       // is discarded and nothing stays open.
       a.push_back(forged(sha256(m), 8, 9, m[0], "forged tail"));
       return a;
     },
     false, 0},
    {"a message over the size limit",
     [](auto& m, auto&) {
       Arrivals a;
       for (uint32_t i = 0; i < 3; ++i) {
         // Three pieces of 90 bytes are 270 bytes, over message_bytes of 200, so the message is
         // dropped.
         a.push_back(forged(sha256(m), i, 3, m[0], std::string(90, 'a')));
       }
       return a;
     },
     false, 0},
    {"a count that alone exceeds the size limit",
     [](auto& m, auto&) { return Arrivals{forged(sha256(m), 0, 500, m[0], "a")}; }, false, 0},
    {"a message taken in is skipped when it comes again",
     [](auto&, auto& p) {
       Arrivals a = p;
       // After delivery the second full send yields nothing; tail 9 accounts for those nine
       // arrivals.
       a.insert(a.end(), p.begin(), p.end());
       return a;
     },
     true, 0, 9},
    {"pieces of two sends complete one message",
     [](auto&, auto& p) {
       Arrivals a(p.begin(), p.begin() + 4);
       // Two beats stay under the expiry, so the first four pieces are still held; the second full
       // send repeats them and completes the message.
       a.insert(a.end(), 2, kBeat);
       a.insert(a.end(), p.begin(), p.end());
       return a;
     },
     true},
};

TEST(Reassembler, HostileAndUnluckyArrivals) {
  PieceLimits limits;
  limits.message_bytes = 200;
  limits.held_bytes = 1000;
  limits.open_messages = 4;
  limits.expiry_beats = 4;
  const std::string m = message_of(100, 9);
  // The message is 100 bytes: 99 after the kind byte, in 11-byte slices, give 9 pieces.
  const auto p = bodies(m, 11);
  ASSERT_EQ(p.size(), 9u);
  for (const Case& c : kCases) {
    // A fresh reassembler for each case, so nothing held carries over.
    Reassembler r(limits);
    const Arrivals arrivals = c.arrivals(m, p);
    size_t delivered = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
      if (arrivals[i].empty()) {
        r.tick();
        continue;
      }
      if (auto out = r.add(arrivals[i])) {
        ++delivered;
        EXPECT_EQ(*out, m) << c.name;
        EXPECT_EQ(i, arrivals.size() - 1 - c.tail) << c.name << ": delivered early";
      }
    }
    EXPECT_EQ(delivered, c.delivered ? 1u : 0u) << c.name;
    EXPECT_EQ(r.open_messages(), c.open) << c.name;
    EXPECT_LE(r.held_bytes(), limits.held_bytes) << c.name;
    if (c.open == 0) {
      // Nothing open means no bytes may remain held.
      EXPECT_EQ(r.held_bytes(), 0u) << c.name;
    }
  }
}

TEST(Reassembler, StaysWithinItsBoundsAndTheNewestStillCompletes) {
  PieceLimits limits;
  limits.message_bytes = 4000;
  limits.held_bytes = 5000;
  limits.open_messages = 3;
  Reassembler r(limits);
  // Many half-sent messages, then one sent whole: bytes and open messages
  // never pass their bounds, the oldest give way, and the last completes.
  for (uint32_t i = 0; i < 20; ++i) {
    // 3000-byte messages in 100-byte slices give 30 pieces; all but the last are sent, so each
    // message stays open holding up to 2900 bytes and older ones must give way to the 5000-byte
    // and three-message limits.
    const auto p = bodies(message_of(3000, i), 100);
    for (size_t j = 0; j + 1 < p.size(); ++j) {
      EXPECT_FALSE(r.add(p[j]));
      ASSERT_LE(r.held_bytes(), limits.held_bytes);
      ASSERT_LE(r.open_messages(), limits.open_messages);
    }
  }
  // 3500 bytes fit within message_bytes of 4000, so the newest message still completes after all
  // the evictions.
  const std::string last = message_of(3500, 99);
  std::optional<std::string> out;
  for (const auto& b : bodies(last, 100)) out = r.add(b);
  EXPECT_EQ(out, last);
  // A message larger than all that may be held never starts.
  Reassembler tight(PieceLimits{6000, 50, 3, 4, 8});
  // 60-byte slices of a 200-byte message: with at most 50 bytes held, no piece can be kept and
  // nothing is delivered.
  for (const auto& b : bodies(message_of(200, 3), 60)) EXPECT_FALSE(tight.add(b));
  EXPECT_LE(tight.held_bytes(), 50u);
}

TEST(Reassembler, ArbitraryPiecesNeverCompleteAMessage) {
  // Random headers over a few ids and counts: whatever the order, nothing
  // that does not hash to its id comes out.
  std::mt19937 rng(3);
  PieceLimits limits;
  limits.held_bytes = 4096;
  limits.open_messages = 8;
  Reassembler r(limits);
  for (int i = 0; i < 20000; ++i) {
    // Twelve possible ids and counts of 1 to 4 make ids collide with mismatched counts, indices
    // and inner kinds.
    const Digest id = sha256(std::to_string(rng() % 12));
    const uint32_t count = 1 + rng() % 4;
    std::string bytes(1 + rng() % 40, static_cast<char>('a' + rng() % 3));
    auto out = r.add(forged(id, rng() % count, count, static_cast<uint8_t>(rng() % 3), bytes));
    if (out) {
      // A delivered message must hash to its id; random bytes will in practice never do so.
      EXPECT_EQ(sha256(*out), id);
    }
    // About one tick in fifty arrivals, so some partial messages expire along the way.
    if (rng() % 50 == 0) r.tick();
    ASSERT_LE(r.held_bytes(), limits.held_bytes);
    ASSERT_LE(r.open_messages(), limits.open_messages);
  }
}

}  // namespace
}  // namespace tavrin::net
