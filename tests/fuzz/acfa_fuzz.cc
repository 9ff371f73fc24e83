// Shield state from arbitrary bytes: decoding never crashes or over-allocates;
// whatever decodes encodes back to bytes that decode to the same state; a
// merge keeps the holding area bounded; merging a replica's own state into it
// again settles and then changes no root; the signature and proof checks a state remembers
// change no aggregate and no conviction.
//
// The directory knows the eight keys the seed corpus is signed with (seeds
// filled with 1..8, last byte 5a), so mutated inputs reach acceptance,
// proofs and the aggregate rather than stopping at unknown signers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/krum.h"

namespace {

using namespace tavrin;

void check(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "acfa_fuzz: %s\n", what);
  std::abort();
}

const KeyDirectory& corpus_directory() {
  static const KeyDirectory directory = [] {
    KeyDirectory d;
    for (uint8_t tag = 1; tag <= 8; ++tag) {
      Seed seed{};
      seed.fill(tag);
      seed[31] = 0x5a;
      const SigningKey key = SigningKey::from_seed(seed);
      d.emplace(node_num_of(key.public_key()), key.public_key());
    }
    return d;
  }();
  return directory;
}

std::string wire(const AcfaState& s) {
  std::string out;
  encode_acfa_state(out, s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<AcfaState> received = decode_acfa_state(input);
  if (!received) return 0;
  check(received->pending.empty() && received->accepted.empty() && received->room_f == 0,
        "decoded state carries local fields");

  const std::string encoded = wire(*received);
  const std::optional<AcfaState> again = decode_acfa_state(std::string_view(encoded));
  check(again.has_value(), "re-encoded state does not decode");
  check(again->contributions == received->contributions && again->proofs == received->proofs,
        "round trip changed the state");
  check(wire(*again) == encoded, "encoding is not canonical");

  const KeyDirectory& directory = corpus_directory();
  AcfaState local;
  merge_shield(local, *received, directory);
  detect_equivocations(local, directory);
  check(local.pending.size() <= kMaxPending, "pending over its bound");
  std::set<uint64_t> rounds;
  for (const auto& [id, c] : local.contributions) {
    check(id == contribution_id(c), "accepted under a foreign id");
    rounds.insert(c.round);
  }
  if (!rounds.empty()) check(*rounds.rbegin() - *rounds.begin() <= 15, "window wider than 16");

  // Promotion reads the frontier once per pass, so a held contribution may
  // only be accepted on the next pass: merging a replica's own state into it
  // settles after a few passes, and from then on changes no root.
  bool settled = false;
  for (int pass = 0; pass < 64 && !settled; ++pass) {
    const Digest root = acfa_root(local);
    const std::optional<AcfaState> own = decode_acfa_state(std::string_view(wire(local)));
    check(own.has_value(), "own state does not decode");
    merge_shield(local, *own, directory);
    detect_equivocations(local, directory);
    settled = acfa_root(local) == root;
  }
  check(settled, "merging a replica's own state never settles");

  // What the state remembers of earlier checks changes no answer.
  AcfaState forgetful = local;
  forgetful.verified.clear();
  forgetful.proof_checks.clear();
  const std::set<uint64_t> convicted = convicted_set(local, directory);
  check(convicted == convicted_set(forgetful, directory), "remembered proof checks differ");
  for (uint64_t round : rounds) {
    // Which contributions are eligible is all that remembered checks can
    // change, and f plays no part in it: one fresh look per round, so that
    // the signature checks (most of this target's time) are not repeated.
    const RoundAggregate fresh = aggregate_round(forgetful, round, directory, 1);
    for (uint64_t f : {uint64_t{0}, uint64_t{1}}) {
      const RoundAggregate agg = aggregate_round(local, round, directory, f);
      if (f == 1) {
        check(agg.mean == fresh.mean && agg.root == fresh.root, "remembered checks differ");
      }
      if (agg.mean) check(agg.root == aggregate_root(*agg.mean), "aggregate root mismatch");
    }
    for (const Candidate& c : eligible_contributions(local, round, directory)) {
      check(!convicted.contains(c.contribution->node), "a convicted signer is eligible");
    }
  }
  return 0;
}
