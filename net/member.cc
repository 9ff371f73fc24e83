/*
 * Builds, checks and records the signed announcements by which a replica learns the names of the
 * other replicas in a room. encode_member signs a text that binds the room, the key, the name and
 * the time. decode_member rebuilds that same text from the received fields and verifies it, so the
 * two must agree byte for byte. accept_member keeps only the newest verified announcement per room
 * and node. room_members reads those records back, leaving out stale ones.
 */
#include "net/member.h"

#include <set>

#include "core/acfa.h"
#include "core/codec.h"
#include "net/frame.h"

namespace tavrin::net {
namespace {

constexpr uint64_t kVersion = 1;

// Room and name go in raw between '|' separators. issued_ms goes in as 8 bytes, most significant
// first: shifts run 56, 48 … 0, so 1 becomes seven zero bytes and then 0x01.
std::string signed_text(std::string_view room, const PublicKey& key, std::string_view node_id,
                        uint64_t issued_ms) {
  std::string m = "tavrin-member-v1|";
  m.append(room);
  m.push_back('|');
  m.append(reinterpret_cast<const char*>(key.data()), key.size());
  m.push_back('|');
  m.append(node_id);
  m.push_back('|');
  for (int shift = 56; shift >= 0; shift -= 8) m.push_back(static_cast<char>(issued_ms >> shift));
  return m;
}

// Cuts at a character boundary. If byte 256 is a continuation byte of a character that starts at
// byte 255, n backs off to 255 and 255 bytes are kept.
std::string_view clipped(std::string_view s) {
  if (s.size() <= kMaxNodeIdBytes) return s;
  size_t n = kMaxNodeIdBytes;
  // Back off continuation bytes so the cut falls between characters.
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string encode_member(const SigningKey& key, std::string_view room, std::string_view node_id,
                          uint64_t issued_ms) {
  // The signature covers the clipped or substituted name, which is also the name written, so the
  // receiver verifies exactly what it reads.
  std::string_view name = clipped(node_id);
  if (name.empty()) name = "node";
  const PublicKey& pk = key.public_key();
  std::string frame(1, static_cast<char>(kind::kMember));
  write_varint(frame, kVersion);
  write_bytes(frame, std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
  write_bytes(frame, name);
  write_varint(frame, issued_ms);
  write_bytes(frame, key.sign(signed_text(room, pk, name, issued_ms)));
  return frame;
}

std::optional<Announcement> decode_member(std::string_view body, std::string_view room) {
  Reader r(body);
  auto version = r.read_varint();
  if (!version || *version != kVersion) return std::nullopt;
  auto pk_bytes = r.read_bytes();
  auto name = r.read_string();
  auto issued = r.read_varint();
  auto signature = r.read_bytes();
  // Trailing bytes after the signature make the frame invalid.
  if (!pk_bytes || !name || !issued || !signature || !r.at_end()) return std::nullopt;
  // These bounds match what encode_member can produce: a 32-byte key and a name of 1 to
  // kMaxNodeIdBytes bytes.
  if (pk_bytes->size() != 32 || name->empty() || name->size() > kMaxNodeIdBytes) {
    return std::nullopt;
  }
  PublicKey pk;
  std::copy(pk_bytes->begin(), pk_bytes->end(), reinterpret_cast<char*>(pk.data()));
  // The room is part of the signed text, so an announcement replayed from another room fails here.
  if (!verify(pk, signed_text(room, pk, *name, *issued), *signature)) return std::nullopt;
  return Announcement{node_num_of(pk), std::string(*name), *issued};
}

void accept_member(BlackboardState& st, std::string_view body, std::string_view room,
                   std::chrono::system_clock::time_point now) {
  auto a = decode_member(body, room);
  if (!a) return;
  auto key = std::make_pair(std::string(room), a->node_num);
  auto it = st.members.find(key);
  if (it == st.members.end()) {
    // The cap counts entries across all rooms and stops only new nodes; known nodes are still
    // updated.
    if (st.members.size() >= kMaxMembers) return;
    st.members.emplace(std::move(key), MemberRecord{std::move(a->node_id), a->issued_ms, now});
    return;
  }
  if (a->issued_ms <= it->second.issued_ms) return;  // a replay or a reordered older one
  it->second = MemberRecord{std::move(a->node_id), a->issued_ms, now};
}

std::vector<Peer> room_members(const BlackboardState& st, std::string_view room,
                               std::chrono::system_clock::time_point now) {
  // Built once per call; each listed peer is then only looked up in it.
  const std::set<uint64_t> convicted = convicted_set(st.acfa, st.key_directory);
  std::vector<Peer> out;
  // Entries are ordered by (room, node number), so starting at node 0 lands on the room's first
  // entry, and the loop ends at the first entry of another room; the output is therefore ascending
  // by node number.
  for (auto it = st.members.lower_bound(std::make_pair(std::string(room), uint64_t{0}));
       it != st.members.end() && it->first.first == room; ++it) {
    // Stale entries are skipped, not erased.
    if (now - it->second.heard > kMemberFreshFor) continue;
    out.push_back(Peer{it->first.second, it->second.node_id,
                       convicted.contains(it->first.second), it->second.heard});
  }
  return out;
}

}  // namespace tavrin::net
