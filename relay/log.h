// Diagnostic lines of the relay on standard error.
#ifndef TAVRIN_RELAY_LOG_H_
#define TAVRIN_RELAY_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::relay {

// Writes "tavrin-relay: <line>\n" with one write call, so lines stay whole
// even when the output is a pipe shared with other processes.
void log(std::string_view line);

// The text as a JSON string literal: room names and client-supplied texts
// go into log lines this way, so a hostile name cannot forge a line.
std::string json_quoted(std::string_view text);

// "1 member", "2 members": a count and its noun, plural unless the count is 1.
std::string counted(uint64_t n, std::string_view noun);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_LOG_H_
