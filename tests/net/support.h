// Helpers shared by the net tests: forked children and environment overrides.
#ifndef TAVRIN_TESTS_NET_SUPPORT_H_
#define TAVRIN_TESTS_NET_SUPPORT_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/beat.h"

namespace tavrin::net::testing {

// A replica's state with the bookkeeping its sync tasks keep beside it, as
// a board holds the two; the calls below pass both.
struct Member : BlackboardState {
  ExchangeBook book;
};
inline Outbox compose_beat(Member& m, uint64_t b) { return net::compose_beat(m, m.book, b); }
inline bool apply_frame(Member& m, uint8_t k, std::string_view body) {
  return net::apply_frame(m, m.book, k, body);
}
inline void apply_shield(Member& m, std::string_view body) { net::apply_shield(m, m.book, body); }
inline void apply_signed_trust(Member& m, std::string_view body) {
  net::apply_signed_trust(m, m.book, body);
}
inline void build_shield(Member& m, uint64_t b, Outbox& out) {
  net::build_shield(m, m.book, b, out);
}
inline void unsend_notices(Member& m, const std::vector<std::string>& frames) {
  net::unsend_notices(m, m.book, frames);
}

// Runs `body` in a forked child and returns what it reports: the empty text
// when all was well, else a description of what went wrong. The child is a
// fresh process as far as the runtime is concerned (it drops any inherited
// one), which lets tests watch a first start.
inline std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = body();
    const ssize_t n = ::write(fds[1], report.data(), report.size());
    ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " [child died]";
  return report;
}

// Sets (or, with nothing, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tavrin::net::testing

#endif  // TAVRIN_TESTS_NET_SUPPORT_H_
