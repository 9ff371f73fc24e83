/*
 * Checks the record format, scanning, writing and compaction of the state log, with zlib's crc32
 * and sha256 as independent checks. A record is a 4-byte magic that carries the version, a 4-byte
 * big-endian length, the payload's sha256, the payload, and a big-endian CRC over all earlier
 * bytes. scan_log and load_log return the last intact payload, and LogWriter appends snapshots,
 * cutting a damaged tail only when it first writes. A replaced global operator new records the
 * largest allocation while g_watch is set, so a forged length can be shown not to reach the
 * allocator. Each test works in its own temporary directory.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/identity.h"
#include "core/beliefs.h"
#include "core/orset.h"
#include "core/state.h"

// Records the largest single allocation made while a test watches, so that a
// forged record length can be shown not to reach the allocator.
namespace {
// Set only around the call under watch; g_largest is reset before it and read after it.
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};
}  // namespace

// GCC pairs the inlined malloc() with the caller's `new` expression and
// warns that free() gets a pointer from `new`; here that pairing is the point.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replacement global new for the whole binary. A zero size is raised to 1, so each call returns a
// distinct non-null pointer, and failure throws as the standard form must.
void* operator new(size_t n) {
  if (g_watch.load(std::memory_order_relaxed) && n > g_largest.load(std::memory_order_relaxed)) {
    g_largest.store(n, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms too (std::stable_sort's temporary buffer uses them):
// every form this binary can call must pair with the free() below, or a
// sanitizer sees memory from its own allocator handed to free().
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// The plain, sized and nothrow deletes all go to free(), matching the malloc() above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs the string's mutable buffer; each test
    // gets a new directory, which TearDown removes.
    std::string tmpl = (fs::path(testing::TempDir()) / "tavrin-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "state.tavrin").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writing truncates the file, appending keeps it, and reading returns every byte.
  void write_file(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string read_file() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void append_file(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
  }

  fs::path dir_;
  std::string path_;
};

// Lengths grow with i, so every payload differs from the others.
std::string payload(int i) { return "payload number " + std::to_string(i) + std::string(i, 'x'); }

TEST_F(LogTest, RecordLayout) {
  for (const auto& [version, magic] : {std::pair<uint8_t, std::string>{kLogVersion, "TVR2"},
                                       std::pair<uint8_t, std::string>{kLogVersionV1, "TVR1"}}) {
    const std::string rec = make_log_record("abc", version);
    // Header 40 bytes (magic, length, digest), 3 payload bytes and a 4-byte CRC over the first 43
    // bytes.
    ASSERT_EQ(rec.size(), 40u + 3 + 4);
    EXPECT_EQ(rec.substr(0, 4), magic);
    EXPECT_EQ(rec.substr(4, 4), std::string("\0\0\0\x03", 4));
    EXPECT_EQ(rec.substr(8, 32), std::string(as_view(sha256("abc"))));
    EXPECT_EQ(rec.substr(40, 3), "abc");
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(rec.data()), 43);
    EXPECT_EQ(load_be32(reinterpret_cast<const uint8_t*>(rec.data() + 43)), crc);
    write_file(rec);
    // The version scan_log reports comes from the magic.
    EXPECT_EQ(scan_log(path_).payload_version, version) << magic;
  }
}

// A log an older version wrote (v1 records: whole unsigned OR-Set states,
// one of them cut short) loads; the owner's values among it are signed
// again, so that peers that take only signed material receive them.
TEST_F(LogTest, OlderLogLoadsAndItsOwnValuesAreSignedAgain) {
  std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/tests/fuzz/corpus/log/file-two-writers",
                   std::ios::binary);
  std::string file{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(file.size(), 1u);
  // The corpus file starts with a control byte for the fuzz target; the rest is the log.
  write_file(file.substr(1));  // the fuzz target's control byte
  Seed seed;
  // A fixed seed of bytes 0..31 gives a reproducible key; its public key in hex starts the owner's
  // replica id.
  for (uint8_t i = 0; i < 32; ++i) seed[i] = i;
  const SigningKey key = SigningKey::from_seed(seed);
  const std::string hex =
      to_hex(std::string_view(reinterpret_cast<const char*>(key.public_key().data()), 32));
  Beliefs own;
  uint8_t seen = 0;
  // The callback gets each payload with its record version and merges it into own.
  ASSERT_TRUE(load_log_into(path_, [&](std::string_view p, uint8_t v) {
    seen = v;
    return merge_logged(own, p, v);
  }));
  EXPECT_EQ(seen, kLogVersionV1);
  EXPECT_EQ(own.values_for_key("k"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(own.values_for_key("other"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(own.legacy_count(), 4u);

  own.set_own_replica(hex + ":0000000000000001");
  // Of the four unsigned entries, two belong to this key's replica and get signed now.
  EXPECT_EQ(own.adopt_legacy(key), 2u);  // k=a and other=x are this key's
  EXPECT_EQ(own.values_for_key("k"), (std::vector<std::string>{"a", "b"}));
  Beliefs peer;
  // A peer takes only signed material, so "b" from the other writer does not reach it.
  peer.apply(own.whole());
  EXPECT_EQ(peer.values_for_key("k"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(peer.values_for_key("other"), (std::vector<std::string>{"x"}));

  // Written back in this version's form, the log loads to the same store,
  // the other writer's unsigned value included.
  std::string payload;
  // The store is appended as a current-version record; loading the whole file must end with that
  // record and rebuild the same elements and root.
  encode_logged(own, payload);
  append_file(make_log_record(payload));
  Beliefs again;
  load_log_into(path_, [&](std::string_view p, uint8_t v) {
    seen = v;
    return merge_logged(again, p, v);
  });
  EXPECT_EQ(seen, kLogVersion);
  EXPECT_EQ(again.live_elements(), own.live_elements());
  EXPECT_EQ(again.root(), own.root());
}

TEST_F(LogTest, RecordChecksumsOfLargePayloads) {
  // Long payloads take the CRC's wide paths; zlib is the independent oracle.
  for (const size_t n : {size_t{63}, size_t{4097}, size_t{1000003}}) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
    const std::string rec = make_log_record(body);
    ASSERT_EQ(rec.size(), 40 + n + 4);
    EXPECT_EQ(rec.substr(8, 32), std::string(as_view(sha256(body)))) << n;
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(rec.data()), 40 + n);
    EXPECT_EQ(load_be32(reinterpret_cast<const uint8_t*>(rec.data() + 40 + n)), crc) << n;
  }
}

TEST_F(LogTest, FreshFileThenRecordsLoadTheLast) {
  // A missing file has no payload; opening with offset 0 creates it empty.
  EXPECT_FALSE(scan_log(path_).payload.has_value());
  auto w = LogWriter::open_for_append(path_, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(path_), 0u);
  for (int i = 1; i <= 3; ++i) {
    w->append_snapshot(payload(i));
    // Each append costs 44 bytes of framing (40 header, 4 CRC) plus the payload.
    EXPECT_EQ(w->last_append_bytes(), 44 + payload(i).size());
    const LogScan scan = scan_log(path_);
    EXPECT_EQ(scan.payload, payload(i));
    EXPECT_EQ(scan.intact_end, fs::file_size(path_));
    EXPECT_FALSE(scan.damaged_tail);
  }
  // An empty payload loads as "", which differs from there being no payload.
  w->append_snapshot("");  // an empty payload is a record too
  EXPECT_EQ(load_log(path_), "");
}

// The log holds every belief: it is the owner's alone, like the seed beside
// it, whatever the umask lets through, and a compaction's new file too.
TEST_F(LogTest, OwnerOnlyUnderAnOpenUmask) {
  // Under umask 0 the file must still be 0600. compact_floor 64 is small enough that up to 99
  // appends trigger a compaction, whose new file is checked too.
  const mode_t old_mask = ::umask(0);
  auto w = LogWriter::open(path_, LogOptions{.sync = false, .compact_floor = 64});
  ::umask(old_mask);
  ASSERT_TRUE(w.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(0);
  for (int i = 1; (*w)->compactions() == 0 && i < 100; ++i) (*w)->append_snapshot(payload(i));
  ::umask(old_mask);
  ASSERT_GT((*w)->compactions(), 0u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, DamagedLastRecordFallsBackToThePrevious) {
  const std::string good = make_log_record(payload(1)) + make_log_record(payload(2));
  const std::string last = make_log_record(payload(3));
  // Any cut of the last record falls back to payload 2. Only cut 0, which leaves the file ending
  // on a record boundary, is not a damaged tail.
  for (size_t cut = 0; cut < last.size(); ++cut) {
    write_file(good + last.substr(0, cut));
    const LogScan scan = scan_log(path_);
    EXPECT_EQ(scan.payload, payload(2)) << cut;
    EXPECT_EQ(scan.intact_end, good.size()) << cut;
    EXPECT_EQ(scan.damaged_tail, cut > 0) << cut;
  }
  // A flip anywhere in the record, from magic to CRC, must make it fail, so payload 2 stays the
  // last intact one.
  for (size_t pos = 0; pos < last.size(); ++pos) {  // header, payload and CRC
    std::string flipped = last;
    flipped[pos] ^= 0x20;
    write_file(good + flipped);
    EXPECT_EQ(load_log(path_), payload(2)) << pos;
  }
}

TEST_F(LogTest, FilesWithoutAnIntactRecord) {
  const std::string rec = make_log_record(payload(1));
  // None of these is a read error, because each file is readable and just has no intact record; 39
  // bytes is one short of a header.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"39 bytes", rec.substr(0, 39)},
      {"bad magic", "XVR2" + rec.substr(4)},
      {"unknown version", "TVR3" + rec.substr(4)},
      {"garbage", std::string(200, 'z')},
  };
  for (const auto& c : cases) {
    write_file(c.bytes);
    const LogScan scan = scan_log(path_);
    EXPECT_FALSE(scan.payload.has_value()) << c.name;
    EXPECT_EQ(scan.intact_end, 0u) << c.name;
    EXPECT_FALSE(scan.read_error) << c.name;
  }
}

TEST_F(LogTest, ForgedLengthDoesNotAllocate) {
  std::string rec = make_log_record(payload(1));
  // The length field is forged to 0xffffffff, about 4 GiB. The scan must keep the earlier record,
  // flag the tail, and never allocate 1 MiB or more.
  std::string forged = rec.substr(0, 4) + "\xff\xff\xff\xff" + rec.substr(8, 32) + "a few bytes";
  write_file(rec + forged);
  g_largest = 0;
  g_watch = true;
  const LogScan scan = scan_log(path_);
  g_watch = false;
  EXPECT_EQ(scan.payload, payload(1));
  EXPECT_TRUE(scan.damaged_tail);
  EXPECT_LT(g_largest.load(), size_t{1} << 20);
}

TEST_F(LogTest, TombstoneWithBadSignatureIsDroppedOnLoad) {
  const SigningKey x = SigningKey::from_seed(Seed{7});
  const SigningKey mallory = SigningKey::from_seed(Seed{8});
  // The replica id is the key's hex followed by ":01"; mallory's key signs the forged tombstone.
  const std::string rx =
      to_hex(std::string_view(reinterpret_cast<const char*>(x.public_key().data()), 32)) + ":01";
  OrSet s(rx, 256);
  s.add_local("gone", "a", rx, x);
  s.add_local("gone", "b", rx, x);  // valid tombstone for counter 1
  s.add_local("k", "v", rx, x);
  s.add_local("k", "w", rx, x);     // tombstone for counter 3, forged below
  std::string enc = s.encode_state();
  const Tag forged_tag{rx, 3};
  const std::string genuine = s.tombstones().at(forged_tag).signature;
  const size_t at = enc.find(genuine);
  ASSERT_NE(at, std::string::npos);
  // The 64-byte signature of tag 3 is swapped for mallory's over the same message and written as a
  // v1 record. After the merge, tombstone 3 must be gone while tombstone 1 stays.
  enc.replace(at, 64, mallory.sign(tombstone_message(forged_tag, std::string("k\0v", 3))));
  write_file(make_log_record(enc, kLogVersionV1));

  auto decoded = OrSet::decode_state(load_log(path_).value());
  ASSERT_TRUE(decoded.has_value());
  OrSet loaded(rx, 256);
  loaded.merge(*decoded);
  EXPECT_FALSE(loaded.tombstones().contains(forged_tag));
  EXPECT_TRUE(loaded.tombstones().contains(Tag{rx, 1}));
  EXPECT_EQ(loaded.values_for_key("k"), (std::vector<std::string>{"w"}));
  EXPECT_EQ(loaded.values_for_key("gone"), (std::vector<std::string>{"b"}));
}

TEST_F(LogTest, DamagedTailIsCutBeforeTheFirstAppend) {
  const std::string good = make_log_record(payload(1)) + make_log_record(payload(2));
  write_file(good + make_log_record(payload(3)).substr(0, 50));
  const LogScan scan = scan_log(path_);
  ASSERT_TRUE(scan.damaged_tail);
  // Opening with intact_end leaves the 50 torn bytes in place; the first append cuts them, then
  // writes its record right after payload 2.
  auto w = LogWriter::open_for_append(path_, scan.intact_end);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(read_file().size(), good.size() + 50);  // nothing cut until an append
  w->append_snapshot(payload(4));
  EXPECT_EQ(read_file(), good + make_log_record(payload(4)));
  EXPECT_EQ(load_log(path_), payload(4));
}

TEST_F(LogTest, CutNeverRemovesAnotherWritersRecords) {
  write_file(make_log_record(payload(1)));
  const LogScan scan = scan_log(path_);
  // Both writers start from the same intact_end, yet a's append must keep b's two records, so the
  // cut only removes bytes that are not intact records.
  auto a = LogWriter::open_for_append(path_, scan.intact_end);
  auto b = LogWriter::open_for_append(path_, scan.intact_end);
  b->append_snapshot(payload(2));
  b->append_snapshot(payload(3));
  a->append_snapshot(payload(4));
  const std::string intact = make_log_record(payload(1)) + make_log_record(payload(2)) +
                             make_log_record(payload(3)) + make_log_record(payload(4));
  EXPECT_EQ(read_file(), intact);

  // Now with a torn record after b's: a third writer cuts only the tear.
  append_file(make_log_record(payload(5)).substr(0, 30));
  // c is opened with the old intact_end from before b's records, but cuts only the 30 torn bytes.
  auto c = LogWriter::open_for_append(path_, scan.intact_end);
  c->append_snapshot(payload(6));
  EXPECT_EQ(read_file(), intact + make_log_record(payload(6)));
  EXPECT_EQ(load_log(path_), payload(6));
}

TEST_F(LogTest, FuzzedFilesNeverCrashAndOnlyYieldWrittenPayloads) {
  std::string log;
  std::vector<std::string> written;
  for (int i = 0; i < 6; ++i) {
    written.push_back(payload(i * 7));
    log += make_log_record(written.back());
  }
  std::mt19937_64 rng(0x106f11e);
  for (int round = 0; round < 600; ++round) {
    std::string bytes;
    // Three kinds of damage: random bytes, sometimes behind a v1 magic; one to three bit flips in
    // a valid log; and truncations of it.
    switch (round % 3) {
      case 0:
        bytes.resize(rng() % 300);
        for (char& c : bytes) c = static_cast<char>(rng());
        if (rng() % 2) bytes.replace(0, std::min<size_t>(4, bytes.size()), "TVR1");
        break;
      case 1:
        bytes = log;
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
          bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
        }
        break;
      case 2:
        bytes = log.substr(0, rng() % log.size());
        break;
    }
    write_file(bytes);
    const LogScan scan = scan_log(path_);
    // Whatever the bytes, intact_end stays inside the file, and any payload returned is one that
    // was written.
    ASSERT_LE(scan.intact_end, bytes.size());
    if (scan.payload) {
      EXPECT_NE(std::find(written.begin(), written.end(), *scan.payload), written.end());
    }
  }
}

}  // namespace
}  // namespace tavrin
