// What a program can see of one sync task and how it stops it: the task's
// state, its last error and traffic counts, read by status(), and the
// requests to leave the room (close, a dropped Blackboard, interpreter exit).
//
// The task writes, any thread reads; everything is behind one mutex that is
// never held across a wait. A stop request wakes whatever the task is
// waiting on through the waker the task installs for that wait.
#ifndef TAVRIN_NET_CONTROL_H_
#define TAVRIN_NET_CONTROL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::net {

enum class SyncState {
  kConnecting,  // dialling, handshaking or sending the hello
  kJoined,      // in the room, beating
  kRefused,     // the relay refused the hello; waiting to try again
  kBackingOff,  // the connection failed or ended; waiting to try again
  kClosed,      // stopped for good
};

const char* state_name(SyncState s);

struct SyncStatus {
  SyncState state = SyncState::kConnecting;
  std::string room;
  std::string relay_url;  // without credentials
  std::optional<std::string> last_error;
  std::optional<std::chrono::system_clock::time_point> last_error_at;
  uint64_t frames_sent = 0;
  uint64_t frames_received = 0;
};

class SyncControl {
 public:
  SyncControl(std::string room, std::string relay_url_shown);

  SyncStatus snapshot() const;

  // Task side.
  void set_state(SyncState s);
  void record_error(std::string text);
  void count_sent();
  void count_received();
  // The function that wakes the task's current wait (empty: nothing to wake).
  void set_waker(std::function<void()> waker);
  // The task has ended: the state becomes closed and waiters return.
  void finish();
  // True once after each run of nudge() calls.
  bool take_nudge();

  // Owner side. Asks the task to send what is pending, leave the room and
  // end; returns at once.
  void request_stop();
  bool stop_requested() const;
  // A write is waiting to go out: a task in its room wakes and sends it
  // when the link is idle (a task that is connecting or waiting to retry
  // is left alone; it sends the write with its next beat).
  void nudge();
  // Waits until the task has ended, at most `limit`. True when it has.
  bool wait_finished(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SyncStatus status_;
  bool stop_ = false;
  bool nudged_ = false;
  bool finished_ = false;
  std::function<void()> waker_;
};

// Every task started in this process that has not ended, for the flush at
// interpreter exit.
void register_control(const std::shared_ptr<SyncControl>& c);
// Asks every live task to stop and waits for them all, at most `limit` in
// total.
void stop_all(std::chrono::milliseconds limit);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_CONTROL_H_
