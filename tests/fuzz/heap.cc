// The heap meter. Kept apart from the rest of the support code because it
// needs AddressSanitizer's allocator hooks: a target that does not meter the
// heap links without this file and can be built with other sanitizers (or
// none) for long runs.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>

#include "tests/fuzz/support.h"

namespace tavrin::fuzz {
namespace {

// Bytes live and the most of them at once, counted by the allocator hooks
// while a watch runs. Signed: memory allocated before the watch may be freed
// during it.
std::atomic<int> g_watching{0};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void on_malloc(const volatile void*, size_t size) {
  if (g_watching.load(std::memory_order_relaxed) == 0) return;
  const long long now = g_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void on_free(const volatile void* p) {
  if (g_watching.load(std::memory_order_relaxed) == 0 || p == nullptr) return;
  g_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(const_cast<void*>(p))));
}

const bool g_hooks = [] {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return true;
}();

}  // namespace

HeapWatch::HeapWatch() {
  (void)g_hooks;
  g_live.store(0);
  g_peak.store(0);
  g_watching.fetch_add(1);
}

HeapWatch::~HeapWatch() { g_watching.fetch_sub(1); }

size_t HeapWatch::peak() const {
  const long long p = g_peak.load();
  return p > 0 ? static_cast<size_t>(p) : 0;
}

}  // namespace tavrin::fuzz
