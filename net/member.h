// Member announcements: how the replicas of a room learn each other's names.
//
// Every replica sends a MemberFrame (kind 9, never sealed) on the first beat
// of a connection and on every eighth beat after. Its body, codec notation:
//   varint  version      1
//   bytes   public_key   32 bytes, the sender's Ed25519 key
//   string  node_id      the sender's name, 1 to 256 bytes of UTF-8
//   varint  issued_ms    the sender's clock, milliseconds since the epoch
//   bytes   signature    64 bytes, Ed25519 by public_key over
//       "tavrin-member-v1|" room "|" public_key "|" node_id "|" issued_ms
//       (8 bytes big-endian)
// followed by nothing. The sender's node number is not sent: it is the first
// 8 bytes of SHA-256(public_key), so nobody can announce a name for a node
// number whose key it does not hold, and the room inside the signed text
// keeps an announcement from being replayed into another room. A receiver
// keeps, per room and node, the announcement with the largest issued_ms it
// has verified; a replayed older one changes nothing, not even the time the
// node was last heard from. Anything that does not decode or verify is
// dropped. Replicas that do not know kind 9 ignore it, as they ignore every
// kind they do not apply.
//
// In a room with a seal secret the frame still travels in the clear (a name
// and a public key), and an announcement proves only who sent it, not that
// the sender holds the room's secret.
#ifndef TAVRIN_NET_MEMBER_H_
#define TAVRIN_NET_MEMBER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.h"
#include "core/state.h"

namespace tavrin::net {

inline constexpr size_t kMaxNodeIdBytes = 256;
// Announced members kept per replica; past it new nodes are not added (a
// flood of fresh keys cannot grow the state without bound).
inline constexpr size_t kMaxMembers = 4096;
// A member not heard from for this long is no longer listed as in the room.
inline constexpr std::chrono::seconds kMemberFreshFor{15};

struct Announcement {
  uint64_t node_num = 0;
  std::string node_id;
  uint64_t issued_ms = 0;
};

// The whole frame, kind byte first. node_id is cut to kMaxNodeIdBytes (at a
// UTF-8 boundary) and "node" stands in for an empty one.
std::string encode_member(const SigningKey& key, std::string_view room, std::string_view node_id,
                          uint64_t issued_ms);
// The body after the kind byte, checked and verified for room.
std::optional<Announcement> decode_member(std::string_view body, std::string_view room);

// Records a verified announcement received at `now` (under the state lock).
void accept_member(BlackboardState& st, std::string_view body, std::string_view room,
                   std::chrono::system_clock::time_point now);

struct Peer {
  uint64_t node_num = 0;
  std::string node_id;
  bool convicted = false;
  std::chrono::system_clock::time_point last_heard;
};

// The members of room heard from within kMemberFreshFor of now, by node
// number (under the state lock).
std::vector<Peer> room_members(const BlackboardState& st, std::string_view room,
                               std::chrono::system_clock::time_point now);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_MEMBER_H_
