/*
 * Implements the status and stop handle shared between one sync task and its owners, plus a
 * process-wide list of live handles. A single mutex guards the status, the stop, nudge and
 * finished flags and the waker, so task-side writers and owner-side readers never see a
 * half-updated status. request_stop and nudge reach the task by calling its current waker. finish
 * marks the end, fixes the state at closed and wakes wait_finished. stop_all uses the registry to
 * stop every live task at once.
 */
#include "net/control.h"

#include <algorithm>
#include <utility>

namespace tavrin::net {

const char* state_name(SyncState s) {
  switch (s) {
    case SyncState::kConnecting:
      return "connecting";
    case SyncState::kJoined:
      return "joined";
    case SyncState::kRefused:
      return "refused";
    case SyncState::kBackingOff:
      return "backing off";
    case SyncState::kClosed:
      return "closed";
  }
  // Reached only for a value outside the listed enumerators.
  return "closed";
}

SyncControl::SyncControl(std::string room, std::string relay_url_shown) {
  status_.room = std::move(room);
  status_.relay_url = std::move(relay_url_shown);
}

SyncStatus SyncControl::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

void SyncControl::set_state(SyncState s) {
  std::lock_guard lock(mu_);
  // Once finish() has run, the state stays closed even if the task reports a late state change.
  if (!finished_) status_.state = s;
}

void SyncControl::record_error(std::string text) {
  std::lock_guard lock(mu_);
  status_.last_error = std::move(text);
  status_.last_error_at = std::chrono::system_clock::now();
}

void SyncControl::count_sent() {
  std::lock_guard lock(mu_);
  ++status_.frames_sent;
}

void SyncControl::count_received() {
  std::lock_guard lock(mu_);
  ++status_.frames_received;
}

void SyncControl::set_waker(std::function<void()> waker) {
  std::function<void()> old;
  std::lock_guard lock(mu_);
  old.swap(waker_);  // destroyed after the lock is released
  waker_ = std::move(waker);
  // A request that came while nothing could be woken is not lost: the task
  // checks stop_requested() after installing the waker.
}

void SyncControl::finish() {
  std::function<void()> old;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    status_.state = SyncState::kClosed;
    // The waker is moved out under the lock but destroyed after it, and waiters are notified once
    // the lock is free.
    old.swap(waker_);
  }
  cv_.notify_all();
}

void SyncControl::request_stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  // Posting a wake-up is all a waker does: safe under the lock.
  if (waker_) waker_();
}

void SyncControl::nudge() {
  std::lock_guard lock(mu_);
  nudged_ = true;
  // The flag is set in every state, so a task that is not joined still finds it through take_nudge
  // later.
  if (status_.state == SyncState::kJoined && waker_) waker_();
}

bool SyncControl::take_nudge() {
  std::lock_guard lock(mu_);
  // Reading also clears the flag, so three nudges before one take count as one.
  return std::exchange(nudged_, false);
}

bool SyncControl::stop_requested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

bool SyncControl::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Returns false on timeout while finished_ is still false.
  return cv_.wait_for(lock, limit, [this] { return finished_; });
}

namespace {

std::mutex g_registry_mu;
std::vector<std::weak_ptr<SyncControl>>* g_registry = nullptr;  // never freed: used at exit

}  // namespace

void register_control(const std::shared_ptr<SyncControl>& c) {
  std::lock_guard lock(g_registry_mu);
  if (g_registry == nullptr) g_registry = new std::vector<std::weak_ptr<SyncControl>>();
  // Pruning on each registration keeps the list to tasks still alive, plus any that ended since
  // the last one.
  std::erase_if(*g_registry, [](const auto& w) { return w.expired(); });
  g_registry->push_back(c);
}

void stop_all(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<SyncControl>> live;
  {
    std::lock_guard lock(g_registry_mu);
    if (g_registry == nullptr) return;
    for (const auto& w : *g_registry) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  // All tasks are asked first so they wind down together, then share one deadline: with a 500 ms
  // limit and a first task taking 300 ms, the second gets about 200 ms.
  for (const auto& c : live) c->request_stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& c : live) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Waiting ends at the first task still running when its share runs out; later tasks are not
    // waited for.
    if (left.count() <= 0 || !c->wait_finished(left)) break;
  }
}

}  // namespace tavrin::net
