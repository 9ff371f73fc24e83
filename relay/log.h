// Diagnostic lines of the relay on standard error.
#ifndef TAVRIN_RELAY_LOG_H_
#define TAVRIN_RELAY_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "net/crash.h"

namespace tavrin::relay {

// How log lines look on standard error:
//   text  "2026-05-01T12:00:00.123Z tavrin-relay: <line>"
//   json  {"time":"2026-05-01T12:00:00.123Z","program":"tavrin-relay","msg":"<line>"}
// one line each. The time is UTC in RFC 3339 with milliseconds; JSON is for
// log shippers, which then need no pattern to split a line.
enum class LogFormat { kText, kJson };

// Chosen once at start, before the server's threads run.
void set_log_format(LogFormat format);

// One log line, written with one write call, so lines stay whole even when
// the output is a pipe shared with other processes.
void log(std::string_view line);

// The line as log() writes it at the given time (nanoseconds since the Unix
// epoch), without the newline.
std::string log_line(std::string_view line, int64_t unix_ns, LogFormat format);

// The completion handler of every coroutine the relay spawns: one that ends
// by an exception is logged as "<task> ended by an internal error: <what>".
inline net::CrashReport report_crash(std::string task) {
  return net::CrashReport(std::move(task), [](const std::string& line) { log(line); });
}

// The text as a JSON string literal: room names and client-supplied texts
// go into log lines this way, so a hostile name cannot forge a line.
std::string json_quoted(std::string_view text);

// "1 member", "2 members": a count and its noun, plural unless the count is 1.
std::string counted(uint64_t n, std::string_view noun);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_LOG_H_
