// L1 store costs: per-key reads and writes against the number of live keys,
// the Merkle root against the bare hashing it cannot avoid, snapshot appends
// and memory per element.
//
//   build/.../bench/l1_bench
#include <stdlib.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/merkle.h"
#include "core/orset.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string key_name(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key-%08zu", i);
  return buf;
}

std::string value40(size_t i, int round) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "value-%08zu-%04d-", i, round);
  std::string v = buf;
  v.resize(40, 'v');
  return v;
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
  const long after = rss_kib();
  const size_t encoded = set.encode_state().size();
  std::printf("memory, %zu live elements, 40-byte values (element %zu bytes)\n", kN,
              key_name(0).size() + 1 + 40);
  std::printf("  resident per element        %8.1f bytes\n", (after - before) * 1024.0 / kN);
  std::printf("  encoded state per element   %8.1f bytes\n\n", double(encoded) / kN);
}

void per_key(const Node& node) {
  std::printf("per-key calls (no log)        %10s %10s %10s\n", "1k", "10k", "100k");
  double get_us[3], put_us[3], fresh_us[3];
  const size_t sizes[3] = {1000, 10000, 100000};
  for (int s = 0; s < 3; ++s) {
    const size_t n = sizes[s];
    OrSet set = filled(node, n);
    std::mt19937_64 rng(1);
    constexpr int kGets = 200000;
    size_t sink = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kGets; ++i) sink += set.values_for_key(key_name(rng() % n)).size();
    get_us[s] = seconds_since(t0) * 1e6 / kGets;
    if (sink != size_t{kGets}) std::printf("unexpected read count %zu\n", sink);

    // Overwrites retire the key's earlier value: one signature each.
    constexpr int kPuts = 2000;
    t0 = Clock::now();
    for (int i = 0; i < kPuts; ++i) {
      const size_t k = rng() % n;
      set.add_local(key_name(k), value40(k, i + 1), node.replica, node.key);
    }
    put_us[s] = seconds_since(t0) * 1e6 / kPuts;
    t0 = Clock::now();
    for (int i = 0; i < kPuts; ++i) {
      set.add_local(key_name(n + i), value40(i, 0), node.replica, node.key);
    }
    fresh_us[s] = seconds_since(t0) * 1e6 / kPuts;
  }
  std::printf("  values_for_key  us/call     %10.3f %10.3f %10.3f\n", get_us[0], get_us[1],
              get_us[2]);
  std::printf("  add_local overwrite us/call %10.3f %10.3f %10.3f\n", put_us[0], put_us[1],
              put_us[2]);
  std::printf("  add_local new key us/call   %10.3f %10.3f %10.3f\n", fresh_us[0], fresh_us[1],
              fresh_us[2]);
  // The floor of an overwrite: one Ed25519 signature.
  constexpr int kSigns = 2000;
  const std::string msg(140, 'm');
  auto t0 = Clock::now();
  for (int i = 0; i < kSigns; ++i) (void)node.key.sign(msg);
  std::printf("  (one Ed25519 sign us)       %10.3f\n\n", seconds_since(t0) * 1e6 / kSigns);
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
    r = l1_root(set);
    root_s.push_back(seconds_since(t0));

    // The same hashing with nothing else: n element hashes, n leaf nodes of
    // 33 bytes and every inner node of 65 bytes.
    t0 = Clock::now();
    uint8_t out[32];
    uint8_t leaf[33] = {0};
    uint8_t inner[65] = {1};
    unsigned acc = 0;
    for (const std::string& e : elements) {
      crypto_hash_sha256(out, reinterpret_cast<const uint8_t*>(e.data()), e.size());
      acc += out[0];
    }
    for (size_t i = 0; i < kN; ++i) {
      leaf[1] = static_cast<uint8_t>(i);
      crypto_hash_sha256(out, leaf, sizeof leaf);
      acc += out[0];
    }
    for (size_t m = kN; m > 1; m = (m + 1) / 2) {
      for (size_t i = 0; i < (m + 1) / 2; ++i) {
        inner[1] = static_cast<uint8_t>(i);
        crypto_hash_sha256(out, inner, sizeof inner);
        acc += out[0];
      }
    }
    bare_s.push_back(seconds_since(t0));
    if (acc == 0xffffffff) std::printf("!");
  }
  std::sort(root_s.begin(), root_s.end());
  std::sort(bare_s.begin(), bare_s.end());
  const double root_ms = root_s[kRuns / 2] * 1e3, bare_ms = bare_s[kRuns / 2] * 1e3;
  std::printf("l1_root, %zu elements (median of %d)\n", kN, kRuns);
  std::printf("  l1_root                     %8.2f ms   (root %s)\n", root_ms, r.c_str());
  std::printf("  bare SHA-256 work           %8.2f ms\n", bare_ms);
  std::printf("  ratio                       %8.3f\n\n", root_ms / bare_ms);
}

void logged_puts(const Node& node) {
  constexpr size_t kN = 10000;
  std::string dir = (std::filesystem::temp_directory_path() / "l1-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  const std::string path = dir + "/bench.tavrin";
  OrSet set = filled(node, kN);
  auto writer = LogWriter::open_for_append(path, 0);
  constexpr int kPuts = 200;
  std::mt19937_64 rng(2);
  uint64_t bytes = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kPuts; ++i) {
    const size_t k = rng() % kN;
    set.add_local(key_name(k), value40(k, i + 1), node.replica, node.key);
    writer->append_snapshot(set.encode_state());
    bytes += writer->last_append_bytes();
  }
  const double put_us = seconds_since(t0) * 1e6 / kPuts;

  constexpr int kEncodes = 200;
  std::string buf;
  size_t encoded = 0;
  t0 = Clock::now();
  for (int i = 0; i < kEncodes; ++i) {
    buf.clear();
    set.encode_state_to(buf);
    encoded += buf.size();
  }
  const double mbps = encoded / seconds_since(t0) / 1e6;

  t0 = Clock::now();
  const LogScan scan = scan_log(path);
  const double scan_ms = seconds_since(t0) * 1e3;
  std::printf("add_local + append_snapshot, %zu keys (log in a temp dir)\n", kN);
  std::printf("  us per call                 %8.1f\n", put_us);
  std::printf("  bytes appended per call     %8.0f\n", double(bytes) / kPuts);
  std::printf("  encode_state throughput     %8.0f MB/s\n", mbps);
  std::printf("  scan_log of %d records      %8.1f ms (%s)\n", kPuts, scan_ms,
              scan.payload ? "last record loaded" : "NOTHING LOADED");
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  const Node node;
  memory(node);  // first, before other phases leave freed memory behind
  per_key(node);
  root(node);
  logged_puts(node);
  return 0;
}
