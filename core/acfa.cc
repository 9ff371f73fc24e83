#include "core/acfa.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "core/merkle.h"

namespace tavrin {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Distinct (round, node) pairs of the accepted contributions, ascending.
std::vector<std::pair<uint64_t, uint64_t>> round_signers(const AcfaState& state) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  pairs.reserve(state.contributions.size());
  for (const auto& [id, c] : state.contributions) pairs.emplace_back(c.round, c.node);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

uint64_t quorum_for(size_t signers, uint64_t pin) {
  const uint64_t n = signers;
  const uint64_t fmax = n < 3 ? 1 : std::max<uint64_t>(1, (n - 3) / 2);
  const uint64_t p = pin != 0 ? pin : std::max<uint64_t>(1, n / 8);
  return std::min<uint64_t>({fmax, p, kMaxRoomF}) + 1;
}

size_t distinct_nodes(const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  std::vector<uint64_t> nodes;
  nodes.reserve(pairs.size());
  for (const auto& rn : pairs) nodes.push_back(rn.second);
  std::sort(nodes.begin(), nodes.end());
  return static_cast<size_t>(std::unique(nodes.begin(), nodes.end()) - nodes.begin());
}

// Rounds whose distinct signer count reaches the quorum, ascending, from
// (round, node) pairs sorted and free of duplicates.
std::vector<uint64_t> quorum_rounds(const std::vector<std::pair<uint64_t, uint64_t>>& pairs,
                                    uint64_t quorum) {
  std::vector<uint64_t> rounds;
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i;
    while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
    if (j - i >= quorum) rounds.push_back(pairs[i].first);
    i = j;
  }
  return rounds;
}

// The end of the run that starts at the first round and steps while the next
// round is at most `gap` above the current one.
uint64_t chain_end(const std::vector<uint64_t>& rounds, uint64_t gap) {
  uint64_t at = rounds.front();
  for (size_t i = 1; i < rounds.size() && rounds[i] <= sat_add(at, gap); ++i) at = rounds[i];
  return at;
}

// Distinct signers per round of the accepted contributions, kept in step
// while one operation places many contributions, so that each placement
// finds the frontier without rescanning the whole map.
class SignerIndex {
 public:
  explicit SignerIndex(const AcfaState& state) {
    for (const auto& [id, c] : state.contributions) add(c);
  }
  void add(const Contribution& c) {
    ++rounds_[c.round][c.node];
    ++nodes_[c.node];
  }
  std::optional<uint64_t> frontier(uint64_t room_f) const {
    const uint64_t quorum = quorum_for(nodes_.size(), room_f);
    std::optional<uint64_t> at;
    for (const auto& [round, signers] : rounds_) {
      if (signers.size() < quorum) continue;
      if (at && round > sat_add(*at, 9)) break;
      at = round;
    }
    return at;
  }

 private:
  std::map<uint64_t, std::map<uint64_t, uint32_t>> rounds_;  // round -> node -> entries
  std::map<uint64_t, uint32_t> nodes_;                       // node -> entries
};

size_t pending_of(const AcfaState& state, uint64_t node) {
  return static_cast<size_t>(std::count_if(state.pending.begin(), state.pending.end(),
                                           [&](const auto& e) { return e.second.node == node; }));
}

bool is_settled(CheckResult r) {
  return r == CheckResult::Verified || r == CheckResult::Known;
}

// The content hash of one contribution, computed when first needed.
class LazyContent {
 public:
  explicit LazyContent(const Contribution& c) : c_(&c) {}
  LazyContent(const Contribution& c, const Digest& known) : c_(&c), digest_(known) {}
  const Digest& get() {
    if (!digest_) digest_ = content_hash(c_->values);
    return *digest_;
  }

 private:
  const Contribution* c_;
  std::optional<Digest> digest_;
};

// check_contribution for a contribution whose id is known to be its own
// (recomputed, or the key of an equal record stored under a recomputed id).
// A verification made here that passes is reported through *passed.
CheckResult check_with(const AcfaState& state, const Contribution& c, const Digest& id,
                       LazyContent& content, const KeyDirectory& directory,
                       std::optional<SignatureCheck>* passed) {
  if (state.accepted.contains(id) || state.contributions.contains(id)) return CheckResult::Known;
  const auto key = directory.find(c.node);
  if (key == directory.end()) return CheckResult::UnknownSigner;
  if (const auto done = state.verified.find(id);
      done != state.verified.end() && done->second.key == key->second) {
    return CheckResult::Verified;
  }
  if (!verify_signature(key->second, c.round, content.get(), c.signature)) {
    return CheckResult::BadSignature;
  }
  if (passed != nullptr) passed->emplace(SignatureCheck{key->second, content.get()});
  return CheckResult::Verified;
}

// The same, remembering a verification that passed.
CheckResult check_and_remember(AcfaState& state, const Contribution& c, const Digest& id,
                               LazyContent& content, const KeyDirectory& directory) {
  std::optional<SignatureCheck> passed;
  const CheckResult r = check_with(state, c, id, content, directory, &passed);
  if (passed) state.verified.insert_or_assign(id, *passed);
  return r;
}

// A received contribution's id: the key of an equal record we stored under
// its recomputed id, or recomputed here. Equal records have equal ids, and
// comparing is much cheaper than hashing a long tensor again.
std::pair<Digest, LazyContent> identify(const AcfaState& local, const Digest& key,
                                        const Contribution& c) {
  const auto stored = [&](const std::map<Digest, Contribution>& m) {
    const auto it = m.find(key);
    return it != m.end() && it->second == c;
  };
  if (stored(local.contributions) || stored(local.pending)) {
    const auto done = local.verified.find(key);
    if (done != local.verified.end()) return {key, LazyContent(c, done->second.content)};
    return {key, LazyContent(c)};
  }
  const Digest content = content_hash(c.values);
  return {contribution_id(c, content), LazyContent(c, content)};
}

void accept(AcfaState& state, const Digest& id, const Contribution& c,
            SignerIndex* index = nullptr) {
  state.accepted.insert(id);
  state.pending.erase(id);
  // The id covers round and node, so replacing an entry changes no count.
  const auto [it, added] = state.contributions.insert_or_assign(id, c);
  if (added && index != nullptr) index->add(c);
}

bool beyond_window(const std::optional<uint64_t>& frontier, uint64_t round) {
  return frontier && round > sat_add(*frontier, 8);
}

// Below the kept window: garbage collection would remove such an entry at
// once, but only after counting it, and a run of old quorum rounds starts the
// frontier's chain anew low down, so the window would slide back and drop the
// current rounds. A replayed or stale state must not do that, so old rounds
// are not taken at all.
bool behind_window(const std::optional<uint64_t>& frontier, uint64_t round) {
  return frontier && *frontier > 7 && round < *frontier - 7;
}

void maintain(AcfaState& state, const KeyDirectory& directory) {
  promote_pending(state, directory);
  gc_contributions(state);
  trim_pending(state);
}

template <size_t N>
CodecResult<std::array<uint8_t, N>> read_array(Reader& in) {
  auto raw = in.read_raw(N);
  if (!raw) return std::unexpected(raw.error());
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), raw->data(), N);
  return out;
}

// verify_proof, answered from the remembered outcome when there is one for
// the signer's current key.
bool proof_holds(const AcfaState& state, const EquivocationProof& p,
                 const KeyDirectory& directory) {
  if (p.hash_a == p.hash_b) return false;
  const auto key = directory.find(p.node);
  if (key == directory.end()) return false;
  const auto done = state.proof_checks.find(proof_id(p));
  if (done != state.proof_checks.end() && done->second.key == key->second) {
    return done->second.holds;
  }
  return verify_proof(p, directory);
}

// Keeps `p` when it verifies and no proof with a smaller id convicts its
// signer already; the proof it outranks goes. One verifying proof convicts for
// good, so a second one adds nothing but bytes: a member that equivocates in
// every round, signs many pairs for one round, or sends proofs under made-up
// keys or against unknown signers would otherwise grow every replica's state,
// and its ShieldFrame past the relay's cap, without end. The smallest id wins
// whatever the order of arrival, so replicas holding the same convictions
// hold the same proofs and the same root. A proof whose signer's key is not
// known yet is dropped: whoever convicted that signer sends its key in the
// same frame as the proof, and sends both again.
void keep_proof(AcfaState& state, const EquivocationProof& p, const KeyDirectory& directory) {
  const auto signer = directory.find(p.node);
  if (signer == directory.end() || p.hash_a == p.hash_b) return;
  const Digest id = proof_id(p);
  for (const auto& [key, held] : state.proofs) {
    if (held.node != p.node) continue;
    if (key == id && held == p) return;
    if (key < id && proof_holds(state, held, directory)) return;
  }
  if (!proof_holds(state, p, directory)) return;
  for (auto it = state.proofs.begin(); it != state.proofs.end();) {
    if (it->second.node == p.node) {
      state.proof_checks.erase(proof_id(it->second));
      it = state.proofs.erase(it);
    } else {
      ++it;
    }
  }
  state.proofs.emplace(id, p);
  state.proof_checks.insert_or_assign(id, ProofCheck{signer->second, true});
}

// Verifies every stored proof whose signer's key is known and whose outcome
// under that key is not remembered yet, and remembers it.
void check_proofs(AcfaState& state, const KeyDirectory& directory) {
  for (const auto& [key, p] : state.proofs) {
    const auto signer = directory.find(p.node);
    if (signer == directory.end() || p.hash_a == p.hash_b) continue;
    const Digest id = proof_id(p);
    const auto done = state.proof_checks.find(id);
    if (done != state.proof_checks.end() && done->second.key == signer->second) continue;
    state.proof_checks.insert_or_assign(id, ProofCheck{signer->second, verify_proof(p, directory)});
  }
}

}  // namespace

uint64_t gc_quorum(const AcfaState& state) {
  return quorum_for(distinct_nodes(round_signers(state)), state.room_f);
}

std::optional<uint64_t> frontier_round(const AcfaState& state) {
  const auto pairs = round_signers(state);
  const std::vector<uint64_t> rounds =
      quorum_rounds(pairs, quorum_for(distinct_nodes(pairs), state.room_f));
  if (rounds.empty()) return std::nullopt;
  return chain_end(rounds, 9);
}

CheckResult check_contribution(const AcfaState& state, const Contribution& c,
                               const KeyDirectory& directory) {
  const Digest digest = content_hash(c.values);
  LazyContent content(c, digest);
  return check_with(state, c, contribution_id(c, digest), content, directory, nullptr);
}

namespace {

// deliver_contribution with the id and content hash already at hand and the
// frontier read from an index that the caller keeps in step.
void place(AcfaState& state, const Contribution& c, const Digest& id, LazyContent& content,
           const KeyDirectory& directory, SignerIndex& index) {
  const std::optional<uint64_t> frontier = index.frontier(state.room_f);
  if (behind_window(frontier, c.round)) return;
  switch (check_and_remember(state, c, id, content, directory)) {
    case CheckResult::Verified:
    case CheckResult::Known:
      if (beyond_window(frontier, c.round)) {
        // Too far ahead of the settled rounds to count yet. A full holding
        // area still takes a newer copy of an entry it has; a signer whose
        // key is known holds at most its own share of it, so that one
        // member signing many rounds ahead cannot fill it for the room.
        // (An unknown signer's node number is only claimed: those entries
        // are bounded in all by trim_pending.)
        const bool room = state.pending.size() < kMaxPending &&
                          pending_of(state, c.node) < kMaxPendingPerSigner;
        if (room || state.pending.contains(id)) {
          state.pending.insert_or_assign(id, c);
        }
      } else {
        accept(state, id, c, &index);
      }
      break;
    case CheckResult::UnknownSigner:
      // Bounded afterwards by trim_pending.
      state.pending.insert_or_assign(id, c);
      break;
    case CheckResult::BadSignature:
      break;
  }
}

}  // namespace

void deliver_contribution(AcfaState& state, const Contribution& c, const KeyDirectory& directory) {
  const Digest digest = content_hash(c.values);
  LazyContent content(c, digest);
  SignerIndex index(state);
  place(state, c, contribution_id(c, digest), content, directory, index);
}

void promote_pending(AcfaState& state, const KeyDirectory& directory) {
  const std::vector<std::pair<Digest, Contribution>> held(state.pending.begin(),
                                                          state.pending.end());
  const std::optional<uint64_t> frontier = frontier_round(state);
  for (const auto& [id, c] : held) {
    if (behind_window(frontier, c.round)) {
      state.pending.erase(id);
      continue;
    }
    // Held entries are stored under their recomputed ids.
    LazyContent content(c);
    switch (check_and_remember(state, c, id, content, directory)) {
      case CheckResult::BadSignature:
        state.pending.erase(id);
        break;
      case CheckResult::UnknownSigner:
        break;
      case CheckResult::Verified:
      case CheckResult::Known:
        if (!beyond_window(frontier, c.round)) accept(state, id, c);
        break;
    }
  }
  trim_pending(state);
}

void gc_contributions(AcfaState& state) {
  if (!state.contributions.empty()) {
    uint64_t e;
    if (const auto frontier = frontier_round(state)) {
      e = *frontier;
    } else {
      // No settled round yet: the window follows the consecutive run of
      // rounds that starts at the lowest one.
      std::vector<uint64_t> rounds;
      for (const auto& [id, c] : state.contributions) rounds.push_back(c.round);
      std::sort(rounds.begin(), rounds.end());
      rounds.erase(std::unique(rounds.begin(), rounds.end()), rounds.end());
      e = chain_end(rounds, 1);
    }
    const uint64_t hi = sat_add(e, 8);
    std::erase_if(state.contributions, [&](const auto& entry) {
      const uint64_t r = entry.second.round;
      return r > hi || (e > 7 && r < e - 7);
    });
  }
  const auto gone = [&](const Digest& id) {
    return !state.contributions.contains(id) && !state.pending.contains(id);
  };
  std::erase_if(state.accepted, gone);
  std::erase_if(state.verified, [&](const auto& entry) { return gone(entry.first); });
}

void trim_pending(AcfaState& state) {
  const uint64_t w = frontier_round(state).value_or(0);
  if (w > 7) {
    std::erase_if(state.pending, [&](const auto& entry) { return entry.second.round < w - 7; });
  }
  if (state.pending.size() <= kMaxPending) return;
  // Cut the far-ahead entries first (they are the cheapest to forge and the
  // latest to matter), lowest rounds first, then by id.
  std::vector<std::tuple<bool, uint64_t, Digest>> order;
  order.reserve(state.pending.size());
  for (const auto& [id, c] : state.pending) order.emplace_back(!(c.round > w), c.round, id);
  const size_t excess = order.size() - kMaxPending;
  std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(excess - 1), order.end());
  for (size_t i = 0; i < excess; ++i) state.pending.erase(std::get<2>(order[i]));
}

void submit_contribution(AcfaState& state, Contribution c, const KeyDirectory& directory) {
  const Digest content = content_hash(c.values);
  for (const auto& [id, stored] : state.contributions) {
    if (stored.round != c.round || stored.node != c.node) continue;
    const auto done = state.verified.find(id);
    const Digest stored_content =
        done != state.verified.end() ? done->second.content : content_hash(stored.values);
    if (stored_content == content) continue;
    const EquivocationProof p = make_proof(stored, c);
    if (verify_proof(p, directory)) {
      deliver_contribution(state, c, directory);
      keep_proof(state, p, directory);
      maintain(state, directory);
      return;
    }
    break;
  }
  deliver_contribution(state, c, directory);
  maintain(state, directory);
}

void detect_equivocations(AcfaState& state, const KeyDirectory& directory) {
  // Group by (round, node); the stable sort keeps id order inside a group.
  std::vector<const Contribution*> all;
  all.reserve(state.contributions.size());
  for (const auto& [id, c] : state.contributions) all.push_back(&c);
  std::stable_sort(all.begin(), all.end(), [](const Contribution* a, const Contribution* b) {
    return std::tie(a->round, a->node) < std::tie(b->round, b->node);
  });

  std::vector<EquivocationProof> kept;
  std::vector<Digest> hashes;
  for (size_t i = 0; i < all.size();) {
    size_t end = i + 1;
    while (end < all.size() && all[end]->round == all[i]->round && all[end]->node == all[i]->node) {
      ++end;
    }
    if (end - i >= 2) {
      hashes.clear();
      for (size_t k = i; k < end; ++k) hashes.push_back(content_hash(all[k]->values));
      // The first pair (a, b), a before b, whose contents differ.
      bool tried = false;
      for (size_t a = 0; a + 1 < hashes.size() && !tried; ++a) {
        for (size_t b = a + 1; b < hashes.size(); ++b) {
          if (hashes[a] == hashes[b]) continue;
          const EquivocationProof p = make_proof(*all[i + a], *all[i + b]);
          if (verify_proof(p, directory)) kept.push_back(p);
          tried = true;
          break;
        }
      }
    }
    i = end;
  }
  for (const EquivocationProof& p : kept) keep_proof(state, p, directory);
}

void merge_shield(AcfaState& local, const AcfaState& received, const KeyDirectory& directory) {
  // The received keys are not trusted: every id is recomputed, or taken
  // from an equal record stored here.
  struct Entry {
    Digest id;
    LazyContent content;
    const Contribution* c;
  };
  // Signers with a contribution in this replica's window, counted before
  // the received entries are placed: the only ones that vouch for a jump.
  std::set<uint64_t> vouched;
  for (const auto& [id, c] : local.contributions) vouched.insert(c.node);
  const uint64_t local_quorum = gc_quorum(local);
  std::vector<Entry> entries;
  entries.reserve(received.contributions.size());
  {
    SignerIndex index(local);
    for (const auto& [key, c] : received.contributions) {
      auto [id, content] = identify(local, key, c);
      Entry& e = entries.emplace_back(Entry{id, content, &c});
      place(local, c, e.id, e.content, directory, index);
    }
  }

  if (!entries.empty()) {
    // Catch-up: when the room has settled a run of rounds far beyond our
    // window, adopt the last eight rounds of it at once. Only contributions
    // whose signatures hold under our own directory (or that we accepted
    // before) count: the sender's own keys for its map prove nothing. And
    // only signers already in our window count toward the quorum: a jump
    // drops every round we hold, so it must be vouched for by members that
    // took part in those rounds. Keys are self-certifying and cost nothing,
    // so a quorum of fresh keys (or any number of them) proves only that
    // someone made keys; a quorum of our window's own signers (f + 1 of
    // them under our pin) holds at least one honest member, and an honest
    // member signs far-ahead rounds only when the room is really there. A
    // replica that holds no round has nothing to lose and places what it
    // receives as it comes.
    std::vector<const Entry*> valid;
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (Entry& e : entries) {
      if (!is_settled(check_and_remember(local, *e.c, e.id, e.content, directory))) continue;
      valid.push_back(&e);
      if (vouched.contains(e.c->node)) pairs.emplace_back(e.c->round, e.c->node);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    const std::vector<uint64_t> rounds =
        pairs.empty() ? std::vector<uint64_t>{} : quorum_rounds(pairs, local_quorum);
    if (!rounds.empty()) {
      const uint64_t h = chain_end(rounds, 1);
      const std::optional<uint64_t> frontier = frontier_round(local);
      const uint64_t limit = frontier ? sat_add(*frontier, 8) : 8;
      if (h > limit) {
        const uint64_t lo = h == UINT64_MAX ? 0 : h - 7;
        std::vector<const Entry*> adopt;
        for (const Entry* e : valid) {
          if (e->c->round >= lo && e->c->round <= h) adopt.push_back(e);
        }
        if (!adopt.empty()) {
          std::erase_if(local.contributions, [&](const auto& entry) {
            return entry.second.round < lo || entry.second.round > h;
          });
          for (const Entry* e : adopt) accept(local, e->id, *e->c);
        }
      }
    }
  }

  // The sender's keys are not trusted: a proof is kept under its own id, and
  // only when it verifies here (keep_proof).
  for (const auto& [key, p] : received.proofs) keep_proof(local, p, directory);
  check_proofs(local, directory);
  maintain(local, directory);
}

std::set<uint64_t> convicted_set(const AcfaState& state, const KeyDirectory& directory) {
  std::set<uint64_t> out;
  for (const auto& [id, p] : state.proofs) {
    if (!out.contains(p.node) && proof_holds(state, p, directory)) out.insert(p.node);
  }
  return out;
}

Digest acfa_root(const AcfaState& state) {
  std::vector<Digest> leaves;
  leaves.reserve(state.contributions.size() + state.proofs.size());
  for (const auto& [id, c] : state.contributions) leaves.push_back(id);
  for (const auto& [id, p] : state.proofs) leaves.push_back(id);
  return merkle_root(std::move(leaves));
}

void set_room_f(AcfaState& state, uint64_t requested, size_t keys) {
  const uint64_t k = keys;
  const uint64_t supported =
      k < 3 ? 1 : std::min<uint64_t>(std::max<uint64_t>(1, (k - 3) / 2), kMaxRoomF);
  state.room_f = requested == 0 ? 1 : std::min(requested, supported);
}

void raise_room_f(AcfaState& state, uint64_t announced, size_t keys) {
  if (announced == 0) return;
  const uint64_t k = keys;
  if (k < 3) {
    state.room_f = 1;
    return;
  }
  const uint64_t fmax = std::max<uint64_t>(1, (k - 3) / 2);
  const uint64_t cand = std::min<uint64_t>({announced, fmax, kMaxRoomF});
  state.room_f = state.room_f == 0
                     ? cand
                     : std::min<uint64_t>({std::max(state.room_f, cand), fmax, kMaxRoomF});
}

void encode_acfa_state(std::string& out, const AcfaState& state) {
  write_varint(out, state.contributions.size());
  for (const auto& [id, c] : state.contributions) {
    write_raw(out, as_view(id));
    encode_contribution(out, c);
  }
  write_varint(out, state.proofs.size());
  for (const auto& [id, p] : state.proofs) {
    write_raw(out, as_view(id));
    encode_proof(out, p);
  }
}

CodecResult<AcfaState> decode_acfa_state(Reader& in) {
  AcfaState state;
  state.room_f = 0;
  auto contributions = in.read_varint();
  if (!contributions) return std::unexpected(contributions.error());
  // No reservation: the maps grow only as entries really arrive.
  for (uint64_t i = 0; i < *contributions; ++i) {
    auto id = read_array<32>(in);
    if (!id) return std::unexpected(id.error());
    auto c = decode_contribution(in);
    if (!c) return std::unexpected(c.error());
    state.contributions.insert_or_assign(*id, std::move(*c));
  }
  auto proofs = in.read_varint();
  if (!proofs) return std::unexpected(proofs.error());
  for (uint64_t i = 0; i < *proofs; ++i) {
    auto id = read_array<32>(in);
    if (!id) return std::unexpected(id.error());
    auto p = decode_proof(in);
    if (!p) return std::unexpected(p.error());
    state.proofs.insert_or_assign(*id, *p);
  }
  return state;
}

std::optional<AcfaState> decode_acfa_state(std::string_view bytes) {
  Reader in(bytes);
  auto state = decode_acfa_state(in);
  if (!state || !in.at_end()) return std::nullopt;
  return std::move(*state);
}

}  // namespace tavrin
