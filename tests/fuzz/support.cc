#include "tests/fuzz/support.h"

#include <sanitizer/allocator_interface.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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

void check(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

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

const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string removed_at_exit;
    removed_at_exit = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed_at_exit, ec);
    });
    return tmpl;
  }();
  return dir;
}

}  // namespace tavrin::fuzz
