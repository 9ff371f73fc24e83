#include "net/exchange.h"

#include <algorithm>

#include "core/codec.h"
#include "core/hash.h"
#include "core/identity.h"
#include "net/frame.h"

namespace tavrin::net {
namespace {

bool eighth(uint64_t b) { return b % 8 == 0; }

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

std::string encode_trust(const TrustLedger& ledger) {
  std::string out(1, static_cast<char>(kind::kTrust));
  encode_ledger(ledger, out);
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

void build_shield(BlackboardState& st, uint64_t b, std::vector<std::string>& out) {
  std::string root = to_hex(acfa_root(st.acfa));
  const bool changed = root != st.last_l3_root;
  // A moved root over no contributions at all (only proofs changed, or
  // everything was collected) waits for the next eighth beat.
  if (!eighth(b) && !(changed && !st.acfa.contributions.empty())) return;
  out.push_back(encode_shield(st.acfa.room_f, st.key_directory, st.acfa));
  st.last_l3_root = std::move(root);
}

void build_trust(BlackboardState& st, uint64_t b, std::vector<std::string>& out) {
  std::string digest = trust_digest(st.trust);
  if (digest == st.last_l2_digest && !eighth(b)) return;
  std::string frame = encode_trust(st.trust);
  // kind byte + body: an empty ledger's one-byte body is not worth sending.
  if (frame.size() >= 1 + 3) out.push_back(std::move(frame));
  st.last_l2_digest = std::move(digest);
}

void build_conviction_notices(BlackboardState& st, uint64_t, std::vector<std::string>& out) {
  for (uint64_t node : convicted_set(st.acfa, st.key_directory)) {
    if (st.announced_convictions.insert(node).second) out.push_back(encode_notice(node));
  }
}

void apply_shield(BlackboardState& st, std::string_view body) {
  auto received = decode_shield(body);
  if (!received) return;
  // The pin is raised against the keys known before this frame's own
  // entries: a sender cannot lift the bound by announcing keys itself.
  if (received->room_f && *received->room_f != 0) {
    raise_room_f(st.acfa, *received->room_f, st.key_directory.size());
  }
  for (const auto& [node, key] : received->directory) {
    // Self-certifying: a node number is the hash of its key, so an entry
    // that does not hash to its number is forged. A known node keeps the
    // key it has.
    if (node_num_of(key) == node) st.key_directory.try_emplace(node, key);
  }
  merge_shield(st.acfa, received->state, st.key_directory);
  detect_equivocations(st.acfa, st.key_directory);
}

void apply_trust(BlackboardState& st, std::string_view body) {
  auto received = decode_ledger(body);
  if (!received) return;
  merge_ledger(st.trust, *received);
}

}  // namespace tavrin::net
