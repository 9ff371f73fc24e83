#include "relay/outbox.h"

namespace tavrin::relay {

WireFrame::WireFrame(std::string_view payload) {
  const size_t n = payload.size();
  header_ = n < 126 ? 2 : n < 65536 ? 4 : 10;
  bytes_.resize(header_ + n);
  char* h = bytes_.data();
  h[0] = static_cast<char>(0x82);
  if (n < 126) {
    h[1] = static_cast<char>(n);
  } else if (n < 65536) {
    h[1] = static_cast<char>(126);
    h[2] = static_cast<char>(n >> 8);
    h[3] = static_cast<char>(n & 0xff);
  } else {
    h[1] = static_cast<char>(127);
    for (size_t i = 0; i < 8; ++i) h[2 + i] = static_cast<char>((uint64_t{n} >> (56 - 8 * i)) & 0xff);
  }
  if (n > 0) payload.copy(h + header_, n);
}

size_t Outbox::push(Frame f, bool wake) {
  const bool was_empty = empty();
  size_t dropped = 0;
  while (!forwarded_.empty() &&
         (forwarded_.size() + 1 > max_frames_ || bytes_ + f->size() > max_bytes_)) {
    bytes_ -= forwarded_.front()->size();
    forwarded_.pop_front();
    ++dropped;
  }
  bytes_ += f->size();
  forwarded_.push_back(std::move(f));
  if (wake) {
    notify(was_empty);
  } else if (forwarded_.size() * 2 > max_frames_ || bytes_ * 2 > max_bytes_) {
    // A wake put off to the end of a burst must not cost frames: a burst
    // larger than the queue would push out its own first frames before the
    // writer ever ran. Past half the limit the writer is woken now, and
    // takes its share between the frames the reader goes on to queue.
    this->wake();
  }
  return dropped;
}

bool Outbox::push_own(Frame f) {
  if (own_.size() >= kMaxOwn) return false;
  const bool was_empty = empty();
  own_.push_back(std::move(f));
  notify(was_empty);
  return true;
}

Frame Outbox::pop() {
  if (!own_.empty()) {
    Frame f = std::move(own_.front());
    own_.pop_front();
    return f;
  }
  if (forwarded_.empty()) return nullptr;
  Frame f = std::move(forwarded_.front());
  forwarded_.pop_front();
  bytes_ -= f->size();
  return f;
}

void Outbox::pop_batch(std::vector<Frame>& out, size_t max_frames, size_t max_bytes) {
  size_t bytes = 0;
  while (out.size() < max_frames && bytes < max_bytes) {
    Frame f = pop();
    if (!f) break;
    bytes += f->size();
    out.push_back(std::move(f));
  }
}

void Wakes::run() {
  // A wake only cancels the writer's wait; the writer runs in a later turn
  // of the loop, so nothing changes the list while it is walked.
  for (const auto& o : owed_) {
    if (!o->empty()) o->wake();
  }
  owed_.clear();
}

void Outbox::notify(bool was_empty) {
  if (was_empty && ready_) ready_();
}

}  // namespace tavrin::relay
