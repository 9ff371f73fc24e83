/*
 * Tests the relay's outgoing frame queue and its WebSocket framing. WireFrame wraps a payload in
 * one server frame, and make_frame gives the Frame handles that Outbox queues. A test-side Model
 * states the drop and priority rule, and randomized runs compare the real Outbox against it.
 * Forwarded frames are bounded by count and bytes and dropped oldest first, while the relay's own
 * frames wait in a separate queue capped at kMaxOwn and pop first. on_ready callbacks fire when
 * the queue stops being empty, or for deferred pushes once it is past half a limit, and Wakes
 * collects owed wakeups and runs them later.
 */
#include "relay/outbox.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace tavrin::relay {
namespace {

// Reads a server-to-client WebSocket frame header as any client would: the
// opcode byte, the mask bit, then a 7-bit length, or 126 and a 16-bit length,
// or 127 and a 64-bit length, both big-endian.
struct Header {
  uint8_t first = 0;
  bool masked = false;
  uint64_t length = 0;
  size_t size = 0;
};

// Uses at() so a header shorter than its declared form throws instead of reading past the view.
// size is where the payload starts: a 70000-byte frame has len7 127, extra 8 and size 10.
Header read_header(std::string_view w) {
  Header h;
  h.first = static_cast<uint8_t>(w.at(0));
  h.masked = (static_cast<uint8_t>(w.at(1)) & 0x80) != 0;
  const uint8_t len7 = static_cast<uint8_t>(w.at(1)) & 0x7f;
  const size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.length = len7;
  if (extra > 0) {
    h.length = 0;
    for (size_t i = 0; i < extra; ++i) {
      h.length = (h.length << 8) | static_cast<uint8_t>(w.at(2 + i));
    }
  }
  h.size = 2 + extra;
  return h;
}

// Bytes vary with the index (step 31, wrapping in char), so a reordered or truncated payload fails
// comparison, and a different seed shifts every byte.
std::string payload_of(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31);
  return s;
}

// The sizes straddle each length-form boundary: 125/126 between the 7-bit and 16-bit forms, and
// 65535/65536 between the 16-bit and 64-bit forms.
TEST(WireFrame, IsOneUnmaskedBinaryFrameWithTheShortestLengthForm) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535},
                         size_t{65536}, size_t{70000}}) {
    const std::string payload = payload_of(n, 'a');
    const WireFrame f(payload);
    const Header h = read_header(f.wire());
    EXPECT_EQ(h.first, 0x82) << n;  // FIN, binary
    EXPECT_FALSE(h.masked) << n;
    EXPECT_EQ(h.length, n);
    // A longer form than needed is a protocol error for strict clients.
    EXPECT_EQ(h.size, n < 126 ? 2u : n <= 0xffff ? 4u : 10u) << n;
    EXPECT_EQ(f.wire().size(), h.size + n);
    EXPECT_EQ(f.wire().substr(h.size), payload) << n;
    EXPECT_EQ(f.payload(), payload) << n;
    EXPECT_EQ(f.size(), n);
  }
}

// The queue as documented: forwarded frames keep their order, a full queue
// gives up its oldest forwarded frames for the new one (which is always
// kept), and the relay's own frames come out first and are never given up.
struct Model {
  size_t max_frames, max_bytes;
  std::deque<std::string> forwarded, own;

  // Drops from the front until one more frame fits both bounds, recomputing the bytes each pass.
  // The loop stops on an empty queue, so a payload larger than max_bytes is still kept alone. For
  // example, with max_frames 2 and two frames held, one is dropped before the push.
  size_t push(const std::string& p) {
    size_t dropped = 0;
    auto bytes = [this] {
      size_t b = 0;
      for (const auto& f : forwarded) b += f.size();
      return b;
    };
    while (!forwarded.empty() &&
           (forwarded.size() + 1 > max_frames || bytes() + p.size() > max_bytes)) {
      forwarded.pop_front();
      ++dropped;
    }
    forwarded.push_back(p);
    return dropped;
  }
  // Serves the own queue whenever it holds anything, so forwarded frames wait until every own
  // frame is out.
  std::optional<std::string> pop() {
    std::deque<std::string>& q = own.empty() ? forwarded : own;
    if (q.empty()) return std::nullopt;
    std::string f = q.front();
    q.pop_front();
    return f;
  }
};

// Each round draws new bounds, then mixes forwarded pushes (2 in 5), own pushes (1 in 5) and pops
// (2 in 5). After every step it asserts that drop counts, popped payloads, byte totals and
// emptiness match the model.
TEST(Outbox, MatchesTheQueueRuleOverRandomPushesAndPops) {
  std::mt19937 rng(20260501);
  for (int round = 0; round < 40; ++round) {
    const size_t max_frames = 1 + rng() % 8;
    const size_t max_bytes = 1 + rng() % 400;
    Outbox box(max_frames, max_bytes);
    Model model{max_frames, max_bytes, {}, {}};
    for (int step = 0; step < 300; ++step) {
      const std::string p = payload_of(rng() % 120, static_cast<char>(step));
      switch (rng() % 5) {
        case 0:
        case 1: ASSERT_EQ(box.push(make_frame(p)), model.push(p)); break;
        case 2: {
          const bool taken = box.push_own(make_frame(p));
          // push_own refuses a frame, rather than dropping an older one, once kMaxOwn own frames
          // wait; the model adds a frame only when it is accepted.
          ASSERT_EQ(taken, model.own.size() < Outbox::kMaxOwn);
          if (taken) model.own.push_back(p);
          break;
        }
        default: {
          const Frame f = box.pop();
          const auto want = model.pop();
          ASSERT_EQ(f != nullptr, want.has_value());
          if (f) {
            ASSERT_EQ(f->payload(), *want);
          }
        }
      }
      // bytes() is compared with forwarded frames alone, so own frames do not count toward it.
      size_t bytes = 0;
      for (const auto& f : model.forwarded) bytes += f.size();
      ASSERT_EQ(box.bytes(), bytes);
      ASSERT_EQ(box.empty(), model.forwarded.empty() && model.own.empty());
    }
  }
}

// With room for 2 forwarded frames, ten forwarded pushes leave only fwd8 and fwd9. All own frames
// survive and pop first in push order, and once they are drained push_own accepts again.
TEST(Outbox, OwnFramesHaveABoundedQueueThatForwardedTrafficCannotEmpty) {
  Outbox box(2, 1000);
  size_t own = 0;
  while (box.push_own(make_frame("own" + std::to_string(own)))) ++own;
  EXPECT_EQ(own, Outbox::kMaxOwn);
  EXPECT_FALSE(box.push_own(make_frame("one more")));
  for (int i = 0; i < 10; ++i) box.push(make_frame("fwd" + std::to_string(i)));
  for (size_t i = 0; i < own; ++i) ASSERT_EQ(box.pop()->payload(), "own" + std::to_string(i));
  EXPECT_EQ(box.pop()->payload(), "fwd8");
  EXPECT_EQ(box.pop()->payload(), "fwd9");
  EXPECT_EQ(box.pop(), nullptr);
  EXPECT_TRUE(box.push_own(make_frame("room again")));
}

// Both outboxes get identical pushes, so b gives the pop order that a's batches must follow. A
// batch must be nonempty and within max_frames, and the frames before its last must sum below
// max_bytes. A batch that stops short of max_frames while frames remain must reach max_bytes with
// its last frame.
TEST(Outbox, BatchesComeInPopOrderWithinTheirBounds) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Outbox a(64, 1 << 20), b(64, 1 << 20);
    for (int i = 0; i < 50; ++i) {
      const std::string p = payload_of(1 + rng() % 300, static_cast<char>(i));
      if (rng() % 4 == 0) {
        a.push_own(make_frame(p));
        b.push_own(make_frame(p));
      } else {
        a.push(make_frame(p));
        b.push(make_frame(p));
      }
    }
    const size_t max_frames = 1 + rng() % 10;
    const size_t max_bytes = 1 + rng() % 1000;
    std::vector<Frame> batch;
    while (!a.empty()) {
      batch.clear();
      a.pop_batch(batch, max_frames, max_bytes);
      ASSERT_FALSE(batch.empty());
      ASSERT_LE(batch.size(), max_frames);
      // Only the last frame of a batch may take it to or past the byte bound.
      size_t before_last = 0;
      for (size_t i = 0; i + 1 < batch.size(); ++i) before_last += batch[i]->size();
      ASSERT_LT(before_last, max_bytes);
      if (batch.size() < max_frames && !a.empty()) {
        ASSERT_GE(before_last + batch.back()->size(), max_bytes);
      }
      for (const Frame& f : batch) ASSERT_EQ(f->payload(), b.pop()->payload());
    }
    EXPECT_TRUE(b.empty());
  }
}

// Two pushes to an empty box wake once, since the second finds it nonempty, and own pushes after
// draining wake again. on_ready(nullptr) removes the callback, so a later push calls nothing.
TEST(Outbox, WakesItsWriterOnlyWhenItStopsBeingEmpty) {
  Outbox box(10, 1 << 20);
  int wakes = 0;
  box.on_ready([&] { ++wakes; });
  box.push(make_frame("a"));
  box.push(make_frame("b"));
  EXPECT_EQ(wakes, 1);
  box.pop();
  box.pop();
  box.push_own(make_frame("g"));
  box.push_own(make_frame("h"));
  EXPECT_EQ(wakes, 2);
  box.pop();
  box.pop();
  box.on_ready(nullptr);
  box.push(make_frame("c"));  // no writer any more: nothing to call
  EXPECT_EQ(wakes, 2);
}

// Pushing with wake false defers the callback until the queue holds more than half of max_frames
// or of max_bytes. For example, 6 one-byte frames exceed 5 of 10, 6 frames of 90 bytes total 540
// against 500, and with max_frames 1 the first push is already past half.
TEST(Outbox, AWakePutOffForABurstComesOncePastHalfALimit) {
  struct Case {
    size_t max_frames, max_bytes, frame_bytes;
    int first_wake;  // the push (1-based) that wakes the writer
  } cases[] = {
      {10, 1 << 20, 1, 6},  // 6 frames > half of 10
      {100, 1000, 90, 6},   // 540 bytes > half of 1000
      {1, 1 << 20, 1, 1},
  };
  for (const Case& c : cases) {
    Outbox box(c.max_frames, c.max_bytes);
    int wakes = 0;
    box.on_ready([&] { ++wakes; });
    int pushes = 0;
    while (wakes == 0 && pushes < 50) {
      box.push(make_frame(std::string(c.frame_bytes, 'x')), /*wake=*/false);
      ++pushes;
    }
    EXPECT_EQ(pushes, c.first_wake) << c.max_frames << "/" << c.max_bytes;
    // The extra push drops one frame only when max_frames is 1, since the other cases still have
    // room; wake() then calls the callback directly.
    EXPECT_EQ(box.push(make_frame("y"), false), c.max_frames == 1 ? 1u : 0u);
    const int before = wakes;
    box.wake();
    EXPECT_EQ(wakes, before + 1);
  }
}

// Owing a wake calls nothing until run. full still holds its frame and is woken once, while
// drained was emptied by pop and is skipped. run clears the owed list, as empty() and a second run
// that wakes nobody show.
TEST(Wakes, WakesEveryOwedWriterWhoseOutboxStillHoldsFrames) {
  auto full = std::make_shared<Outbox>(8, 1000);
  auto drained = std::make_shared<Outbox>(8, 1000);
  int full_wakes = 0, drained_wakes = 0;
  full->on_ready([&] { ++full_wakes; });
  drained->on_ready([&] { ++drained_wakes; });
  full->push(make_frame("x"), false);
  drained->push(make_frame("y"), false);
  drained->pop();
  Wakes wakes;
  wakes.owe(full);
  wakes.owe(drained);
  EXPECT_FALSE(wakes.empty());
  EXPECT_EQ(full_wakes + drained_wakes, 0);
  wakes.run();
  EXPECT_EQ(full_wakes, 1);
  EXPECT_EQ(drained_wakes, 0);
  EXPECT_TRUE(wakes.empty());
  wakes.run();
  EXPECT_EQ(full_wakes, 1);
}

}  // namespace
}  // namespace tavrin::relay
