#include "relay/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/posix.h"

namespace tavrin::relay {
namespace {

std::atomic<LogFormat> g_format{LogFormat::kText};

// 2026-05-01T12:00:00.123Z
std::string rfc3339(int64_t unix_ns) {
  int64_t secs = unix_ns / 1'000'000'000;
  int64_t ms = (unix_ns % 1'000'000'000) / 1'000'000;
  if (ms < 0) {  // before 1970: floor, not truncate
    ms += 1000;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // Room for any int in every field, so the compiler can see nothing is cut.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

void set_log_format(LogFormat format) { g_format.store(format, std::memory_order_relaxed); }

std::string log_line(std::string_view line, int64_t unix_ns, LogFormat format) {
  if (format == LogFormat::kJson) {
    // Keys in this order for a reader's eye; a shipper does not care.
    return "{\"time\":\"" + rfc3339(unix_ns) + "\",\"program\":\"tavrin-relay\",\"msg\":" +
           json_quoted(line) + "}";
  }
  return rfc3339(unix_ns) + " tavrin-relay: " + std::string(line);
}

void log(std::string_view line) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string out = log_line(line, now, g_format.load(std::memory_order_relaxed));
  out.push_back('\n');
  // Nowhere to report a broken stderr; keep serving.
  (void)write_all(STDERR_FILENO, out);
}

std::string counted(uint64_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out.append(" ").append(noun);
  if (n != 1) out.push_back('s');
  return out;
}

std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrin::relay
