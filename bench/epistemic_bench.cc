// resolve_checked against resolve for one round of 64 signers and 1024
// values each. resolve = eligibility (remembered signature checks), Krum selection,
// floor mean, root and the convicted set; resolve_checked does that once and
// adds the drift channels (sorting for V, a 40-round power iteration on the
// 64 x 64 Gram matrix, histograms). Both run on the detection path: the
// key's baseline is formed before timing starts.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <ctime>
#include <cstdio>
#include <random>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/epistemic/calls.h"
#include "core/fixed.h"
#include "core/krum.h"

namespace {

using namespace tavrin;

// CPU time of this thread, best of five rounds: on a machine shared with
// other builds, wall time mostly measures the scheduler.
double thread_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <typename Fn>
double best_ms(int reps, Fn&& fn) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const double start = thread_ms();
    for (int i = 0; i < reps; ++i) fn();
    best = std::min(best, (thread_ms() - start) / reps);
  }
  return best;
}

struct Figures {
  double plain, checked;
};

// One round of kSigners vectors of kDim values around a common signal, with
// per-value noise of the given spread.
Figures run(double spread) {
  constexpr size_t kSigners = 64, kDim = 1024;
  constexpr uint64_t kRound = 1, kF = 1;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0.0, spread);

  BlackboardState st;
  std::vector<Contribution> contributions;
  for (size_t i = 0; i < kSigners; ++i) {
    Seed seed{};
    seed.fill(static_cast<uint8_t>(i + 1));
    const SigningKey key = SigningKey::from_seed(seed);
    const uint64_t node = node_num_of(key.public_key());
    st.key_directory.emplace(node, key.public_key());
    std::vector<int64_t> values(kDim);
    for (size_t c = 0; c < kDim; ++c) values[c] = quantise(std::sin(0.01 * c) + noise(rng));
    contributions.push_back(sign_contribution(key, node, kRound, std::move(values)));
  }
  // Delivered as the sync would: each is checked once on arrival and its
  // check remembered, so neither resolve verifies signatures again.
  for (const Contribution& c : contributions) deliver_contribution(st.acfa, c, st.key_directory);
  SharedState shared(std::move(st));

  epistemic::ResolveCheckedArgs args;
  args.name = "bench";
  args.round = kRound;
  args.f = kF;
  const auto formed = epistemic::resolve_checked(shared, args);  // baseline formation
  if (!formed || !formed->aggregate) {
    std::fprintf(stderr, "no aggregate\n");
    std::exit(1);
  }

  size_t sink = 0;
  Figures fig;
  fig.plain = best_ms(20, [&] {
    auto g = shared.lock();
    const RoundAggregate a = aggregate_round((*g)->acfa, kRound, (*g)->key_directory, kF);
    sink += convicted_set((*g)->acfa, (*g)->key_directory).size() + a.root[0];
  });
  fig.checked = best_ms(20, [&] {
    const auto r = epistemic::resolve_checked(shared, args);
    sink += r && r->drift_json ? r->drift_json->size() : 0;
  });
  if (sink == 42) std::puts("");
  return fig;
}

}  // namespace

int main() {
  ensure_sodium();
  std::printf("n=64 d=1024 f=1, detection path, signatures checked on arrival\n");
  std::printf("%-28s %12s %16s %8s\n", "replicas", "resolve ms", "resolve_checked", "ratio");
  for (const auto& [label, spread] :
       {std::pair{"agreeing (noise 0.05)", 0.05}, std::pair{"spread (noise 0.5, Sigma-s on)", 0.5}}) {
    const Figures f = run(spread);
    std::printf("%-28s %12.3f %16.3f %8.2f\n", label, f.plain, f.checked, f.checked / f.plain);
  }
  return 0;
}
