// The bounded send queue of one member.
#ifndef TAVRIN_RELAY_OUTBOX_H_
#define TAVRIN_RELAY_OUTBOX_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::relay {

// One binary message as it goes out on a member's connection: the header of
// an unmasked, unfragmented binary WebSocket frame, then the payload, in one
// buffer. It is framed once and shared by every receiver it is queued for,
// so a fan-out to a room costs one allocation, no copy and no framing per
// member, and each queued frame is a single piece of a gather write.
//
//   0x82, then the payload length: < 126 in one byte; < 65536 as 126 and two
//   bytes big-endian; else 127 and eight bytes big-endian. No mask: frames
//   from a server are never masked.
class WireFrame {
 public:
  explicit WireFrame(std::string_view payload);

  // Header and payload, ready to write.
  std::string_view wire() const { return bytes_; }
  // The message as the member sent it.
  std::string_view payload() const { return std::string_view(bytes_).substr(header_); }
  size_t size() const { return bytes_.size() - header_; }

 private:
  std::string bytes_;
  size_t header_;
};

using Frame = std::shared_ptr<const WireFrame>;

inline Frame make_frame(std::string_view payload) {
  return std::make_shared<const WireFrame>(payload);
}

// Frames waiting to be written to one member. A member that reads slower than
// its room sends must not hold the room back or grow without bound, so when
// the queue is full the oldest forwarded frames are dropped: they are complete
// states that their senders repeat, so the newest copy is the one worth
// keeping. The relay's own frames (ground requests) are not repeated and wait
// in a small queue of their own that forwarded traffic cannot push out.
class Outbox {
 public:
  Outbox(size_t max_frames, size_t max_bytes) : max_frames_(max_frames), max_bytes_(max_bytes) {}

  // Queues a forwarded frame; returns how many older frames were dropped.
  // With `wake` false, a push into an empty outbox does not wake the writer:
  // the caller owes it a wake() once it has queued what it has at hand. It
  // still wakes the writer once the queue is past half its limits.
  size_t push(Frame f, bool wake = true);
  // Queues a frame of the relay's own; false when that queue is full.
  bool push_own(Frame f);
  // The next frame to write, own frames first; null when empty.
  Frame pop();
  // Moves the next frames to `out`, own frames first, as pop would give them
  // one by one: at most `max_frames`, and no more once `max_bytes` are
  // reached (at least one frame when any waits). The writer sends them in
  // one gather write.
  void pop_batch(std::vector<Frame>& out, size_t max_frames, size_t max_bytes);

  bool empty() const { return own_.empty() && forwarded_.empty(); }
  size_t bytes() const { return bytes_; }

  // Called after a push into an empty outbox, so the writer wakes up.
  void on_ready(std::function<void()> f) { ready_ = std::move(f); }
  // Wakes the writer now.
  void wake() {
    if (ready_) ready_();
  }

  // The relay's own frames waiting at most.
  static constexpr size_t kMaxOwn = 64;

 private:
  void notify(bool was_empty);

  size_t max_frames_;
  size_t max_bytes_;
  size_t bytes_ = 0;  // forwarded frames only
  std::deque<Frame> forwarded_;
  std::deque<Frame> own_;
  std::function<void()> ready_;
};

// The writers that one reader owes a wake. Waking a receiver's writer for
// every frame makes it write every frame on its own: one system call, one
// trip through the loopback or network stack and one wake-up of the
// receiving process per frame and receiver, which costs far more than the
// bytes. So a reader queues every frame it already holds in memory without
// waking anyone, noting here each outbox it made non-empty, and wakes them
// all before it goes back to its connection for more: each receiver then
// gets the whole burst in one gather write, and no frame waits for input
// that has not arrived yet.
class Wakes {
 public:
  void owe(std::shared_ptr<Outbox> outbox) { owed_.push_back(std::move(outbox)); }
  // Wakes every writer owed a wake whose outbox still holds frames.
  void run();
  bool empty() const { return owed_.empty(); }

 private:
  std::vector<std::shared_ptr<Outbox>> owed_;
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_OUTBOX_H_
