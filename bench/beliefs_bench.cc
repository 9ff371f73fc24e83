// The signed L1 belief store against the whole-state store it replaces, side by
// side in one run: a put and a join at 10,000 keys, memory at 10,000 keys,
// the bytes of one write as a delta against a whole state, and 1,540
// single-write changes from 1,540 distinct authors applied at once
// (signature checks included).
//
//   build/.../bench/beliefs_bench [keys]
//
// Times are CPU seconds of this process (the machine is shared; the wall
// clock mostly measures the queue for a core), best of three.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/identity.h"
#include "core/beliefs.h"
#include "core/orset.h"
#include "bench/workload.h"

namespace {

using tavrin::bench::key_name;
using tavrin::bench::value40;

// prefix followed by the decimal number (built by appending: GCC 12 warns
// falsely about "literal" + std::string at -O3).
std::string numbered(std::string_view prefix, uint64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

using namespace tavrin;

// CLOCK_PROCESS_CPUTIME_ID adds up the CPU time of every thread in the process. So work spread
// over several threads counts in full, and waiting for a core does not count.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// setup runs before each of the three runs and is not timed. The result is the smallest of the
// three timings. The 1e9 start is replaced by the first real timing.
double best_of_3(const std::function<void()>& setup, const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    setup();
    const double t0 = cpu_seconds();
    run();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// mallinfo2's uordblks is the bytes malloc currently has handed out. A store's memory is read as
// the difference taken around its fill.
size_t heap_bytes() { return mallinfo2().uordblks; }

// The replica id is the hex of the 32-byte public key followed by ":0000000000000001".
struct Writer {
  SigningKey key;
  std::string replica;
  explicit Writer(uint32_t n) : key(SigningKey::from_seed(seed(n))) {
    replica = to_hex(std::string_view(reinterpret_cast<const char*>(key.public_key().data()), 32)) +
              ":0000000000000001";
  }
  // The low four bytes of n go into the seed, least significant first, and the last byte is fixed
  // at 0x77. For example, n = 1000 gives e8 03 00 00 … 77, so distinct 32-bit n give distinct
  // keys.
  static Seed seed(uint32_t n) {
    Seed s{};
    for (int i = 0; i < 4; ++i) s[i] = static_cast<uint8_t>(n >> (8 * i));
    s[31] = 0x77;
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // This must be at least 1, because the put phase picks keys with rng() % keys.
  const size_t keys = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const Writer w(1), other(2);
  std::printf("beliefs_bench: %zu keys, 40-byte values; CPU time, best of 3\n\n", keys);

  // ---- fill and memory
  size_t h0 = heap_bytes();
  // The root is taken before reading the heap, so the figure includes whatever computing it
  // allocates.
  OrSet plain(w.replica, 256);
  for (size_t i = 0; i < keys; ++i) plain.add_local(key_name(i), value40(i, 0), w.replica, w.key);
  (void)plain.root_digest();
  const size_t plain_bytes = heap_bytes() - h0;
  // plain stays alive, so the baseline is read again and the store's figure counts only its own
  // growth.
  h0 = heap_bytes();
  Beliefs store(w.replica);
  for (size_t i = 0; i < keys; ++i) store.put(key_name(i), value40(i, 0), w.key);
  (void)store.root();
  const size_t store_bytes = heap_bytes() - h0;
  std::printf("memory at %zu keys: whole-state set %.1f MiB, store %.1f MiB (%.2fx)\n", keys,
              plain_bytes / 1048576.0, store_bytes / 1048576.0,
              double(store_bytes) / double(plain_bytes));

  // ---- put (overwrite of an existing key, root included)
  const size_t n_puts = 2000;
  // The fixed seed and the precomputed indices give both stores the same 2,000 overwrites, and
  // drawing them stays outside the timing.
  std::mt19937 rng(7);
  std::vector<size_t> which(n_puts);
  for (auto& k : which) k = rng() % keys;
  // round is shared by both timed lambdas and grows after each run. The whole-state set writes
  // rounds 1–3 and the store rounds 4–6, so every run writes values the key does not already hold.
  int round = 1;
  const double t_plain_put = best_of_3([] {}, [&] {
    for (size_t i = 0; i < n_puts; ++i) {
      plain.add_local(key_name(which[i]), value40(which[i], round), w.replica, w.key);
      (void)plain.root_digest();
    }
    ++round;
  });
  const double t_store_put = best_of_3([] {}, [&] {
    for (size_t i = 0; i < n_puts; ++i) {
      store.put(key_name(which[i]), value40(which[i], round), w.key);
      (void)store.root();
    }
    ++round;
  });
  std::printf("put (overwrite, root): whole-state %.1f us, store %.1f us (%.2fx)\n",
              t_plain_put / n_puts * 1e6, t_store_put / n_puts * 1e6, t_store_put / t_plain_put);

  // ---- one write as a delta vs the whole state
  {
    // peer starts empty and takes the full state, and its summary is captured before the write.
    // delta_for(before) then only has to carry that one new write.
    Beliefs peer("");
    peer.apply(store.whole());
    const Summary before = peer.summary();
    store.put(key_name(1), value40(1, 9999), w.key);
    const std::string delta = encode_delta(store.delta_for(before));
    std::printf("one write: delta %zu bytes, summary %zu bytes, v1 whole state %zu bytes, "
                "v2 whole state %zu bytes\n",
                delta.size(), encode_summary(before).size(), plain.encode_state().size(),
                encode_delta(store.whole()).size());
  }

  // ---- join of another writer's whole state into a replica holding its own
  {
    // The second writer puts its own round-1 values under the same keys. The join therefore meets
    // a second author's version of every key.
    OrSet plain_other(other.replica, 256);
    Beliefs store_other(other.replica);
    for (size_t i = 0; i < keys; ++i) {
      plain_other.add_local(key_name(i), value40(i, 1), other.replica, other.key);
      store_other.put(key_name(i), value40(i, 1), other.key);
    }
    const std::string v1 = plain_other.encode_state();
    const std::string v2 = encode_delta(store_other.whole());
    OrSet plain_rx;
    Beliefs store_rx("");
    // Copying the writer's replica in the untimed setup makes each of the three joins start from
    // the same state.
    const double t_plain = best_of_3([&] { plain_rx = plain; }, [&] {
      auto s = OrSet::decode_state(v1);
      s->drop_invalid_elements();
      plain_rx.merge(*s);
      (void)plain_rx.root_digest();
    });
    const double t_store = best_of_3([&] { store_rx = store; }, [&] {
      auto d = decode_delta(v2);
      store_rx.apply(*d);
      (void)store_rx.root();
    });
    std::printf("join of a %zu-key whole state (decode, checks, merge, root): whole-state "
                "%.1f ms, store %.1f ms (%.2fx)\n",
                keys, t_plain * 1e3, t_store * 1e3, t_store / t_plain);
    std::printf("  store's live elements after the join: %zu\n", store_rx.live_elements().size());
  }

  // ---- 1,540 single-write changes from 1,540 distinct authors
  {
    // Keys are k0…k96 (i % 97), so each key is written by about 16 of the 1,540 authors.
    const size_t n = 1540;
    Delta all;
    std::vector<std::string> v1_states;
    for (size_t i = 0; i < n; ++i) {
      // Seeds from 1000 upward stay clear of the writers seeded with 1 and 2.
      const Writer a(1000 + static_cast<uint32_t>(i));
      Beliefs l(a.replica);
      l.put(numbered("k", i % 97), value40(i, 0), a.key);
      Delta d = l.whole();
      // Each one-write store yields one author entry. These are gathered into a single delta.
      all.authors.push_back(std::move(d.authors[0]));
      OrSet s(a.replica, 256);
      s.add_local(numbered("k", i % 97), value40(i, 0), a.replica, a.key);
      v1_states.push_back(s.encode_state());
    }
    std::sort(all.authors.begin(), all.authors.end(),
              [](const AuthorDelta& x, const AuthorDelta& y) { return x.author < y.author; });
    const std::string bytes = encode_delta(all);
    Beliefs rx("");
    // wall keeps the smallest steady-clock time of decode, apply and root. CPU time sums both
    // verifying threads, so wall can be the lower of the two.
    double wall = 1e9;
    const double t_store = best_of_3([&] { rx = Beliefs(""); }, [&] {
      const auto w0 = std::chrono::steady_clock::now();
      rx.apply(*decode_delta(bytes));
      (void)rx.root();
      wall = std::min(wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
    });
    OrSet prx;
    // The whole-state side decodes and merges each author's encoded state separately.
    const double t_plain = best_of_3([&] { prx = OrSet(); }, [&] {
      for (const auto& s : v1_states) prx.merge(*OrSet::decode_state(s));
      (void)prx.root_digest();
    });
    std::printf("1540 authors x 1 write, one delta of %zu bytes: store %.1f ms CPU, %.1f ms "
                "wall (verifying on two threads; %zu live); whole-state merges, unsigned adds: "
                "%.1f ms\n",
                bytes.size(), t_store * 1e3, wall * 1e3, rx.live_elements().size(),
                t_plain * 1e3);
    // The loop verifies each author's single op, ops[0]. It aborts on any failed check, so this
    // figure is printed only when all 1,540 signatures verify.
    const double t_verify = best_of_3([] {}, [&] {
      for (const auto& ad : all.authors) {
        if (!verify(*public_key_of(ad.author), op_message(ad.author, ad.ops[0]),
                    ad.ops[0].signature)) {
          std::abort();
        }
      }
    });
    std::printf("  of which 1540 Ed25519 verifications alone: %.1f ms\n", t_verify * 1e3);
  }
  return 0;
}
