/*
 * Tests Quota, which charges clients for blobs stored in a directory and records each blob's owner
 * in a .owners file there. Store gives each test its own temporary directory named after the
 * process and the test. It writes blobs named by the hex SHA-256 of their body and can backdate
 * their write time. The tests cover the per-client charge rules, reloading charges on open, and
 * expiry by last use.
 */
#include "relay/quota.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hash.h"

namespace tavrin::relay {
namespace {

namespace fs = std::filesystem;

struct Store {
  // The directory is cleared before and after use, so leftovers from an earlier run of the same
  // test cannot change results.
  Store()
      : dir(fs::temp_directory_path() /
            ("quota-test-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Store() { fs::remove_all(dir); }

  // A stored blob of `size` bytes; its name.
  std::string put(uint64_t size, char fill) const {
    const std::string body(size, fill);
    const std::string name = to_hex(sha256(body));
    std::ofstream(dir / name) << body;
    return name;
  }
  void age(const std::string& name, std::chrono::seconds by) const {
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - by);
  }

  fs::path dir;
};

// A 10-byte blob is charged kMinCharge and a 5000-byte blob its size. The limit is per client, so
// key b may still use all 10,000 bytes but not 10,001, and charging the same blob again leaves the
// total unchanged.
TEST(Quota, ChargesEachClientAtLeastABlockAndRefusesPastItsLimit) {
  Store s;
  auto q = Quota::open(s.dir, 10'000);
  ASSERT_TRUE(q) << q.error();
  EXPECT_TRUE(q->charge("key a", s.put(10, 'a'), 10));
  EXPECT_EQ(q->used("key a"), Quota::kMinCharge);
  EXPECT_TRUE(q->charge("key a", s.put(5000, 'b'), 5000));
  EXPECT_EQ(q->used("key a"), Quota::kMinCharge + 5000);
  // 904 bytes are left, and any blob costs a block.
  EXPECT_FALSE(q->allows("key a", 1));
  EXPECT_TRUE(q->allows("key b", 10'000));
  EXPECT_FALSE(q->allows("key b", 10'001));
  // The same blob again is not charged twice.
  const std::string again = s.put(10, 'a');
  EXPECT_TRUE(q->charge("key a", again, 10));
  EXPECT_EQ(q->used("key a"), Quota::kMinCharge + 5000);
}

// Charges are reloaded from .owners on open, but an entry whose blob file was removed is dropped,
// leaving only the 8000-byte charge and one blob.
TEST(Quota, ChargesOutliveARestartUnlessTheirBlobIsGone) {
  Store s;
  std::string kept, lost;
  {
    auto q = Quota::open(s.dir, 1 << 20);
    ASSERT_TRUE(q);
    kept = s.put(8000, 'k');
    lost = s.put(9000, 'l');
    ASSERT_TRUE(q->charge("address 10.0.0.1", kept, 8000));
    ASSERT_TRUE(q->charge("address 10.0.0.1", lost, 9000));
  }
  fs::remove(s.dir / lost);
  auto q = Quota::open(s.dir, 1 << 20);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->used("address 10.0.0.1"), 8000u);
  EXPECT_EQ(q->blobs(), 1u);
  // The ledger was rewritten without the lost blob.
  std::ifstream in(s.dir / ".owners");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kept + " 8000 address 10.0.0.1\n");
}

// With track_use, touch marks a read, so the backdated touched blob survives. expire removes
// old_one and the unowned blob (2 removals), and only old_one's 5000 bytes are given back to key
// a, leaving 6000 + 7000.
TEST(Quota, ExpiryRemovesOnlyBlobsUnusedForTheRetentionAndGivesTheirChargeBack) {
  Store s;
  auto q = Quota::open(s.dir, 1 << 20, /*track_use=*/true);
  ASSERT_TRUE(q);
  const std::string old_one = s.put(5000, 'o');
  const std::string recent = s.put(6000, 'r');
  const std::string touched = s.put(7000, 't');
  const std::string unowned = s.put(100, 'u');  // stored before charges were kept
  for (const auto& [name, size] : {std::pair{old_one, 5000}, {recent, 6000}, {touched, 7000}}) {
    ASSERT_TRUE(q->charge("key a", name, size));
  }
  // Backdates the write times by two hours, past the one-hour retention passed to expire.
  for (const std::string& name : {old_one, touched, unowned}) s.age(name, std::chrono::hours(2));
  q->touch(touched);  // read just now
  EXPECT_EQ(q->expire(std::chrono::hours(1)), 2u);
  EXPECT_FALSE(fs::exists(s.dir / old_one));
  EXPECT_FALSE(fs::exists(s.dir / unowned));
  EXPECT_TRUE(fs::exists(s.dir / recent));
  EXPECT_TRUE(fs::exists(s.dir / touched));
  EXPECT_EQ(q->used("key a"), 13'000u);
  EXPECT_TRUE(fs::exists(s.dir / ".owners"));  // never taken for a blob
}

}  // namespace
}  // namespace tavrin::relay
