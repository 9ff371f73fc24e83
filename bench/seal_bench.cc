// Sealing throughput: seal_blob against libsodium's bare
// crypto_aead_xchacha20poly1305_ietf_encrypt into a ready buffer, so the
// difference is what sealing adds (nonce from the OS, the output string).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/seal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of several rounds of enough repetitions to move about 256 MB.
template <typename Fn>
double best_mb_per_s(size_t size, Fn&& fn) {
  const size_t reps = std::max<size_t>(1, (256u << 20) / size);
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (size_t i = 0; i < reps; ++i) fn();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(size) * reps / secs / 1e6);
  }
  return best;
}

}  // namespace

int main() {
  tavrin::ensure_sodium();
  const tavrin::SealKey key = tavrin::blob_key("bench-secret");
  std::printf("%-8s %14s %14s %8s\n", "size", "seal MB/s", "raw MB/s", "ratio");
  for (size_t size : {size_t{16} << 10, size_t{1} << 20, size_t{16} << 20}) {
    std::string plain(size, '\0');
    randombytes_buf(plain.data(), plain.size());
    std::vector<unsigned char> out(size + tavrin::kSealOverhead);
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    randombytes_buf(nonce, sizeof nonce);
    size_t sink = 0;

    const double raw = best_mb_per_s(size, [&] {
      unsigned long long n = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(
          out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
          nullptr, 0, nullptr, nonce, key.data());
      sink += out[n - 1];
    });
    const double sealed = best_mb_per_s(size, [&] {
      auto blob = tavrin::seal_blob(key, plain);
      sink += blob ? static_cast<unsigned char>(blob->back()) : 0;
    });
    std::printf("%-8s %14.0f %14.0f %8.2f\n",
                size >= (1u << 20) ? (std::to_string(size >> 20) + "MB").c_str()
                                   : (std::to_string(size >> 10) + "KB").c_str(),
                sealed, raw, raw / sealed);
    if (sink == 42) std::puts("");  // keeps the work observable
  }
}
