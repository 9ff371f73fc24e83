// Interned texts against the plain strings they stand for: equality, byte
// order, sharing, and entries leaving the pool once the last handle goes,
// also when many threads take and drop handles of the same texts at once.
#include "core/intern.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

std::string random_text(std::mt19937& rng) {
  // Short texts over few letters, so that equal texts, prefixes and the
  // empty text all come up; bytes above 0x7f check unsigned comparison.
  static const char kAlphabet[] = {'a', 'b', '\x00', '\x7f', '\x80', '\xff'};
  std::string s(rng() % 4, 'a');
  for (char& c : s) c = kAlphabet[rng() % sizeof kAlphabet];
  return s;
}

TEST(Interned, ComparesAsItsText) {
  std::mt19937 rng(11);
  const size_t base = Interned::pool_size();
  {
    std::vector<std::string> texts;
    std::vector<Interned> handles;
    for (int i = 0; i < 300; ++i) {
      texts.push_back(random_text(rng));
      handles.emplace_back(texts.back());
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(handles[i].str(), texts[i]);
      for (size_t j = 0; j < texts.size(); j += 7) {
        EXPECT_EQ(handles[i] == handles[j], texts[i] == texts[j]);
        EXPECT_EQ(handles[i] <=> handles[j], texts[i] <=> texts[j]) << i << " " << j;
      }
    }
    // One entry per distinct non-empty text, whatever the number of handles.
    std::vector<std::string> distinct = texts;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const size_t non_empty = distinct.size() - (distinct.front().empty() ? 1 : 0);
    EXPECT_EQ(Interned::pool_size(), base + non_empty);
  }
  EXPECT_EQ(Interned::pool_size(), base);
}

TEST(Interned, CopiesMovesAndAssignmentsKeepCounts) {
  const size_t base = Interned::pool_size();
  {
    Interned a("replica-a");
    Interned b = a;             // copy
    Interned c = std::move(b);  // move leaves b empty
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.str(), "");
    b = c;  // copy-assign into the moved-from handle
    a = a;  // self-assignment changes nothing
    c = Interned("replica-c");
    EXPECT_EQ(Interned::pool_size(), base + 2);
    a = std::move(c);
    b = Interned();
    EXPECT_EQ(Interned::pool_size(), base + 1);  // "replica-a" has no holder left
    EXPECT_EQ(a, std::string("replica-c"));
  }
  EXPECT_EQ(Interned::pool_size(), base);
}

TEST(Interned, ManyThreadsOnFewTexts) {
  const size_t base = Interned::pool_size();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::mt19937 rng(t);
      std::vector<Interned> held(8);
      for (int i = 0; i < 20000; ++i) {
        Interned& slot = held[rng() % held.size()];
        switch (rng() % 3) {
          case 0:
            slot = Interned("text-" + std::to_string(rng() % 3));
            break;
          case 1:
            slot = held[rng() % held.size()];
            break;
          default:
            slot = Interned();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Interned::pool_size(), base);
}

// A fork while another thread interns must not leave the child a pool it
// cannot use. The child's alarm turns a deadlock into a failure.
//
// Only glibc's allocator can take part: it holds its own locks across fork().
// The sanitizer runtimes of GCC 12 (libasan, libtsan) do not, so a child
// forked while the busy thread is inside malloc can hang on its first
// allocation whatever the pool does, and the test would measure the
// sanitizer. The plain build runs it.
TEST(Interned, UsableInAChildForkedWhileOthersIntern) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "this sanitizer's allocator is not fork-safe with other threads allocating";
#endif
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    for (uint64_t i = 0; !stop.load(); ++i) Interned held("busy-" + std::to_string(i % 64));
  });
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(10);
      const Interned a("child-text");
      const Interned b(std::string("child-") + "text");
      ::_exit(a == b && Interned::pool_size() > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }
  stop = true;
  busy.join();
}

}  // namespace
}  // namespace tavrin
