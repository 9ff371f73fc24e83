// The exact resolve of one round: n signers, d Q16.16 values each.
//
//   resolve_bench N D [VALUES_FILE]
//
// Prints one JSON line with the median milliseconds of aggregate_round (all
// of resolve's work under the state lock: convicted set, signature checks,
// distances, selection, mean, root) and of its parts. "resolve_ms" is a
// replica's state as the merge builds it, which remembers the signature
// checks it made; "cold_resolve_ms" is the same round in a state that
// remembers none (hashing and verifying every contribution again). With
// VALUES_FILE it also writes the n x d values as little-endian int64, so that
// bench/resolve_bench.py can run a float64 Krum on the very same round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/fixed.h"
#include "core/krum.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

template <typename Fn>
double median_ms(int reps, Fn&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: resolve_bench N D [VALUES_FILE]\n");
    return 2;
  }
  const size_t n = std::strtoul(argv[1], nullptr, 10);
  const size_t d = std::strtoul(argv[2], nullptr, 10);
  const uint64_t f = n / 4;

  // Realistic weights: a shared model plus per-signer noise, a few signers
  // far off (the ones Krum exists to drop), all in Q16.16.
  std::mt19937_64 rng(n * 7919 + d);
  std::normal_distribution<double> model(0.0, 0.5), noise(0.0, 0.01);
  std::vector<double> centre(d);
  for (double& c : centre) c = model(rng);
  KeyDirectory directory;
  AcfaState received;
  std::vector<int64_t> all;
  for (size_t i = 0; i < n; ++i) {
    Seed seed{};
    for (size_t b = 0; b < 8; ++b) seed[b] = static_cast<uint8_t>(i >> (8 * b));
    seed[31] = 0x77;
    const SigningKey key = SigningKey::from_seed(seed);
    const uint64_t node = node_num_of(key.public_key());
    directory.emplace(node, key.public_key());
    std::vector<int64_t> values(d);
    const bool byzantine = i % 8 == 7;
    for (size_t c = 0; c < d; ++c) {
      values[c] = quantise(byzantine ? 50.0 * model(rng) : centre[c] + noise(rng));
    }
    all.insert(all.end(), values.begin(), values.end());
    const Contribution contribution = sign_contribution(key, node, 1, std::move(values));
    received.contributions.emplace(contribution_id(contribution), contribution);
  }
  AcfaState state;
  state.room_f = 1;
  merge_shield(state, received, directory);
  if (state.contributions.size() != n) {
    std::fprintf(stderr, "resolve_bench: %zu of %zu contributions accepted\n",
                 state.contributions.size(), n);
    return 1;
  }
  if (argc > 3) {
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(all.data()),
              static_cast<std::streamsize>(all.size() * sizeof(int64_t)));
  }

  const int reps = n * d > (size_t{1} << 20) ? 5 : 15;
  size_t sink = 0;
  const double total = median_ms(reps, [&] {
    const RoundAggregate r = aggregate_round(state, 1, directory, f);
    sink += r.root[0];
  });
  const double cold = median_ms(reps, [&] {
    const RoundAggregate r = aggregate_round(received, 1, directory, f);
    sink += r.root[0];
  });
  // The signature check of one contribution: its content hash (the message
  // is built on it) and the Ed25519 verification.
  const double hashes = median_ms(reps, [&] {
    for (const auto& [id, c] : state.contributions) sink += content_hash(c.values)[0];
  });
  std::vector<Digest> contents;
  for (const auto& [id, c] : state.contributions) contents.push_back(content_hash(c.values));
  const double verifies = median_ms(reps, [&] {
    size_t i = 0;
    for (const auto& [id, c] : state.contributions) {
      sink += verify_signature(directory.at(c.node), c.round, contents[i++], c.signature);
    }
  });
  const std::vector<Candidate> candidates = eligible_contributions(state, 1, directory);
  std::vector<std::span<const int64_t>> vectors;
  std::vector<Digest> ids;
  for (const Candidate& c : candidates) {
    vectors.emplace_back(c.contribution->values);
    ids.push_back(c.id);
  }
  const double select = median_ms(reps, [&] { sink += krum_select(vectors, ids, f).size(); });

  std::printf(
      "{\"n\": %zu, \"d\": %zu, \"f\": %llu, \"resolve_ms\": %.3f, \"cold_resolve_ms\": %.3f, "
      "\"content_hash_ms\": %.3f, \"verify_ms\": %.3f, \"krum_select_ms\": %.3f, \"sink\": %zu}\n",
      n, d, static_cast<unsigned long long>(f), total, cold, hashes, verifies, select, sink % 2);
  return 0;
}
