// What one beat costs against the size of the L1 state, and which raw
// DEFLATE library to use.
//
// 1. zlib against libdeflate, both raw DEFLATE at level 6, on an encoded
//    OR-Set state of about 1 MB: compress and inflate throughput, output size.
// 2. At 1k and 10k live keys: building a v1 whole-state BeliefFrame (root,
//    encoding), sealing it (deflate + XChaCha20-Poly1305), opening it and
//    joining it into a replica that admits unsigned members and already
//    holds the state and into an empty one; beside them the bare deflate
//    and the bare cipher over the same bytes. (Replicas send this frame
//    only to rooms with members of the older version.)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/identity.h"
#include "core/merkle.h"
#include "core/orset.h"
#include "core/seal.h"
#include "core/state.h"
#include "net/beat.h"
#include "net/deflate.h"
#include "net/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::OrSet;

// Best of five rounds; each round runs fn `reps` times. Milliseconds per call.
template <typename Fn>
double best_ms(int reps, Fn&& fn) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < reps; ++i) fn();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    best = std::min(best, ms / reps);
  }
  return best;
}

struct Writer {
  tavrin::SigningKey key;
  std::string replica;
};

Writer writer(uint8_t fill) {
  tavrin::Seed seed{};
  seed.fill(fill);
  auto key = tavrin::SigningKey::from_seed(seed);
  const auto& pk = key.public_key();
  std::string replica =
      tavrin::to_hex(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size())) +
      ":00000000000000" + (fill < 16 ? "0" : "") + tavrin::to_hex(std::string(1, char(fill)));
  return Writer{std::move(key), std::move(replica)};
}

// `keys` live keys written round-robin by four replicas, values of the kind
// agents keep: short texts with numbers.
OrSet state_with(size_t keys) {
  std::vector<Writer> writers;
  for (uint8_t i = 1; i <= 4; ++i) writers.push_back(writer(i));
  OrSet set(writers[0].replica, 256);
  for (size_t i = 0; i < keys; ++i) {
    const Writer& w = writers[i % writers.size()];
    set.add_local("agent/" + std::to_string(i % 97) + "/belief/" + std::to_string(i),
                  "observation " + std::to_string(i * 7919 % 100003) + " confidence 0." +
                      std::to_string(i * 31 % 1000),
                  w.replica, w.key);
  }
  return set;
}

std::string zlib_deflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zlib_inflate(const std::string& in, size_t size) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

void compare_deflaters() {
  size_t keys = 4000;
  OrSet set = state_with(keys);
  while (set.encode_state().size() < (1u << 20)) set = state_with(keys += 1000);
  const std::string state = set.encode_state();
  const double mb = static_cast<double>(state.size()) / 1e6;

  std::string z, d;
  const double z_ms = best_ms(5, [&] { z = zlib_deflate(state); });
  const double d_ms = best_ms(5, [&] { d = *tavrin::net::deflate_raw(state, state.size()); });
  std::string zi, di;
  const double zi_ms = best_ms(10, [&] { zi = zlib_inflate(z, state.size()); });
  const double di_ms = best_ms(10, [&] { di = *tavrin::net::inflate_raw(d, tavrin::net::kMaxBodyBytes); });
  // Each reads the other's output: the same format.
  const bool cross = zlib_inflate(d, state.size()) == state &&
                     tavrin::net::inflate_raw(z, state.size()) == state && zi == state && di == state;

  std::printf("raw DEFLATE level 6 on a %.2f MB encoded state (%zu keys), best of 5:\n", mb, keys);
  std::printf("  %-11s %9s %11s %10s %12s\n", "library", "out KB", "deflate ms", "MB/s", "inflate MB/s");
  std::printf("  %-11s %9.1f %11.2f %10.1f %12.1f\n", "zlib", z.size() / 1e3, z_ms, mb / z_ms * 1e3,
              mb / zi_ms * 1e3);
  std::printf("  %-11s %9.1f %11.2f %10.1f %12.1f\n", "libdeflate", d.size() / 1e3, d_ms,
              mb / d_ms * 1e3, mb / di_ms * 1e3);
  std::printf("  each inflater reads the other's output: %s\n\n", cross ? "yes" : "NO");
}

void beat_cost(size_t keys) {
  const OrSet source = state_with(keys);
  tavrin::net::RoomKeys room("bench-secret", "bench-room");
  const tavrin::SealKey& key = room.key(0);

  std::string frame;
  const double build = best_ms(10, [&] {
    (void)tavrin::l1_root(source);
    frame = tavrin::net::make_frame(tavrin::net::kind::kBelief, source.encode_state());
  });
  const double root_only = best_ms(10, [&] { (void)tavrin::l1_root(source); });
  std::string sealed;
  const double seal = best_ms(10, [&] { sealed = *tavrin::net::seal(frame, key); });
  std::optional<tavrin::net::Opened> opened;
  const double open = best_ms(10, [&] { opened = tavrin::net::open(sealed, room, 0); });

  tavrin::BlackboardState holder;
  tavrin::net::ExchangeBook book;
  holder.policy = tavrin::Policy::UnsignedAllowed;
  holder.beliefs.import_v1(source, holder.policy);
  const double merge_same =
      best_ms(5, [&] { tavrin::net::apply_frame(holder, book, 0, opened->body); });
  const double merge_fresh = best_ms(5, [&] {
    tavrin::BlackboardState empty;
    empty.policy = tavrin::Policy::UnsignedAllowed;
    tavrin::net::apply_frame(empty, book, 0, opened->body);
  });

  const std::string_view body = std::string_view(frame).substr(1);
  std::string packed;
  const double deflate = best_ms(10, [&] { packed = *tavrin::net::deflate_raw(body, body.size()); });
  const double inflate =
      best_ms(10, [&] { (void)tavrin::net::inflate_raw(packed, tavrin::net::kMaxBodyBytes); });
  const double cipher = best_ms(20, [&] {
    std::string out;
    tavrin::seal_append(key, packed, "\x00", out);
  });

  std::printf("%6zu keys: frame %7.1f KB, sealed %6.1f KB\n", keys, frame.size() / 1e3,
              sealed.size() / 1e3);
  std::printf("  build (root + encode) %8.3f ms   of which root %8.3f ms\n", build, root_only);
  std::printf("  seal (deflate + AEAD) %8.3f ms   bare deflate %7.3f ms, bare XChaCha20 %7.3f ms\n",
              seal, deflate, cipher);
  std::printf("  open (AEAD + inflate) %8.3f ms   bare inflate %7.3f ms\n", open, inflate);
  std::printf("  decode + merge        %8.3f ms into a replica holding it, %8.3f ms into an empty one\n",
              merge_same, merge_fresh);
  std::printf("  sender per changed beat %7.3f ms, receiver per frame %7.3f ms\n\n", build + seal,
              open + merge_same);
}

}  // namespace

int main() {
  tavrin::ensure_sodium();
  compare_deflaters();
  for (size_t keys : {size_t{1000}, size_t{10000}}) beat_cost(keys);
  return 0;
}
