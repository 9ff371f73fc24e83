// The log as a shared, bounded file: special paths, compaction, several
// writers, records that do not decode, failed writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/beliefs.h"
#include "core/state.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// prefix followed by the number (built in a buffer: GCC 12 warns falsely
// about std::string concatenation here).
std::string named(const char* prefix, long i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%ld", prefix, i);
  return buf;
}

struct Writer {
  SigningKey key;
  std::string replica;
  explicit Writer(uint8_t fill)
      : key(SigningKey::from_seed(seed(fill))),
        replica(to_hex(std::string_view(reinterpret_cast<const char*>(key.public_key().data()),
                                        32))
                    .append(named(":00000000000000", 10 + fill))) {}
  static Seed seed(uint8_t fill) {
    Seed s;
    s.fill(fill);
    return s;
  }
};

// One replica's view of a shared log: its own set and its own writer.
struct Instance {
  Writer who;
  Beliefs set;
  std::unique_ptr<LogWriter> log;

  Instance(uint8_t fill, const std::string& path, LogOptions options = {})
      : who(fill), set(who.replica) {
    auto opened = LogWriter::open(path, options);
    if (opened) {
      log = std::move(*opened);
      log->load([this](std::string_view p, uint8_t v) { return merge_logged(set, p, v); });
    }
  }
  void put(const std::string& key, const std::string& value) {
    set.put(key, value, who.key);
    log->append([this](std::string_view p, uint8_t v) { return merge_logged(set, p, v); },
                [this] {
                  std::string out;
                  encode_logged(set, out);
                  return out;
                });
  }
};

// A replica as the store keeps it: each write recorded as a change (and now
// and then a whole record) through BlackboardState.
struct Recorder {
  Writer who;
  BlackboardState st;

  Recorder(uint8_t fill, const std::string& path) : who(fill) {
    st.beliefs.set_own_replica(who.replica);
    auto opened = LogWriter::open(path);
    if (!opened) return;
    st.log = std::move(*opened);
    st.log->load([this](std::string_view p, uint8_t v) { return merge_logged(st.beliefs, p, v); });
    st.beliefs.mark_logged();
  }
  void put(const std::string& key, const std::string& value) {
    st.beliefs.put(key, value, who.key);
    st.append_snapshot();
  }
  void remove(const std::string& key) {
    if (st.beliefs.remove(key, who.key)) st.append_snapshot();
  }
};

// What a new instance finds on the file.
Beliefs loaded(const std::string& path) {
  Beliefs set;
  load_log_into(path, [&](std::string_view p, uint8_t v) { return merge_logged(set, p, v); });
  return set;
}

class LogFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(testing::TempDir()) / "tavrin-logw-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "state.tavrin").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  size_t entries_in_dir() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LogFiles, OnlyRegularFilesReachedWithoutALink) {
  const std::string target = (dir_ / "target").string();
  std::ofstream(target) << "precious";
  fs::create_directory(dir_ / "subdir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(target, dir_ / "to-file");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  fs::create_symlink(dir_ / "subdir", dir_ / "to-dir");
  for (const char* name : {"subdir", "fifo", "to-file", "dangling", "to-dir"}) {
    const std::string p = (dir_ / name).string();
    const auto w = LogWriter::open(p);  // must not block on the FIFO
    EXPECT_FALSE(w.has_value()) << name;
    EXPECT_FALSE(w.has_value() ? false : w.error().empty()) << name;
    EXPECT_FALSE(scan_log(p).payload.has_value()) << name;
    EXPECT_FALSE(load_log_into(p, [](std::string_view, uint8_t) { return true; })) << name;
  }
  EXPECT_EQ(read(target), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));  // nothing created at a link's target
}

TEST_F(LogFiles, CompactionKeepsTheFileWithinFourRecords) {
  Instance a(1, path_, LogOptions{.compact_floor = 0});
  ::chmod(path_.c_str(), 0640);
  uint64_t largest = 0;
  for (int i = 0; i < 200; ++i) {
    a.put(named("k", i % 50), named("v", i));
    const uint64_t size = fs::file_size(path_);
    const uint64_t record = a.log->last_append_bytes();
    ASSERT_LE(size, kCompactFactor * record) << i;
    largest = std::max(largest, size);
  }
  EXPECT_GT(a.log->compactions(), 10u);
  EXPECT_EQ(entries_in_dir(), 1u);  // no temporary file left behind
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Whatever the compactions did, the last record is the live state.
  const Beliefs back = loaded(path_);
  EXPECT_EQ(back.live_elements(), a.set.live_elements());
  EXPECT_EQ(back.contexts(), a.set.contexts());
}

TEST_F(LogFiles, LeftoverCompactionFilesAreRemovedUnlessInUse) {
  Instance a(1, path_);
  a.put("k", "v");
  const std::string stale = path_ + ".compact-AbC123";
  const std::string busy = path_ + ".compact-XyZ789";
  const std::string other = (dir_ / "other.tavrin.compact-AbC123").string();
  for (const std::string& p : {stale, busy, other}) std::ofstream(p) << "partial";
  const int held = ::open(busy.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // a writer still filling it
  Instance b(2, path_);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_TRUE(fs::exists(other));  // another log's
  ::close(held);
  EXPECT_EQ(b.set.values_for_key("k"), (std::vector<std::string>{"v"}));
}

TEST_F(LogFiles, TwoWritersLoseNothingAcrossCompactions) {
  // Interleaved in one thread: each append must first take in the other's.
  Instance a(1, path_, LogOptions{.compact_floor = 0});
  Instance b(2, path_, LogOptions{.compact_floor = 0});
  for (int i = 0; i < 60; ++i) {
    a.put(named("a", i), "x");
    b.put(named("b", i), "y");
  }
  EXPECT_GT(a.log->compactions() + b.log->compactions(), 0u);
  const Beliefs back = loaded(path_);
  EXPECT_EQ(back.size(), 120u);
  EXPECT_EQ(back.live_elements(), b.set.live_elements());  // b wrote last and holds everything
}

TEST_F(LogFiles, TwoThreadsOnePath) {
  constexpr int kPuts = 150;
  std::vector<std::thread> threads;
  for (uint8_t t = 1; t <= 2; ++t) {
    threads.emplace_back([this, t] {
      Instance in(t, path_, LogOptions{.compact_floor = 4096});
      for (int i = 0; i < kPuts; ++i) in.put(named(t == 1 ? "one-" : "two-", i), "v");
    });
  }
  for (auto& th : threads) th.join();
  const Beliefs back = loaded(path_);
  EXPECT_EQ(back.size(), 2u * kPuts);
  EXPECT_EQ(entries_in_dir(), 1u);
}

TEST_F(LogFiles, RecordThatDoesNotDecodeFallsBackToTheNewestEarlierOne) {
  Instance a(1, path_);
  a.put("k", "1");
  a.put("k", "2");
    // Correctly framed, but the payload is not a state (a varint that runs off).
  std::ofstream(path_, std::ios::binary | std::ios::app) << make_log_record("\xff\xff");
  const Beliefs back = loaded(path_);
  EXPECT_EQ(back.values_for_key("k"), (std::vector<std::string>{"2"}));

  // The next writer starts from it, and its record is found after the bad one.
  Instance b(2, path_);
  EXPECT_EQ(b.set.values_for_key("k"), (std::vector<std::string>{"2"}));
  b.put("j", "x");
  const Beliefs again = loaded(path_);
  EXPECT_EQ(again.values_for_key("k"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(again.values_for_key("j"), (std::vector<std::string>{"x"}));
}

TEST_F(LogFiles, FailedAppendLeavesOnlyIntactRecords) {
  Instance a(1, path_);
  a.put("k", "small");
  const std::string before = read(path_);
  // A child process with a file size limit just above the current size: the
  // next append fails part-way, as on a full disk.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{before.size() + 100, before.size() + 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    a.put("big", std::string(4000, 'b'));
    ::_exit(a.log->last_append_bytes() == before.size() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the append failed (no new byte count)
  EXPECT_EQ(read(path_), before);    // and its partial record was taken back
}

TEST_F(LogFiles, ChangeRecordsLoadAsTheWholeState) {
  // Enough writes that the change records outgrow the whole record more than
  // once; a reopened writer goes on counting where the file left off.
  constexpr int kWrites = 1200;
  {
    Recorder r(1, path_);
    for (int i = 0; i < kWrites / 2; ++i) r.put(named("k", i % 400), named("v", i));
  }
  Recorder r(1, path_);
  EXPECT_EQ(r.st.beliefs.context(r.who.replica), uint64_t{kWrites / 2});
  for (int i = kWrites / 2; i < kWrites; ++i) r.put(named("k", i % 400), named("v", i));
  for (int i = 0; i < 50; ++i) r.remove(named("k", i));

  const LogScan scan = scan_log(path_);
  size_t wholes = 0, changes = 0, last_whole = 0, after_last_whole = 0;
  for (size_t i = 0; i < scan.records.size(); ++i) {
    const uint64_t bytes = scan.records[i].second + kLogHeaderSize + 4;
    if (is_whole_record(scan.versions[i])) {
      ++wholes;
      last_whole = bytes;
      after_last_whole = 0;
    } else {
      ++changes;
      after_last_whole += bytes;
    }
  }
  EXPECT_GE(wholes, 3u);
  EXPECT_GT(changes, 10 * wholes);
  EXPECT_LE(after_last_whole, std::max(last_whole, kChangeFloor));

  const Beliefs back = loaded(path_);
  EXPECT_EQ(back.root(), r.st.beliefs.root());
  EXPECT_EQ(back.summary(), r.st.beliefs.summary());
  EXPECT_EQ(back.key_count(), 350u);
  EXPECT_EQ(back.values_for_key("k399"), std::vector<std::string>{named("v", kWrites - 1)});
}

TEST_F(LogFiles, ChangeRecordsOfTwoWritersOnOnePath) {
  Recorder a(1, path_), b(2, path_);
  for (int i = 0; i < 300; ++i) {
    (i % 3 == 0 ? b : a).put(named("k", i % 40), named("v", i));
  }
  // Each writer took in the other's records before writing its own.
  Beliefs both = loaded(path_);
  Beliefs want = a.st.beliefs;
  want.apply(b.st.beliefs.whole());
  EXPECT_EQ(both.root(), want.root());
  EXPECT_EQ(both.summary(), want.summary());
  EXPECT_EQ(both.size(), 80u);  // 40 keys, one value from each writer
}

}  // namespace
}  // namespace tavrin
