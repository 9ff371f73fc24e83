#include "core/posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavrin-posix-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A small pipe, a slow reader and signals without SA_RESTART aimed at the
// writer: its write calls return short or fail with EINTR, and write_all
// must still deliver every byte, in order.
TEST(Posix, WriteAllSurvivesShortAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  struct sigaction sa = {}, old = {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted writes come back to write_all
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  g_signals = 0;

  const std::string data = pattern(1 << 20, 7);
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    ok = write_all(fds[1], data);
    ::close(fds[1]);
    done = true;
  });
  const pthread_t target = writer.native_handle();
  std::thread signaller([&] {
    while (!done) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // Read nothing until a signal has reached the writer: it is then blocked
  // on the full pipe or past it, so under any scheduling at least one
  // signal lands while write_all is running.
  for (int i = 0; i < 10000 && g_signals.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string got;
  char buf[1000];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  signaller.join();  // first: it signals the writer until the writer is done
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
}

TEST(Posix, WriteAllReportsTheFailingCall) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  // A full pipe that will not drain: the error is the kernel's, not a hang.
  errno = 0;
  EXPECT_FALSE(write_all(fds[1], pattern(1 << 20, 1)));
  EXPECT_EQ(errno, EAGAIN);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(write_all(fds[1], ""));  // nothing to write, no call made
  errno = 0;
  EXPECT_FALSE(write_all(fds[1], "x"));
  EXPECT_EQ(errno, EBADF);
}

TEST(Posix, RandomBytesFillsTheBuffer) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a),
            std::string(reinterpret_cast<char*>(b), sizeof b));
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(sizeof a, '\0'));
  EXPECT_TRUE(random_bytes(nullptr, 0));
}

TEST_F(Scratch, TempFilesArePrivateAndDistinct) {
  const std::string prefix = (dir_ / "t-").string();
  auto a = make_temp_file(prefix);
  auto b = make_temp_file(prefix);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_TRUE(a->path.starts_with(prefix));
  struct stat st;
  ASSERT_EQ(::fstat(a->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(::fcntl(a->fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(a->fd);
  ::close(b->fd);
  EXPECT_FALSE(make_temp_file((dir_ / "missing" / "t-").string()));
  EXPECT_EQ(errno, ENOENT);
}

// A reader that opens the path over and over while it is replaced sees one
// whole version each time, never a mixture or a part.
TEST_F(Scratch, ReplaceFileIsAtomicForReaders) {
  const fs::path path = dir_ / "value";
  const std::string versions[2] = {pattern(96 << 10, 1), pattern(160 << 10, 2)};
  ASSERT_TRUE(replace_file(path.string(), versions[0], 0644));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  int bad_reads = 0;
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_file(path);
      ++reads;
      if (seen != versions[0] && seen != versions[1]) ++bad_reads;
    }
  });
  // At least 300 replacements, and more until the reader has looked often
  // enough to have met some of them half-way (bounded either way).
  bool all_ok = true;
  int last = 0;
  for (int i = 0; i < 300 || (reads < 50 && i < 100000); ++i) {
    last = i % 2 == 0 ? 1 : 0;
    all_ok &= replace_file(path.string(), versions[last], 0644);
  }
  done = true;
  reader.join();
  EXPECT_TRUE(all_ok);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad_reads, 0);
  EXPECT_TRUE(read_file(path) == versions[last]);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // fchmod: the umask does not apply
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Scratch, ReplaceFileFailureLeavesTheOldFile) {
  const fs::path path = dir_ / "value";
  ASSERT_TRUE(replace_file(path.string(), "old", 0600));
  // A directory where the file should go: the rename fails, the temporary
  // file goes, and errno says why.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  errno = 0;
  EXPECT_FALSE(replace_file(blocked.string(), "new", 0600));
  EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << errno;
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  EXPECT_FALSE(replace_file((dir_ / "missing" / "value").string(), "new", 0600));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tavrin
