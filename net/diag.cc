/*
 * Sends each diagnostic line to the installed sink, or to standard error when none is set.
 */
#include "net/diag.h"

#include <atomic>

#include "net/sync.h"

namespace tavrin::net {
namespace {
std::atomic<LineSink> g_sink{nullptr};
}  // namespace

void emit_line(const std::string& line) {
  // Acquire pairs with the release in set_line_sink.
  if (LineSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(line);
  } else {
    stderr_line(line);
  }
}

void set_line_sink(LineSink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace tavrin::net
