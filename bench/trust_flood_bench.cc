// A trust flood into one replica: 1 MB/s of made-up peers for 60 s of
// beats (150 ms each, so 150 kB a beat), as frames of about 12 kB, applied
// the way the sync task applies them, with the beat's builders run between
// beats. Three floods: old unsigned ledgers, signed entries from one key,
// and signed entries from a fresh key every frame. Reported: CPU time of
// the applying thread per second of flood (a share of one core) and the
// growth of the heap in use (mallinfo2) and of RSS over the flood. The
// attacker's signing is done before each beat's clock starts.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/identity.h"
#include "core/state.h"
#include "core/trust.h"
#include "net/beat.h"
#include "net/exchange.h"
#include "net/frame.h"

namespace {

using namespace tavrin;

double thread_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

size_t rss_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * 4096 : 0;
}

SigningKey key_from(uint64_t n) {
  Seed seed{};
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x7f;
  return SigningKey::from_seed(seed);
}

enum class Flood { kUnsigned, kOneKey, kFreshKeys };

constexpr double kSeconds = 60.0;
constexpr double kBeatSeconds = 0.15;
constexpr size_t kBytesPerBeat = 150'000;

// One frame body of about 12 kB of made-up peers.
std::string flood_frame(Flood kind, uint64_t& next_peer, uint64_t frame_no,
                        const SigningKey& one_key, uint8_t* out_kind) {
  if (kind == Flood::kUnsigned) {
    TrustLedger l;
    for (int i = 0; i < 300; ++i) {
      record_evidence(l, "made-up-" + std::to_string(next_peer++), "integrity", "h0", 1.0);
    }
    *out_kind = net::kind::kTrust;
    return encode_ledger(l);
  }
  const SigningKey key = kind == Flood::kOneKey ? one_key : key_from(frame_no + 1000);
  std::vector<SignedEvidence> entries;
  for (int i = 0; i < 90; ++i) {
    entries.push_back(sign_evidence(key, "made-up-" + std::to_string(next_peer++), "model", 1.0));
  }
  std::string body;
  encode_signed(entries, body);
  *out_kind = net::kind::kSignedTrust;
  return body;
}

void run(Flood kind, const char* name) {
  BlackboardState st;
  net::ExchangeBook book;
  const SigningKey own = key_from(1);
  st.own_node = node_num_of(own.public_key());
  st.key_directory.emplace(st.own_node, own.public_key());
  // Some honest evidence already held.
  for (int i = 0; i < 50; ++i) {
    record_signed_evidence(st.trust, own, "peer-" + std::to_string(i), "integrity", 0.1);
  }
  const SigningKey one_key = key_from(2);
  const size_t heap0 = heap_in_use();
  const size_t rss0 = rss_bytes();
  double cpu = 0.0;
  uint64_t next_peer = 0, frame_no = 0;
  size_t bytes = 0;
  const auto beats = static_cast<uint64_t>(kSeconds / kBeatSeconds);
  for (uint64_t b = 1; b <= beats; ++b) {
    std::vector<std::pair<uint8_t, std::string>> frames;
    for (size_t sent = 0; sent < kBytesPerBeat;) {
      uint8_t k = 0;
      std::string body = flood_frame(kind, next_peer, frame_no++, one_key, &k);
      sent += body.size() + 1;
      frames.emplace_back(k, std::move(body));
    }
    const double start = thread_s();
    for (const auto& [k, body] : frames) {
      net::apply_frame(st, book, k, body);
      bytes += body.size() + 1;
    }
    (void)net::compose_beat(st, book, b);
    cpu += thread_s() - start;
  }
  const double heap_mb = (static_cast<double>(heap_in_use()) - static_cast<double>(heap0)) / 1e6;
  const double rss_mb = (static_cast<double>(rss_bytes()) - static_cast<double>(rss0)) / 1e6;
  std::printf(
      "%-26s %6.1f MB in %4.0f s: CPU %5.2f%% of a core, heap +%6.2f MB, RSS +%6.2f MB, "
      "%zu entries held\n",
      name, static_cast<double>(bytes) / 1e6, kSeconds, 100.0 * cpu / kSeconds, heap_mb, rss_mb,
      st.trust.foreign_entries);
}

}  // namespace

int main() {
  ensure_sodium();
  run(Flood::kUnsigned, "unsigned ledgers (kind 2)");
  run(Flood::kOneKey, "signed, one key");
  run(Flood::kFreshKeys, "signed, fresh key a frame");
  return 0;
}
