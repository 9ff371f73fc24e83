/*
 * Turns a node's double vectors into signed fixed-point contributions and reads round outcomes
 * back out of a replica's shield state. Quantising, hashing and signing run outside the state
 * lock, and every read or write of the shield state or key directory runs under it. A poisoned
 * lock comes back as a Fault, or as a SubmitRefusal with fault set. submit_tensor_once also keeps
 * a process-wide record, by node number and round, of what was signed. It checks that record and
 * the held contributions before signing, all within one hold of the state lock.
 */
#include "core/shield.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/fixed.h"
#include "core/krum.h"

namespace tavrin {

// Nothing here compares the vector with anything this identity sent earlier for the round;
// submit_tensor_once does that.
std::expected<Digest, Fault> submit_tensor(SharedState& state, const Identity& identity,
                                           std::span<const double> values, uint64_t round) {
  std::vector<int64_t> fixed;
  fixed.reserve(values.size());
  for (double v : values) fixed.push_back(quantise(v));
  Contribution c = sign_contribution(*identity.key, identity.node_num, round, std::move(fixed));
  const Digest content = content_hash(c.values);

  auto st = state.lock();
  if (!st) return std::unexpected(st.error());
  submit_contribution((*st)->acfa, std::move(c), (*st)->key_directory);
  return content;
}

namespace {

// What each identity signed in this process, by round: several replicas of
// one process may hold one identity (one path opened twice).
struct Signed {
  Digest content{};
  std::string name;
};

// Rounds remembered per identity; the oldest are forgotten first.
constexpr size_t kRememberedRounds = 65536;

// Guards signed_rounds(), whose outer key is a node number and inner key a round. It is only taken
// while the state lock is already held.
std::mutex g_signed_mu;
std::map<uint64_t, std::map<uint64_t, Signed>>& signed_rounds() {
  static auto* m = new std::map<uint64_t, std::map<uint64_t, Signed>>();  // used until exit
  return *m;
}

// Escapes a double quote or backslash with a backslash and turns each byte below 0x20 into '?',
// e.g. a"b followed by a newline becomes "a\"b?".
std::string quote_name(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) {
      out += '?';
      continue;
    }
    out += ch;
  }
  return out + "\"";
}

// The earlier name is known only when this process recorded it; a clash found only in the shield
// state passes nullopt.
std::string refusal_text(uint64_t round, const std::optional<std::string>& earlier) {
  std::string out = "submit_tensor: this identity already signed a different vector for round " +
                    std::to_string(round);
  out += earlier ? " (tensor " + quote_name(*earlier) + ")"
                 : " (from another instance with the same identity; its tensor name is not "
                   "known here)";
  out += "; a second vector for one round would convict it for good. Submit each tensor in "
         "its own round";
  return out;
}

}  // namespace

std::expected<Digest, SubmitRefusal> submit_tensor_once(SharedState& state,
                                                        const Identity& identity,
                                                        std::string_view name,
                                                        std::span<const double> values,
                                                        uint64_t round) {
  std::vector<int64_t> fixed;
  fixed.reserve(values.size());
  for (double v : values) fixed.push_back(quantise(v));
  const Digest content = content_hash(fixed);
  const uint64_t me = identity.node_num;

  // One hold of the state lock for the check, the signature and the
  // delivery, so that two threads cannot both pass the check.
  auto st = state.lock();
  // fault=true tells a poisoned lock apart from a refused round.
  if (!st) return std::unexpected(SubmitRefusal{true, st.error().message});
  {
    std::lock_guard lock(g_signed_mu);
    // operator[] creates an empty record for a node number not seen before. Resubmitting the same
    // vector for a round passes, since only a different content hash refuses.
    const auto& mine = signed_rounds()[me];
    if (auto it = mine.find(round); it != mine.end() && it->second.content != content) {
      return std::unexpected(SubmitRefusal{false, refusal_text(round, it->second.name)});
    }
  }
  const AcfaState& acfa = (*st)->acfa;
  // Both accepted and pending contributions are scanned, which catches vectors that other
  // processes holding this identity delivered here. The scan is linear in everything held.
  for (const auto* held : {&acfa.contributions, &acfa.pending}) {
    for (const auto& [id, c] : *held) {
      if (c.node == me && c.round == round && c.values != fixed) {
        return std::unexpected(SubmitRefusal{false, refusal_text(round, std::nullopt)});
      }
    }
  }
  Contribution c = sign_contribution(*identity.key, me, round, std::move(fixed));
  submit_contribution((*st)->acfa, std::move(c), (*st)->key_directory);
  {
    std::lock_guard lock(g_signed_mu);
    auto& mine = signed_rounds()[me];
    // try_emplace keeps the first name for a round. The map is ordered by round number, so erasing
    // begin() drops the lowest-numbered round: holding 65537 rounds forgets the smallest.
    mine.try_emplace(round, Signed{content, std::string(name)});
    if (mine.size() > kRememberedRounds) mine.erase(mine.begin());
  }
  return content;
}

Resolution resolve_state(const AcfaState& acfa, const KeyDirectory& directory, uint64_t round,
                         uint64_t f) {
  Resolution out;
  // agg.mean is empty when the round has no aggregate; shortfall_state says why.
  const RoundAggregate agg = aggregate_round(acfa, round, directory, f);
  const std::set<uint64_t> conv = convicted_set(acfa, directory);
  // std::set iterates in ascending order, which gives the ascending list Resolution promises.
  out.convicted.assign(conv.begin(), conv.end());
  out.root = agg.root;
  if (agg.mean) {
    std::vector<double>& a = out.aggregate.emplace();
    a.reserve(agg.mean->size());
    for (int64_t v : *agg.mean) a.push_back(dequantise(v));
  }
  return out;
}

std::expected<Resolution, Fault> resolve(SharedState& state, uint64_t round, uint64_t f) {
  auto st = state.lock();
  if (!st) return std::unexpected(st.error());
  return resolve_state((*st)->acfa, (*st)->key_directory, round, f);
}

std::optional<Resolution> resolve_wire(std::string_view state, std::span<const PublicKey> keys,
                                       uint64_t round, uint64_t f) {
  const std::optional<AcfaState> acfa = decode_acfa_state(state);
  if (!acfa) return std::nullopt;
  KeyDirectory directory;
  // emplace keeps the first key when two keys map to one node number.
  for (const PublicKey& k : keys) directory.emplace(node_num_of(k), k);
  return resolve_state(*acfa, directory, round, f);
}

ShortfallReport shortfall_state(const AcfaState& acfa, const KeyDirectory& directory,
                                uint64_t round, uint64_t f) {
  ShortfallReport out;
  const std::set<uint64_t> conv = convicted_set(acfa, directory);
  size_t by_convicted = 0;
  for (const auto& [id, c] : acfa.contributions) {
    if (c.round != round) continue;
    ++out.stored;
    // The bool adds 0 or 1, so by_convicted counts stored contributions from convicted signers.
    by_convicted += conv.contains(c.node);
  }
  out.eligible = eligible_contributions(acfa, round, directory).size();
  // krum_select keeps none while n < f + 3; written so that no f overflows.
  if (out.eligible >= 3 && out.eligible - 3 >= f) {
    out.kind = Shortfall::kNone;
  } else if (out.stored == 0) {
    out.kind = Shortfall::kRoundUnseen;
  } else if (by_convicted == out.stored) {
    // kAllConvicted is chosen only when every stored contribution of the round is convicted; a mix
    // of convicted and too few others is kTooFew.
    out.kind = Shortfall::kAllConvicted;
  } else {
    out.kind = Shortfall::kTooFew;
  }
  return out;
}

std::expected<ShortfallReport, Fault> shortfall(SharedState& state, uint64_t round, uint64_t f) {
  auto st = state.lock();
  if (!st) return std::unexpected(st.error());
  return shortfall_state((*st)->acfa, (*st)->key_directory, round, f);
}

std::string describe(const ShortfallReport& report, uint64_t round, uint64_t f) {
  const std::string r = "no aggregate for round " + std::to_string(round) + ": ";
  switch (report.kind) {
    case Shortfall::kNone:
      break;
    case Shortfall::kRoundUnseen:
      return r + "this replica holds no contribution for the round (none submitted or synced yet)";
    case Shortfall::kAllConvicted:
      return r + "all " + std::to_string(report.stored) +
             " contributions of the round come from convicted signers";
    case Shortfall::kTooFew: {
      // f + 3 in text: f may be any 64-bit number.
      std::string need = f <= UINT64_MAX - 3 ? std::to_string(f + 3) : "more than 2^64";
      return r + std::to_string(report.eligible) + " of its " + std::to_string(report.stored) +
             " contributions are eligible (one verified vector per unconvicted signer), and f=" +
             std::to_string(f) + " needs at least f + 3 = " + need;
    }
  }
  // Reached for kNone, which breaks out of the switch.
  return r + "none missing";
}

std::expected<Digest, Fault> root_acfa(SharedState& state) {
  auto st = state.lock();
  if (!st) return std::unexpected(st.error());
  return acfa_root((*st)->acfa);
}

std::expected<std::vector<uint64_t>, Fault> convicted(SharedState& state) {
  auto st = state.lock();
  if (!st) return std::unexpected(st.error());
  const std::set<uint64_t> conv = convicted_set((*st)->acfa, (*st)->key_directory);
  return std::vector<uint64_t>(conv.begin(), conv.end());
}

}  // namespace tavrin
