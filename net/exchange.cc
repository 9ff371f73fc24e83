#include "net/exchange.h"

#include <algorithm>
#include <set>

#include "core/codec.h"
#include "core/directory.h"
#include "core/hash.h"
#include "core/identity.h"
#include "net/frame.h"

namespace tavrin::net {
namespace {

bool eighth(uint64_t b) { return b % 8 == 0; }

// The whole shield state goes out on the first eighth beat of a connection
// (peers may have missed what changed while it was down) and on the next
// eighth beat after a new member appeared or a member was seen lacking keys
// this replica knows (either needs everything).
bool whole_send_due(const ExchangeBook& book, uint64_t b) {
  return eighth(b) && (b == 8 || book.shield_full_due);
}

}  // namespace

bool repair_send_due(uint64_t own_node, uint64_t b) {
  // The period's eighth beats are its slots; the node number picks one.
  // Members that connected together count their beats alike, so a slot
  // shared by all would have every member send, and fetch every other's
  // send, on one beat. The first period has none: the connection's whole
  // send on beat 8 is recent enough.
  constexpr uint64_t kSlots = kFullShieldBeats / 8;
  if (!eighth(b) || b < kFullShieldBeats) return false;
  return (b / 8) % kSlots == own_node % kSlots;
}

namespace {

// Keeps shield_shipped to ids the shield state still holds, so it stays as
// bounded as the state.
void forget_collected(const BlackboardState& st, ExchangeBook& book) {
  std::erase_if(book.shield_shipped, [&](const Digest& id) {
    return !st.acfa.contributions.contains(id) && !st.acfa.pending.contains(id) &&
           !st.acfa.proofs.contains(id);
  });
}

void encode_directory(std::string& out, const KeyDirectory& directory) {
  write_varint(out, directory.size());
  for (const auto& [node, key] : directory) {
    write_varint(out, node);
    write_raw(out, {reinterpret_cast<const char*>(key.data()), key.size()});
  }
}

CodecResult<std::vector<std::pair<uint64_t, PublicKey>>> decode_directory(Reader& in) {
  auto count = in.read_varint();
  if (!count) return std::unexpected(count.error());
  std::vector<std::pair<uint64_t, PublicKey>> directory;
  directory.reserve(in.reserve_hint(*count, 1 + 32));
  for (uint64_t i = 0; i < *count; ++i) {
    auto node = in.read_varint();
    if (!node) return std::unexpected(node.error());
    auto raw = in.read_raw(32);
    if (!raw) return std::unexpected(raw.error());
    PublicKey key;
    std::copy(raw->begin(), raw->end(), key.begin());
    directory.emplace_back(*node, key);
  }
  return directory;
}

std::optional<ShieldBody> decode_form(std::string_view body, bool with_room_f) {
  Reader in(body);
  ShieldBody out;
  if (with_room_f) {
    auto room_f = in.read_varint32();
    if (!room_f) return std::nullopt;
    out.room_f = *room_f;
  }
  auto directory = decode_directory(in);
  if (!directory) return std::nullopt;
  out.directory = std::move(*directory);
  auto state = decode_acfa_state(in);
  if (!state || !in.at_end()) return std::nullopt;
  out.state = std::move(*state);
  return out;
}

}  // namespace

std::string encode_shield(uint64_t room_f, const KeyDirectory& directory, const AcfaState& state) {
  std::string out(1, static_cast<char>(kind::kShield));
  write_varint(out, room_f);
  encode_directory(out, directory);
  encode_acfa_state(out, state);
  return out;
}

std::string encode_notice(uint64_t node) {
  std::string out(9, '\0');
  out[0] = static_cast<char>(kind::kConviction);
  store_be64(reinterpret_cast<uint8_t*>(out.data() + 1), node);
  return out;
}

std::optional<ShieldBody> decode_shield(std::string_view body) {
  if (auto full = decode_form(body, true)) return full;
  return decode_form(body, false);
}

// Between whole sends a ShieldFrame carries only what the room may lack: the
// contributions and proofs this replica holds that it has neither sent nor
// received in a ShieldFrame (the relay hands every frame to every member, so
// what arrived in one is already everywhere). A state that moved only by
// merging the room's frames therefore sends nothing, and the room's traffic
// grows with what its members submit rather than with the square of its
// size. Receivers merge such a frame like any other: it is a shield state
// that happens to hold few entries.
void build_shield(BlackboardState& st, ExchangeBook& book, uint64_t b,
                  std::vector<std::string>& out) {
  next_beat(st.acfa);
  forget_collected(st, book);
  const KeyDirectory shared = shared_directory(st.key_directory, st.acfa);
  if (whole_send_due(book, b)) {
    out.push_back(encode_shield(st.acfa.room_f, shared, st.acfa));
    for (const auto& [id, c] : st.acfa.contributions) book.shield_shipped.insert(id);
    for (const auto& [id, p] : st.acfa.proofs) book.shield_shipped.insert(id);
    book.shield_full_due = false;
    return;
  }
  // The periodic repair only mends frames the relay dropped. Every member
  // is the source of its own contributions and re-sends them itself, so
  // this replica's share is its own (and whatever the room has not seen
  // yet); proofs all go, as they are few and a missed one would leave an
  // equivocator trusted somewhere. The room's repair traffic per period is
  // then one copy of the state rather than one per member.
  const bool repair = repair_send_due(st.own_node, b);
  AcfaState part;
  part.room_f = st.acfa.room_f;
  for (const auto& [id, c] : st.acfa.contributions) {
    if (!book.shield_shipped.contains(id) || (repair && c.node == st.own_node)) {
      part.contributions.emplace(id, c);
    }
  }
  for (const auto& [id, p] : st.acfa.proofs) {
    if (repair || !book.shield_shipped.contains(id)) part.proofs.emplace(id, p);
  }
  if (!repair) {
    // New proofs over no contributions at all wait for an eighth beat.
    const bool proofs_go = !part.proofs.empty() && (eighth(b) || !st.acfa.contributions.empty());
    if (part.contributions.empty() && !proofs_go) return;
  }
  out.push_back(encode_shield(st.acfa.room_f, shared, part));
  for (const auto& [id, c] : part.contributions) book.shield_shipped.insert(id);
  for (const auto& [id, p] : part.proofs) book.shield_shipped.insert(id);
}

namespace {

// The replica's own observer name: its key from the directory, as hex.
std::string own_observer(const BlackboardState& st) {
  const auto it = st.key_directory.find(st.own_node);
  if (it == st.key_directory.end()) return {};
  return to_hex(std::string_view(reinterpret_cast<const char*>(it->second.data()), 32));
}

}  // namespace

std::vector<std::string> encode_signed_trust(std::span<const SignedEvidence> entries) {
  std::vector<std::string> frames;
  size_t first = 0;
  while (first < entries.size()) {
    size_t last = first, bytes = 0;
    // At least one entry a frame; a peer or dimension so long that one
    // entry passes the budget goes alone (and the relay cap decides).
    while (last < entries.size() &&
           (last == first || bytes + signed_size(entries[last]) <= kTrustFrameBudget)) {
      bytes += signed_size(entries[last]);
      ++last;
    }
    std::string frame(1, static_cast<char>(kind::kSignedTrust));
    encode_signed(entries.subspan(first, last - first), frame);
    frames.push_back(std::move(frame));
    first = last;
  }
  return frames;
}

namespace {

// Other observers' entries for a whole send, at most kWholeTrustShare bytes
// of them: all when they fit, else a slice that starts where the previous
// slice ended, so that successive whole sends go round the ledger. A
// ledger filled by a flood then costs each whole send a bounded number of
// frames rather than hundreds at once.
void append_others(const TrustLedger& t, size_t& cursor, std::string_view own,
                   std::vector<SignedEvidence>& out) {
  std::vector<SignedEvidence> others = signed_entries(t);
  std::erase_if(others, [&](const SignedEvidence& e) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(e.observer.data()), 32)) == own;
  });
  if (others.empty()) return;
  const size_t first = cursor % others.size();
  size_t bytes = 0, taken = 0;
  while (taken < others.size()) {
    SignedEvidence& e = others[(first + taken) % others.size()];
    bytes += signed_size(e);
    if (bytes > kWholeTrustShare && taken > 0) break;
    out.push_back(std::move(e));
    ++taken;
  }
  cursor = first + taken;
}

}  // namespace

void build_trust(BlackboardState& st, ExchangeBook& book, uint64_t b,
                 std::vector<std::string>& out) {
  const TrustLedger& t = st.trust;
  book.trust_verify_budget = kVerifiesPerBeat;
  const bool whole = b == 8 || repair_send_due(st.own_node, b);
  if (!whole && t.own_version == book.trust_sent_version && !eighth(b)) return;
  const std::string own = own_observer(st);
  std::vector<SignedEvidence> entries;
  if (!own.empty()) entries = signed_entries(t, own);
  if (whole) append_others(t, book.trust_cursor, own, entries);
  book.trust_sent_version = t.own_version;
  for (std::string& frame : encode_signed_trust(entries)) out.push_back(std::move(frame));
}

void build_conviction_notices(BlackboardState& st, ExchangeBook& book, uint64_t,
                              std::vector<std::string>& out) {
  for (uint64_t node : convicted_set(st.acfa, st.key_directory)) {
    if (book.announced_convictions.insert(node).second) out.push_back(encode_notice(node));
  }
}

void apply_shield(BlackboardState& st, ExchangeBook& book, std::string_view body) {
  auto received = decode_shield(body);
  if (!received) return;
  // A sender whose directory lacks a key this replica passes on has missed
  // frames: deltas alone would never bring it what it missed.
  if (!book.shield_full_due) {
    std::set<uint64_t> theirs;
    for (const auto& entry : received->directory) theirs.insert(entry.first);
    for (const auto& [node, key] : shared_directory(st.key_directory, st.acfa)) {
      if (!theirs.contains(node)) {
        book.shield_full_due = true;
        break;
      }
    }
  }
  // The pin is raised against the keys known before this frame's own
  // entries: a sender cannot lift the bound by announcing keys itself.
  const uint64_t pin = st.acfa.room_f;
  if (received->room_f && *received->room_f != 0) {
    raise_room_f(st.acfa, *received->room_f, st.key_directory.size());
  }
  bool changed = st.acfa.room_f != pin;
  const std::set<uint64_t> awaited = awaited_signers(st.acfa, received->state);
  for (const auto& [node, key] : received->directory) {
    // Self-certifying: a node number is the hash of its key, so an entry
    // that does not hash to its number is forged. A known node keeps the
    // key it has; new ones enter within the directory's bounds.
    if (learn_key(st.key_directory, st.acfa, st.own_node, node, key, awaited)) {
      // A member new to this replica has joined: it lacks what the room
      // held before it came, which only a whole state brings it.
      book.shield_full_due = true;
      changed = true;
    }
  }
  // A state whose ids are exactly the ones held here (the periodic whole
  // states of a settled room) has nothing to add: skipping the merge saves
  // re-checking every record. A hostile sender that put other records under
  // those ids only loses them, as if it had not sent them. A new key or a
  // raised pin still needs the merge's pass over the held contributions.
  if (changed || acfa_root(received->state) != acfa_root(st.acfa)) {
    merge_shield(st.acfa, received->state, st.key_directory);
    detect_equivocations(st.acfa, st.key_directory);
  }
  // What this frame carried reached every member with it. The keys are the
  // sender's, so only those the merge kept under the same key count: a
  // forged key names nothing here, or something the forger had already seen.
  for (const auto& [id, c] : received->state.contributions) {
    if (st.acfa.contributions.contains(id) || st.acfa.pending.contains(id)) {
      book.shield_shipped.insert(id);
    }
  }
  for (const auto& [id, p] : received->state.proofs) {
    if (st.acfa.proofs.contains(id)) book.shield_shipped.insert(id);
  }
}

void apply_trust(BlackboardState&, std::string_view) {
  // An unsigned ledger names observers it cannot prove: it carries no
  // weight, so it is not even decoded.
}

void apply_signed_trust(BlackboardState& st, ExchangeBook& book, std::string_view body) {
  auto received = decode_signed(body);
  if (!received) return;
  const std::string own = own_observer(st);
  for (const SignedEvidence& e : *received) merge_signed(st.trust, e, own, &book.trust_verify_budget);
}

}  // namespace tavrin::net
