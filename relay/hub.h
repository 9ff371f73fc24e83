// Rooms and their members: who receives what.
#ifndef TAVRIN_RELAY_HUB_H_
#define TAVRIN_RELAY_HUB_H_

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/ledger.h"
#include "relay/metrics.h"
#include "relay/outbox.h"
#include "relay/share.h"

namespace tavrin::relay {

struct Member {
  uint64_t conn = 0;   // the relay's connection number, unique per process
  uint64_t node = 0;   // the node number the hello claimed
  int64_t since = 0;   // joined at, seconds since the Unix epoch
  std::shared_ptr<Outbox> outbox;
  uint64_t frames = 0;  // frames it sent that were forwarded to its room
  uint64_t drops = 0;   // frames dropped from its full send queue
  std::string name{};   // the display name its hello gave; may be empty
  // The hello proved the key behind `node` (and the name); otherwise it
  // came from a client that predates proofs and is only a claim.
  bool verified = false;
  Clients clients{};  // the names whose shares it counts against
};

struct Room {
  std::string name;
  std::vector<Member> members;
  Ledger ledger;
  // Ledger entries each client started here, given back to its share when
  // the room and its ledger go.
  std::map<std::string, size_t, std::less<>> started_by{};
};

// What the hub tells the other relays of a cluster. Each call comes after
// the hub's own work is done; `left` comes while the room still exists, with
// the member already gone from it.
class Uplink {
 public:
  virtual ~Uplink() = default;
  virtual void joined(const Room& room, const Member& member) = 0;
  virtual void left(const Room& room, const Member& member) = 0;
  // A frame from a member of this relay, just queued for its local peers.
  virtual void forwarded(const Room& room, const Frame& frame) = 0;
  // A notice the room's ledger took.
  virtual void recorded(const Room& room, std::string_view notice, uint64_t reporter) = 0;
};

// All rooms of the relay. Single-threaded: every call comes from the one
// thread that runs the relay's event loop.
// One member as the admin listing shows it.
nlohmann::json member_json(const Member& m);

class Hub {
 public:
  Hub(size_t max_rooms, size_t max_members, Metrics& metrics, ShareLimits shares = {})
      : max_rooms_(max_rooms), max_members_(max_members), metrics_(metrics), shares_(shares) {}

  // Adds a member to a room, creating the room. An unverified member whose
  // node a verified member of the room holds is refused (kImpostor): it can
  // only be someone else claiming that member's key. A member whose clients
  // hold their whole share of rooms or seats is refused (kRoomShare,
  // kMemberShare) before it can take the room limit's last place. The room stays at the same
  // address until its member leaves, so the caller may keep the pointer.
  std::expected<Room*, Refusal> join(const std::string& name, Member member);
  void leave(Room* room, uint64_t conn);

  // Records a notice in the room's ledger. Each ledger is bounded, but rooms
  // without members keep theirs, so a member moving from room to room could
  // otherwise pile up a full ledger in every room up to the room limit. All
  // ledgers together therefore hold at most kMaxRecords entries: a new entry
  // past that first takes the place of the rooms emptied longest ago, and is
  // refused (kFull) when no such room is left.
  // A new entry is also refused (kFull) once `clients` started their whole
  // share of entries.
  Ledger::Outcome record(Room& room, std::string_view frame, uint64_t reporter,
                         const Clients& clients = {});

  // Queues the frame for every member of the room except its sender, and
  // passes it up to the other relays. With `later`, the writers of members
  // whose queue was empty are not woken but noted there, to be woken by the
  // caller (see Wakes).
  void forward(Room& room, uint64_t from_conn, const Frame& frame, Wakes* later = nullptr);

  // Queues a frame that came from another relay for every member of the
  // named room here; the number of members it was queued for.
  size_t deliver(std::string_view name, const Frame& frame);

  void set_uplink(Uplink* uplink) { uplink_ = uplink; }

  Shares& shares() { return shares_; }

  // Every room, with or without members, in name order.
  const std::map<std::string, Room, std::less<>>& rooms() const { return rooms_; }

  // Sends a ground request to every member of the named room; the number of
  // members reached, or nothing when there is no such room.
  std::optional<size_t> ground(std::string_view name, uint64_t escalation_id);

  // {"rooms": [{"name", "members": [{"node_id", "since", "frames", "drops"}],
  // "convicted", "escalations", "groundings"}]} in room-name order.
  nlohmann::json to_json() const;

  // Ledger entries of all rooms together. About 100 bytes each while held,
  // and several times that while the admin listing renders them.
  static constexpr size_t kMaxRecords = size_t{1} << 16;

 private:
  // Forgets the room emptied longest ago with everything it recorded; there
  // must be one.
  void evict_oldest_idle();

  size_t max_rooms_;
  size_t max_members_;
  Metrics& metrics_;
  Shares shares_;
  Uplink* uplink_ = nullptr;
  std::map<std::string, Room, std::less<>> rooms_;
  // Rooms without members are kept for what their ledger recorded until the
  // room limit needs their place; the one emptied longest ago goes first.
  std::map<uint64_t, std::string> idle_;
  std::map<std::string, uint64_t, std::less<>> idle_since_;
  uint64_t idle_seq_ = 0;
  size_t records_ = 0;  // ledger entries of all rooms
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_HUB_H_
