#include "relay/log.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tavrin::relay {

void log(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 16);
  out.append("tavrin-relay: ").append(line).push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere to report a broken stderr; keep serving
    p += n;
    left -= static_cast<size_t>(n);
  }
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
