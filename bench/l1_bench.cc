// L1 store costs: per-key reads and writes (with the root they return)
// against the number of live keys and the bare hashing they cannot avoid, the
// root from scratch, puts with a log (bounded by compaction, with and without
// flushing), memory per element and the peak memory of a hostile decode.
//
//   build/.../bench/l1_bench
#include <stdlib.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "core/codec.h"
#include "core/hash.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/merkle.h"
#include "core/orset.h"
#include "bench/workload.h"

namespace {

using tavrin::bench::key_name;
using tavrin::bench::value40;

using namespace tavrin;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of this process: on a machine shared with other builds the wall
// clock mostly measures the queue for a core; this does not (it leaves out
// waits for the disk).
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Node {
  SigningKey key = SigningKey::from_seed(Seed{3});
  std::string replica =
      to_hex(std::string_view(reinterpret_cast<const char*>(key.public_key().data()), 32)) +
      ":0123456789abcdef";
};

OrSet filled(const Node& node, size_t n) {
  OrSet set(node.replica, 256);
  for (size_t i = 0; i < n; ++i) set.add_local(key_name(i), value40(i, 0), node.replica, node.key);
  return set;
}

void memory(const Node& node) {
  constexpr size_t kN = 100000;
  const long before = rss_kib();
  OrSet set = filled(node, kN);
  (void)l1_root(set);  // with the root cache built, as a live replica has it
  const long after = rss_kib();
  const size_t encoded = set.encode_state().size();
  std::printf("memory, %zu live elements, 40-byte values (element %zu bytes)\n", kN,
              key_name(0).size() + 1 + 40);
  std::printf("  resident per element        %8.1f bytes\n", (after - before) * 1024.0 / kN);
  std::printf("  encoded state per element   %8.1f bytes\n\n", double(encoded) / kN);
}

// Bare cost of one inner node: SHA-256 over 65 bytes.
double inner_hash_ns() {
  uint8_t inner[65] = {1};
  uint8_t out[32];
  constexpr int kN = 200000;
  unsigned acc = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kN; ++i) {
    inner[1] = static_cast<uint8_t>(i);
    sha256_to(inner, sizeof inner, out);
    acc += out[0];
  }
  const double ns = seconds_since(t0) * 1e9 / kN;
  if (acc == 0xffffffff) std::printf("!");
  return ns;
}

void per_key(const Node& node) {
  const double hash_ns = inner_hash_ns();
  std::printf("put = add_local + l1_root (no log)   %10s %10s %10s\n", "1k", "10k", "100k");
  double get_us[3], put_us[3], fresh_us[3], put_ratio[3], fresh_ratio[3], root_ns[3];
  const size_t sizes[3] = {1000, 10000, 100000};
  for (int s = 0; s < 3; ++s) {
    const size_t n = sizes[s];
    OrSet set = filled(node, n);
    (void)l1_root(set);  // the cache is built once, on the first root
    std::mt19937_64 rng(1);
    constexpr int kGets = 200000;
    size_t sink = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kGets; ++i) sink += set.values_for_key(key_name(rng() % n)).size();
    get_us[s] = seconds_since(t0) * 1e6 / kGets;
    if (sink != size_t{kGets}) std::printf("unexpected read count %zu\n", sink);

    // Overwrites retire the key's earlier value (one signature) and move one
    // leaf; new keys add one. Either shifts the pairs after it.
    const int puts = n >= 100000 ? 300 : 1000;
    uint64_t hashes0 = set.root_hashes();
    t0 = Clock::now();
    for (int i = 0; i < puts; ++i) {
      const size_t k = rng() % n;
      set.add_local(key_name(k), value40(k, i + 1), node.replica, node.key);
      (void)l1_root(set);
    }
    put_us[s] = seconds_since(t0) * 1e6 / puts;
    put_ratio[s] = put_us[s] * 1e3 / ((set.root_hashes() - hashes0) * hash_ns / puts);
    hashes0 = set.root_hashes();
    t0 = Clock::now();
    for (int i = 0; i < puts; ++i) {
      set.add_local(key_name(n + i), value40(i, 0), node.replica, node.key);
      (void)l1_root(set);
    }
    fresh_us[s] = seconds_since(t0) * 1e6 / puts;
    fresh_ratio[s] = fresh_us[s] * 1e3 / ((set.root_hashes() - hashes0) * hash_ns / puts);

    constexpr int kRoots = 1000000;
    std::string r;
    t0 = Clock::now();
    for (int i = 0; i < kRoots; ++i) r = l1_root(set);
    root_ns[s] = seconds_since(t0) * 1e9 / kRoots;
  }
  std::printf("  values_for_key  us/call               %10.3f %10.3f %10.3f\n", get_us[0],
              get_us[1], get_us[2]);
  std::printf("  put, overwrite  us/call               %10.1f %10.1f %10.1f\n", put_us[0],
              put_us[1], put_us[2]);
  std::printf("    ratio to its inner-node hashing     %10.2f %10.2f %10.2f\n", put_ratio[0],
              put_ratio[1], put_ratio[2]);
  std::printf("  put, new key    us/call               %10.1f %10.1f %10.1f\n", fresh_us[0],
              fresh_us[1], fresh_us[2]);
  std::printf("    ratio to its inner-node hashing     %10.2f %10.2f %10.2f\n", fresh_ratio[0],
              fresh_ratio[1], fresh_ratio[2]);
  std::printf("  l1_root, nothing changed  ns/call     %10.1f %10.1f %10.1f\n", root_ns[0],
              root_ns[1], root_ns[2]);
  constexpr int kSigns = 2000;
  const std::string msg(140, 'm');
  auto t0 = Clock::now();
  for (int i = 0; i < kSigns; ++i) (void)node.key.sign(msg);
  std::printf("  (one Ed25519 sign us)                 %10.3f\n", seconds_since(t0) * 1e6 / kSigns);
  std::printf("  (one 65-byte SHA-256 ns)              %10.1f\n\n", hash_ns);
}

void root(const Node& node) {
  constexpr size_t kN = 100000;
  const OrSet set = filled(node, kN);
  const std::vector<std::string> elements = set.live_elements();
  constexpr int kRuns = 7;

  std::vector<double> root_s, bare_s;
  std::string r;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    {
      // From scratch, as a new replica's first root does.
      std::vector<Digest> leaves;
      leaves.reserve(elements.size());
      for (const std::string& e : elements) leaves.push_back(sha256(e));
      r = to_hex(merkle_root(std::move(leaves))).substr(0, 16);
    }
    root_s.push_back(seconds_since(t0));

    // The same hashing with nothing else: n element hashes, n leaf nodes of
    // 33 bytes and every inner node of 65 bytes.
    t0 = Clock::now();
    uint8_t out[32];
    uint8_t leaf[33] = {0};
    uint8_t inner[65] = {1};
    unsigned acc = 0;
    for (const std::string& e : elements) {
      sha256_to(e.data(), e.size(), out);
      acc += out[0];
    }
    for (size_t i = 0; i < kN; ++i) {
      leaf[1] = static_cast<uint8_t>(i);
      sha256_to(leaf, sizeof leaf, out);
      acc += out[0];
    }
    for (size_t m = kN; m > 1; m = (m + 1) / 2) {
      for (size_t i = 0; i < (m + 1) / 2; ++i) {
        inner[1] = static_cast<uint8_t>(i);
        sha256_to(inner, sizeof inner, out);
        acc += out[0];
      }
    }
    bare_s.push_back(seconds_since(t0));
    if (acc == 0xffffffff) std::printf("!");
  }
  std::sort(root_s.begin(), root_s.end());
  std::sort(bare_s.begin(), bare_s.end());
  const double root_ms = root_s[kRuns / 2] * 1e3, bare_ms = bare_s[kRuns / 2] * 1e3;
  std::printf("root from scratch, %zu elements (median of %d)\n", kN, kRuns);
  std::printf("  merkle_root of all leaves   %8.2f ms   (root %s)\n", root_ms, r.c_str());
  std::printf("  bare SHA-256 work           %8.2f ms\n", bare_ms);
  std::printf("  ratio                       %8.3f\n\n", root_ms / bare_ms);
}

std::string temp_dir() {
  std::string dir = (std::filesystem::temp_directory_path() / "l1-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return dir;
}

// put with a log: add_local, the append (which may compact) and the root.
void logged_puts(const Node& node) {
  constexpr size_t kN = 10000;
  std::printf("put with a log (add_local + append/compact + l1_root), %zu keys\n", kN);
  {
    // Where the time of one logged put goes: the parts that do not touch
    // the file, each timed alone (the rest is the write and compaction).
    OrSet set = filled(node, kN);
    (void)l1_root(set);
    std::mt19937_64 rng(3);
    constexpr int kRuns = 50;
    std::string buf;
    double write_ms = 0, encode_ms = 0, sha_ms = 0, crc_ms = 0;
    uint32_t crc_sink = 0;
    for (int i = 0; i < kRuns; ++i) {
      const size_t k = rng() % kN;
      auto t0 = Clock::now();
      set.add_local(key_name(k), value40(k, i + 1), node.replica, node.key);
      (void)l1_root(set);
      write_ms += seconds_since(t0) * 1e3;
      t0 = Clock::now();
      buf.assign(40, '\0');
      set.encode_state_to(buf);
      encode_ms += seconds_since(t0) * 1e3;
      t0 = Clock::now();
      (void)sha256(buf);
      sha_ms += seconds_since(t0) * 1e3;
      t0 = Clock::now();
      crc_sink += libdeflate_crc32(0, buf.data(), buf.size());
      crc_ms += seconds_since(t0) * 1e3;
    }
    std::printf("  parts of one put (%.2f MB record): add_local+root %.3f ms, encode %.3f ms,\n",
                buf.size() / 1e6, write_ms / kRuns, encode_ms / kRuns);
    std::printf("    SHA-256 %.3f ms, CRC-32 %.3f ms%s\n", sha_ms / kRuns, crc_ms / kRuns,
                crc_sink == 1 ? " " : "");
  }
  for (const bool sync : {false, true}) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/bench.tavrin";
    OrSet set = filled(node, kN);
    auto writer = std::move(*LogWriter::open(path, LogOptions{.sync = sync}));
    const int puts = sync ? 100 : 400;
    std::mt19937_64 rng(2);
    auto t0 = Clock::now();
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < puts; ++i) {
      const size_t k = rng() % kN;
      set.add_local(key_name(k), value40(k, i + 1), node.replica, node.key);
      writer->append_encoded({}, [&](std::string& record) { set.encode_state_to(record); });
      (void)l1_root(set);
    }
    const double put_ms = seconds_since(t0) * 1e3 / puts;
    const double cpu_ms = (cpu_seconds() - cpu0) * 1e3 / puts;
    std::printf("  %-20s %8.2f ms per call, %6.2f ms CPU (%llu compactions in %d puts)\n",
                sync ? "TAVRIN_LOG_SYNC=1" : "default (no sync)", put_ms, cpu_ms,
                static_cast<unsigned long long>(writer->compactions()), puts);
    std::filesystem::remove_all(dir);
  }

  // A fresh log through 10,000 puts of new keys: how far it stays from the
  // last record.
  const std::string dir = temp_dir();
  const std::string path = dir + "/fresh.tavrin";
  OrSet set(node.replica, 256);
  auto writer = std::move(*LogWriter::open(path));
  uint64_t largest = 0;
  auto t0 = Clock::now();
  for (size_t i = 0; i < kN; ++i) {
    set.add_local(key_name(i), value40(i, 0), node.replica, node.key);
    writer->append_encoded({}, [&](std::string& record) { set.encode_state_to(record); });
    (void)l1_root(set);
    largest = std::max<uint64_t>(largest, std::filesystem::file_size(path));
  }
  const double total_s = seconds_since(t0);
  const uint64_t size = std::filesystem::file_size(path);
  const uint64_t record = make_log_record(set.encode_state()).size();
  std::printf("  10,000 puts into a fresh log: %.1f s; file %.2f MB, largest %.2f MB,\n", total_s,
              size / 1e6, largest / 1e6);
  std::printf("    final record %.2f MB: file/record %.2f, largest/record %.2f, %llu compactions\n",
              record / 1e6, double(size) / record, double(largest) / record,
              static_cast<unsigned long long>(writer->compactions()));

  t0 = Clock::now();
  const LogScan scan = scan_log(path);
  std::printf("  scan_log of the result         %8.1f ms (%s)\n\n", seconds_since(t0) * 1e3,
              scan.payload ? "last record loaded" : "NOTHING LOADED");
  std::filesystem::remove_all(dir);
}

long hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Peak memory of decoding a hostile state: one element with millions of
// short tags. Measured in a child, whose high-water mark starts clean.
void hostile_decode() {
  constexpr uint64_t kTags = 4000000;
  std::string buf;
  write_varint(buf, 1);
  write_bytes(buf, std::string("k\0v", 3));
  write_varint(buf, kTags);
  for (uint64_t i = 0; i < kTags; ++i) {
    write_bytes(buf, "r");
    write_varint(buf, i + 1);
  }
  write_varint(buf, 0);
  write_varint(buf, 0);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const long before = hwm_kib();
    auto set = OrSet::decode_state(buf);
    const long after = hwm_kib();
    std::printf("hostile decode: %llu tags in one element, %.1f MB encoded\n",
                static_cast<unsigned long long>(kTags), buf.size() / 1e6);
    std::printf("  peak memory added            %8.1f MB (%.1fx the encoding; %s)\n\n",
                (after - before) / 1024.0, (after - before) * 1024.0 / buf.size(),
                set ? "decoded" : "refused");
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  const Node node;
  memory(node);  // first, before other phases leave freed memory behind
  per_key(node);
  root(node);
  logged_puts(node);
  hostile_decode();
  return 0;
}
