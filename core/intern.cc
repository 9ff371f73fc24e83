#include "core/intern.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace tavrin {

struct Interned::Entry {
  explicit Entry(std::string_view t) : text(t) {}
  std::atomic<uint64_t> refs{1};
  const std::string text;
};

namespace {

struct Pool {
  std::mutex mu;
  // Keys view the entries' own text, which never moves while they live.
  std::unordered_map<std::string_view, void*> entries;
};

// Never destroyed: handles in static objects may be dropped after main.
Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool;
    // A fork while another thread holds the mutex (a runtime thread
    // decoding a received state) would leave the child a mutex that nobody
    // will ever release: hold it across the fork instead.
    ::pthread_atfork([] { pool().mu.lock(); }, [] { pool().mu.unlock(); },
                     [] { pool().mu.unlock(); });
    return made;
  }();
  return *p;
}

// Made while the program loads, before any thread of ours runs. Made on
// first use instead, a fork while another thread was making it left the
// child waiting for ever on that thread's initialization guard, which no
// thread of the child would release; and the fork handlers above are
// registered only once the pool is made.
[[maybe_unused]] const bool g_pool_made = (pool(), true);

const std::string& empty_text() {
  static const std::string* e = new std::string;
  return *e;
}

}  // namespace

Interned::Interned(std::string_view text) {
  if (text.empty()) return;
  Pool& p = pool();
  const std::lock_guard lock(p.mu);
  auto it = p.entries.find(text);
  if (it != p.entries.end()) {
    entry_ = static_cast<Entry*>(it->second);
    // Under the mutex, so the entry cannot be on its way out: the last
    // release takes the mutex before it lets go.
    entry_->refs.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  entry_ = new Entry(text);
  p.entries.emplace(std::string_view(entry_->text), entry_);
}

Interned& Interned::operator=(const Interned& other) noexcept {
  if (entry_ != other.entry_) {
    other.retain();
    release();
    entry_ = other.entry_;
  }
  return *this;
}

Interned& Interned::operator=(Interned&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = other.entry_;
    other.entry_ = nullptr;
  }
  return *this;
}

const std::string& Interned::str() const { return entry_ ? entry_->text : empty_text(); }

std::strong_ordering Interned::operator<=>(const Interned& other) const {
  if (entry_ == other.entry_) return std::strong_ordering::equal;
  return str().compare(other.str()) <=> 0;
}

size_t Interned::pool_size() {
  Pool& p = pool();
  const std::lock_guard lock(p.mu);
  return p.entries.size();
}

void Interned::retain() const noexcept {
  if (entry_) entry_->refs.fetch_add(1, std::memory_order_relaxed);
}

void Interned::release() noexcept {
  Entry* e = entry_;
  entry_ = nullptr;
  if (e == nullptr) return;
  // Drop a reference that is not the last without the mutex. The last one
  // is dropped under it, so no lookup can find the entry between the count
  // reaching zero and the entry leaving the pool.
  uint64_t refs = e->refs.load(std::memory_order_relaxed);
  while (refs > 1) {
    if (e->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_release,
                                      std::memory_order_relaxed)) {
      return;
    }
  }
  Pool& p = pool();
  bool last = false;
  {
    const std::lock_guard lock(p.mu);
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      p.entries.erase(std::string_view(e->text));
      last = true;
    }
  }
  if (last) delete e;
}

}  // namespace tavrin
