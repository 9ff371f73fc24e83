// resolve_checked against resolve for one round of 64 signers and 1024
// values each. resolve = eligibility (signature checks), Krum selection,
// floor mean, root and the convicted set; resolve_checked does that once and
// adds the drift channels (sorting for V, a 40-round power iteration on the
// 64 x 64 Gram matrix, histograms). Both run on the detection path: the
// key's baseline is formed before timing starts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/epistemic/calls.h"
#include "core/fixed.h"
#include "core/krum.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavrin;

template <typename Fn>
double best_ms(int reps, Fn&& fn) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < reps; ++i) fn();
    best = std::min(best,
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count() / reps);
  }
  return best;
}

}  // namespace

int main() {
  ensure_sodium();
  constexpr size_t kSigners = 64, kDim = 1024;
  constexpr uint64_t kRound = 1, kF = 1;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0.0, 0.05);

  BlackboardState st;
  for (size_t i = 0; i < kSigners; ++i) {
    Seed seed{};
    seed.fill(static_cast<uint8_t>(i + 1));
    const SigningKey key = SigningKey::from_seed(seed);
    const uint64_t node = node_num_of(key.public_key());
    st.key_directory.emplace(node, key.public_key());
    std::vector<int64_t> values(kDim);
    for (size_t c = 0; c < kDim; ++c) values[c] = quantise(std::sin(0.01 * c) + noise(rng));
    const Contribution contribution = sign_contribution(key, node, kRound, std::move(values));
    const Digest id = contribution_id(contribution);
    st.acfa.contributions.emplace(id, contribution);
    st.acfa.accepted.insert(id);
  }
  SharedState shared(std::move(st));

  epistemic::ResolveCheckedArgs args;
  args.name = "bench";
  args.round = kRound;
  args.f = kF;
  const auto formed = epistemic::resolve_checked(shared, args);  // baseline formation
  if (!formed || !formed->aggregate) {
    std::fprintf(stderr, "no aggregate\n");
    return 1;
  }

  size_t sink = 0;
  const double plain = best_ms(5, [&] {
    auto g = shared.lock();
    const RoundAggregate a = aggregate_round((*g)->acfa, kRound, (*g)->key_directory, kF);
    sink += convicted_set((*g)->acfa, (*g)->key_directory).size() + a.root[0];
  });
  const double checked = best_ms(5, [&] {
    const auto r = epistemic::resolve_checked(shared, args);
    sink += r && r->drift_json ? r->drift_json->size() : 0;
  });
  std::printf("n=%zu d=%zu f=%llu\n", kSigners, kDim, static_cast<unsigned long long>(kF));
  std::printf("%-16s %10.2f ms\n", "resolve", plain);
  std::printf("%-16s %10.2f ms\n", "resolve_checked", checked);
  std::printf("%-16s %10.2f x\n", "ratio", checked / plain);
  return sink == 42 ? 2 : 0;
}
