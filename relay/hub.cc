/*
 * Keeps the relay's rooms keyed by name, admits members under room, member and per-client share
 * limits, and queues frames on members' outboxes. A member enters through join, which may create
 * its room or evict the room emptied longest ago, and goes through leave, which erases an emptied
 * room or parks it as idle when its ledger holds entries. idle_ and idle_since_ index the same
 * parked rooms by sequence and by name, and records_ counts ledger entries across all rooms; join,
 * leave, record and evict_oldest_idle keep them in step. Joins, leaves, forwarded frames and
 * recorded notices go to the uplink, when one is set, after the hub's own state is updated.
 */
#include "relay/hub.h"

#include <algorithm>

namespace tavrin::relay {

nlohmann::json member_json(const Member& m) {
  nlohmann::json j = {{"node_id", m.node},  {"since", m.since},        {"frames", m.frames},
                      {"drops", m.drops},   {"verified", m.verified}};
  // Proven with the key when the member is verified, claimed otherwise: the
  // page marks which.
  if (!m.name.empty()) j["name"] = m.name;
  return j;
}

namespace {

// True when a verified member of the room has this node number; join uses it to refuse an
// unverified claim to that node.
bool holds_verified(const Room& room, uint64_t node) {
  return std::any_of(room.members.begin(), room.members.end(),
                     [node](const Member& m) { return m.verified && m.node == node; });
}

}  // namespace

std::expected<Room*, Refusal> Hub::join(const std::string& name, Member member) {
  // Share checks come first, so a refused member never creates a room or evicts an idle one.
  if (const auto refused = shares_.admit(member.clients, name)) return std::unexpected(*refused);
  auto it = rooms_.find(name);
  if (it == rooms_.end()) {
    // At the room limit a new room can only take an idle room's place; with none idle the join is
    // refused as kRooms.
    if (rooms_.size() >= max_rooms_) {
      if (idle_.empty()) return std::unexpected(Refusal::kRooms);
      evict_oldest_idle();
    }
    // The member limit and impostor check below apply only to an existing room, since a new one
    // has no members.
    it = rooms_.emplace(name, Room{name, {}, {}}).first;
  } else if (it->second.members.size() >= max_members_) {
    return std::unexpected(Refusal::kMembers);
  } else if (!member.verified && holds_verified(it->second, member.node)) {
    return std::unexpected(Refusal::kImpostor);
  }
  // A parked room that is joined again leaves both idle indexes, so eviction cannot take it while
  // it has members.
  if (const auto idle = idle_since_.find(name); idle != idle_since_.end()) {
    idle_.erase(idle->second);
    idle_since_.erase(idle);
  }
  if (!member.verified) ++metrics_.unverified;
  shares_.seat(member.clients, name);
  // Shares and counters change only after every check has passed, so a refusal leaves them
  // untouched.
  it->second.members.push_back(std::move(member));
  ++metrics_.members;
  metrics_.rooms = rooms_.size();
  // back() is the member just added; std::map nodes do not move when other rooms are added or
  // erased, so the returned pointer stays valid.
  if (uplink_ != nullptr) uplink_->joined(it->second, it->second.members.back());
  return &it->second;
}

void Hub::leave(Room* room, uint64_t conn) {
  auto& members = room->members;
  const auto it =
      std::find_if(members.begin(), members.end(), [conn](const Member& m) { return m.conn == conn; });
  if (it == members.end()) return;
  it->outbox->on_ready(nullptr);
  // Moved out before the erase so the uplink still gets the member after it is gone from the room.
  const Member gone = std::move(*it);
  members.erase(it);
  --metrics_.members;
  if (!gone.verified) --metrics_.unverified;
  shares_.unseat(gone.clients, room->name);
  if (uplink_ != nullptr) uplink_->left(*room, gone);
  if (members.empty()) {
    // Without ledger entries the room is erased outright, giving back whatever started_by holds;
    // `room` must not be used after this.
    if (room->ledger.empty()) {
      for (const auto& [client, n] : room->started_by) shares_.released(client, n);
      rooms_.erase(room->name);
    } else {
      // The first room emptied gets sequence 1, the next 2, so idle_.begin() is always the one
      // emptied longest ago.
      idle_.emplace(++idle_seq_, room->name);
      idle_since_.emplace(room->name, idle_seq_);
    }
  }
  metrics_.rooms = rooms_.size();
}

// Precondition: idle_ is not empty; the room's entries leave records_ and its started_by counts go
// back to the shares.
void Hub::evict_oldest_idle() {
  const auto oldest = idle_.begin();
  const auto room = rooms_.find(oldest->second);
  records_ -= room->second.ledger.size();
  for (const auto& [client, n] : room->second.started_by) shares_.released(client, n);
  rooms_.erase(room);
  // The name held by the idle_ entry is used here, so idle_ is erased only afterwards.
  idle_since_.erase(oldest->second);
  idle_.erase(oldest);
  metrics_.rooms = rooms_.size();
}

Ledger::Outcome Hub::record(Room& room, std::string_view frame, uint64_t reporter,
                            const Clients& clients) {
  // `room` has a member, the reporter, so it is never among the idle rooms
  // given up here.
  while (records_ >= kMaxRecords && !idle_.empty()) evict_oldest_idle();
  const size_t before = room.ledger.size();
  // Without growth the ledger still counts reports on entries it already holds; only a new entry
  // is refused.
  const bool may_grow = records_ < kMaxRecords && shares_.may_start(clients);
  const Ledger::Outcome outcome = room.ledger.record(frame, reporter, may_grow);
  // One frame adds at most one entry: size 10 before and 11 after gives 1, charged to records_ and
  // to each client.
  const size_t started = room.ledger.size() - before;
  records_ += started;
  if (started > 0) {
    shares_.started(clients, started);
    for (const std::string& c : clients) room.started_by[c] += started;
  }
  // Malformed and refused notices are not passed up.
  if (outcome == Ledger::Outcome::kRecorded && uplink_ != nullptr) {
    uplink_->recorded(room, frame, reporter);
  }
  return outcome;
}

void Hub::forward(Room& room, uint64_t from_conn, const Frame& frame, Wakes* later) {
  for (Member& m : room.members) {
    if (m.conn == from_conn) {
      ++m.frames;
      continue;
    }
    // An outbox empty before this push is noted once so the caller wakes it.
    if (later != nullptr && m.outbox->empty()) later->owe(m.outbox);
    // push returns how many frames were dropped, added to the member's and the relay's counts.
    const size_t dropped = m.outbox->push(frame, later == nullptr);
    m.drops += dropped;
    metrics_.dropped += dropped;
  }
  if (uplink_ != nullptr) uplink_->forwarded(room, frame);
}

// Frames from other relays have no local sender to skip and are not passed back up; an unknown
// room gives 0.
size_t Hub::deliver(std::string_view name, const Frame& frame) {
  const auto it = rooms_.find(name);
  if (it == rooms_.end()) return 0;
  for (Member& m : it->second.members) {
    const size_t dropped = m.outbox->push(frame);
    m.drops += dropped;
    metrics_.dropped += dropped;
  }
  return it->second.members.size();
}

std::optional<size_t> Hub::ground(std::string_view name, uint64_t escalation_id) {
  const auto it = rooms_.find(name);
  if (it == rooms_.end()) return std::nullopt;
  const Frame frame = make_frame(ground_request(escalation_id));
  size_t reached = 0;
  for (Member& m : it->second.members) {
    // Only members whose push_own returned true count; a room without members gives 0 rather than
    // nothing.
    if (m.outbox->push_own(frame)) ++reached;
  }
  metrics_.ground_requests += reached;
  return reached;
}

nlohmann::json Hub::to_json() const {
  using nlohmann::json;
  json rooms = json::array();
  for (const auto& [name, room] : rooms_) {
    // Each entry starts as the ledger's JSON object, so its keys and "name" and "members" share
    // one object.
    json entry = room.ledger.to_json();
    json members = json::array();
    for (const Member& m : room.members) members.push_back(member_json(m));
    entry["name"] = name;
    entry["members"] = std::move(members);
    rooms.push_back(std::move(entry));
  }
  return {{"rooms", std::move(rooms)}};
}

}  // namespace tavrin::relay
