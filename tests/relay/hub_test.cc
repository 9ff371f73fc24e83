/*
 * Tests the Hub, which keeps named rooms of members, each member owning an Outbox queue. The hub
 * forwards a member's frames to the rest of its room, delivers frames from other relays, and
 * queues ground requests. It enforces room and member limits and keeps per-room ledgers of records
 * under one overall cap, giving up emptied rooms oldest first. It also reports events to an
 * Uplink. The Fixture wraps a Hub and keeps each admitted member's outbox by connection number, so
 * a test can drain what that member received.
 */
#include "relay/hub.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::relay {
namespace {

// Builds a record as one 0x04 byte followed by the node number in 8 bytes, most significant first;
// node 5 gives 04 00 00 00 00 00 00 00 05.
std::string conviction(uint64_t node) {
  std::string s(1, '\x04');
  for (int shift = 56; shift >= 0; shift -= 8) {
    s.push_back(static_cast<char>((node >> shift) & 0xff));
  }
  return s;
}

// A hub and the outboxes of the members it was given, by connection number.
struct Fixture {
  // Both limits default to 16, so tests that do not pass limits never reach them.
  explicit Fixture(size_t max_rooms = 16, size_t max_members = 16)
      : hub(max_rooms, max_members, metrics) {}

  std::expected<Room*, Refusal> join(const std::string& room, uint64_t conn,
                                     size_t queue_frames = 64) {
    // The outbox is built with queue_frames and 1 << 20 (1048576) as its arguments; only the frame
    // count is varied by the tests.
    auto box = std::make_shared<Outbox>(queue_frames, 1 << 20);
    // A member's node id is ten times its connection number, so connection 2 appears as node_id 20
    // in the JSON test.
    auto joined = hub.join(room, Member{conn, conn * 10, 0, box});
    // The box is kept only on success, so drain on a refused connection throws from at().
    if (joined) boxes[conn] = box;
    return joined;
  }
  void leave(const std::string& room, uint64_t conn) {
    hub.leave(&hub_room(room), conn);
    boxes.erase(conn);
  }
  // rooms() hands out a const view, so the room is cast to mutable for calls that change it; at()
  // throws if the room is gone.
  Room& hub_room(const std::string& name) { return const_cast<Room&>(hub.rooms().at(name)); }
  // What the member's queue holds, oldest first; empties it.
  std::vector<std::string> drain(uint64_t conn) {
    std::vector<std::string> out;
    while (Frame f = boxes.at(conn)->pop()) out.emplace_back(f->payload());
    return out;
  }
  bool has(const std::string& room) const { return hub.rooms().contains(room); }

  // Declared before hub so it is constructed first, since hub's constructor is given this object.
  Metrics metrics;
  Hub hub;
  std::map<uint64_t, std::shared_ptr<Outbox>> boxes;
};

using Frames = std::vector<std::string>;

// The sender never gets its own frame, and each receiver sees frames in the order they were
// forwarded. members[i] follows join order, and frames counts what each member sent.
TEST(Hub, ForwardsToEveryOtherMemberOfTheRoomInOrder) {
  Fixture f;
  for (uint64_t c : {1, 2, 3}) ASSERT_TRUE(f.join("a", c));
  ASSERT_TRUE(f.join("b", 4));
  Room& a = f.hub_room("a");
  f.hub.forward(a, 1, make_frame("x1"));
  f.hub.forward(a, 2, make_frame("y1"));
  f.hub.forward(a, 1, make_frame("x2"));
  EXPECT_EQ(f.drain(1), (Frames{"y1"}));
  EXPECT_EQ(f.drain(2), (Frames{"x1", "x2"}));
  EXPECT_EQ(f.drain(3), (Frames{"x1", "y1", "x2"}));
  EXPECT_EQ(f.drain(4), Frames{});
  EXPECT_EQ(a.members[0].frames, 2u);  // counted for the sender
  EXPECT_EQ(a.members[1].frames, 1u);
  EXPECT_EQ(a.members[2].frames, 0u);
}

// Passing Wakes defers the on_ready callbacks until run(). Five frames to the same receiver then
// cause one wake, and the sender, connection 1, is never woken.
TEST(Hub, ABurstWakesEachReceiverOnceWhenTheReaderSaysSo) {
  Fixture f;
  for (uint64_t c : {1, 2, 3}) ASSERT_TRUE(f.join("a", c));
  std::map<uint64_t, int> woken;
  for (auto& [conn, box] : f.boxes) box->on_ready([&woken, conn = conn] { ++woken[conn]; });
  Wakes later;
  for (int i = 0; i < 5; ++i) f.hub.forward(f.hub_room("a"), 1, make_frame("m"), &later);
  EXPECT_TRUE(woken.empty());
  later.run();
  EXPECT_EQ(woken, (std::map<uint64_t, int>{{2, 1}, {3, 1}}));
  EXPECT_EQ(f.drain(2).size(), 5u);
}

// deliver counts every member reached, since no local member sent the frame, and returns 0 for an
// unknown room.
TEST(Hub, DeliversFramesFromOtherRelaysToEveryMember) {
  Fixture f;
  ASSERT_TRUE(f.join("a", 1));
  ASSERT_TRUE(f.join("a", 2));
  EXPECT_EQ(f.hub.deliver("a", make_frame("z")), 2u);
  EXPECT_EQ(f.hub.deliver("nowhere", make_frame("z")), 0u);
  EXPECT_EQ(f.drain(1), Frames{"z"});
  EXPECT_EQ(f.drain(2), Frames{"z"});
}

// Connection 2 holds two frames. Five forwards and one deliver make six frames; the four oldest
// are dropped, leaving "4" and "5". Drops from forward and from deliver are both counted, per
// member and in metrics.
TEST(Hub, CountsFramesDroppedFromFullQueues) {
  Fixture f;
  ASSERT_TRUE(f.join("a", 1));
  ASSERT_TRUE(f.join("a", 2, /*queue_frames=*/2));
  for (int i = 0; i < 5; ++i) f.hub.forward(f.hub_room("a"), 1, make_frame(std::to_string(i)));
  f.hub.deliver("a", make_frame("5"));
  EXPECT_EQ(f.drain(2), (Frames{"4", "5"}));
  EXPECT_EQ(f.hub_room("a").members[1].drops, 4u);
  EXPECT_EQ(f.metrics.dropped, 4u);
}

// Connection 1's queue, limited to one frame, already holds "state", yet drain shows the ground
// request ahead of it and nothing dropped. ground returns nullopt for an unknown room, where
// deliver returns 0.
TEST(Hub, GroundRequestsReachEveryMemberOfTheNamedRoomOnly) {
  Fixture f;
  ASSERT_TRUE(f.join("a", 1, /*queue_frames=*/1));
  ASSERT_TRUE(f.join("a", 2));
  ASSERT_TRUE(f.join("b", 3));
  f.hub.forward(f.hub_room("a"), 2, make_frame("state"));
  EXPECT_EQ(f.hub.ground("a", 77), 2u);
  EXPECT_EQ(f.hub.ground("nowhere", 77), std::nullopt);
  EXPECT_EQ(f.drain(1), (Frames{ground_request(77), "state"}));  // ahead of forwarded frames
  EXPECT_EQ(f.drain(2), Frames{ground_request(77)});
  EXPECT_EQ(f.drain(3), Frames{});
  EXPECT_EQ(f.metrics.ground_requests, 2u);
}

// Refused joins change neither count: three members and two rooms remain after five attempts.
TEST(Hub, RefusesPastTheMemberAndRoomLimits) {
  Fixture f(/*max_rooms=*/2, /*max_members=*/2);
  ASSERT_TRUE(f.join("a", 1));
  ASSERT_TRUE(f.join("a", 2));
  EXPECT_EQ(f.join("a", 3).error(), Refusal::kMembers);
  ASSERT_TRUE(f.join("b", 4));
  EXPECT_EQ(f.join("c", 5).error(), Refusal::kRooms);
  EXPECT_EQ(f.metrics.members, 3u);
  EXPECT_EQ(f.metrics.rooms, 2u);
  // A room without records goes with its last member and frees its place.
  f.leave("b", 4);
  EXPECT_FALSE(f.has("b"));
  EXPECT_EQ(f.metrics.rooms, 1u);
  EXPECT_TRUE(f.join("c", 5));
}

// Each room gets a record, so emptying it does not remove it; only the room limit of 3 forces
// rooms out.
TEST(Hub, AnEmptiedRoomKeepsItsRecordsUntilItsPlaceIsNeededOldestFirst) {
  Fixture f(/*max_rooms=*/3);
  for (const char* room : {"a", "b", "c"}) {
    // Each room's connection number is its letter's character code, for example 97 for "a".
    const uint64_t conn = static_cast<uint64_t>(room[0]);
    ASSERT_TRUE(f.join(room, conn));
    ASSERT_EQ(f.hub.record(f.hub_room(room), conviction(9), conn), Ledger::Outcome::kRecorded);
  }
  // Emptied in the order a, b; "a" comes back and leaves again, so "b" is
  // now the one emptied longest ago; "c" keeps its member.
  f.leave("a", 'a');
  f.leave("b", 'b');
  ASSERT_TRUE(f.join("a", 100));
  f.leave("a", 100);
  ASSERT_TRUE(f.has("a") && f.has("b"));

  // At the room limit, admitting "d" gives up "b", the room emptied longest ago.
  ASSERT_TRUE(f.join("d", 200));
  EXPECT_FALSE(f.has("b"));
  EXPECT_TRUE(f.has("a") && f.has("c"));
  ASSERT_TRUE(f.join("e", 201));
  EXPECT_FALSE(f.has("a"));
  // Only rooms with members are left: no place to give up.
  EXPECT_EQ(f.join("g", 202).error(), Refusal::kRooms);
  EXPECT_TRUE(f.has("c"));
}

TEST(Hub, AllLedgersTogetherAreBoundedByGivingUpTheOldestEmptiedRooms) {
  // The assertion checks that the division is exact, so the filled idle rooms together hold
  // exactly kMaxRecords records.
  const size_t rooms_to_fill = Hub::kMaxRecords / Ledger::kMaxEntries;
  ASSERT_EQ(rooms_to_fill * Ledger::kMaxEntries, Hub::kMaxRecords);
  // Four spare room places keep the room limit out of play; only the record cap can evict here.
  Fixture f(/*max_rooms=*/rooms_to_fill + 4);
  auto fill = [&](const std::string& room, uint64_t conn) {
    ASSERT_TRUE(f.join(room, conn));
    for (uint64_t node = 0; node < Ledger::kMaxEntries; ++node) {
      ASSERT_EQ(f.hub.record(f.hub_room(room), conviction(node), conn), Ledger::Outcome::kRecorded);
    }
  };
  for (size_t i = 0; i < rooms_to_fill; ++i) {
    const std::string room = std::string("idle").append(std::to_string(i));
    fill(room, i + 1);
    f.leave(room, i + 1);
  }
  ASSERT_TRUE(f.join("live", 1000));
  Room& live = f.hub_room("live");
  // One record past the cap gives up idle0, the room emptied first, with its whole ledger; the
  // room count stays rooms_to_fill because "live" takes the freed place.
  EXPECT_EQ(f.hub.record(live, conviction(1), 1000), Ledger::Outcome::kRecorded);
  EXPECT_FALSE(f.has("idle0"));
  EXPECT_TRUE(f.has("idle1"));
  EXPECT_EQ(f.hub.rooms().size(), rooms_to_fill);
}

TEST(Hub, RefusesANewRecordWhenOnlyRoomsWithMembersHoldThem) {
  const size_t rooms_to_fill = Hub::kMaxRecords / Ledger::kMaxEntries;
  Fixture f(/*max_rooms=*/rooms_to_fill + 4);
  for (size_t i = 0; i < rooms_to_fill; ++i) {
    const std::string room = std::string("r").append(std::to_string(i));
    ASSERT_TRUE(f.join(room, i + 1));
    for (uint64_t node = 0; node < Ledger::kMaxEntries; ++node) {
      ASSERT_EQ(f.hub.record(f.hub_room(room), conviction(node), 1), Ledger::Outcome::kRecorded);
    }
  }
  ASSERT_TRUE(f.join("late", 999));
  // Every held record belongs to a room with members, so nothing can be given up and the new
  // record is refused as kFull.
  EXPECT_EQ(f.hub.record(f.hub_room("late"), conviction(1), 999), Ledger::Outcome::kFull);
  // r0 already holds a record for node 1, and this call on r0 is kRecorded even though the total
  // is at its cap.
  EXPECT_EQ(f.hub.record(f.hub_room("r0"), conviction(1), 999), Ledger::Outcome::kRecorded);
  EXPECT_EQ(f.hub.rooms().size(), rooms_to_fill + 1);
}

// Records what the hub tells the other relays, with the room's member count
// at the time of each call.
struct Recorder final : Uplink {
  std::vector<std::string> calls;
  void joined(const Room& r, const Member& m) override {
    calls.push_back("joined " + r.name + " " + std::to_string(m.conn) + " of " +
                    std::to_string(r.members.size()));
  }
  void left(const Room& r, const Member& m) override {
    calls.push_back("left " + r.name + " " + std::to_string(m.conn) + " of " +
                    std::to_string(r.members.size()));
  }
  void forwarded(const Room& r, const Frame& f) override {
    calls.push_back("forwarded " + r.name + " " + std::string(f->payload()));
  }
  void recorded(const Room& r, std::string_view, uint64_t reporter) override {
    calls.push_back("recorded " + r.name + " by " + std::to_string(reporter));
  }
};

TEST(Hub, TellsTheUplinkWhatHappenedAfterDoingIt) {
  Fixture f;
  Recorder up;
  f.hub.set_uplink(&up);
  ASSERT_TRUE(f.join("a", 1));
  ASSERT_TRUE(f.join("a", 2));
  f.hub.forward(f.hub_room("a"), 1, make_frame("s"));
  f.hub.record(f.hub_room("a"), conviction(3), 20);
  // A lone 0x04 byte without the 8 node bytes produces no recorded call.
  f.hub.record(f.hub_room("a"), "\x04", 20);  // malformed: not passed on
  f.leave("a", 1);
  f.leave("a", 2);
  EXPECT_EQ(up.calls, (std::vector<std::string>{"joined a 1 of 1", "joined a 2 of 2",
                                                "forwarded a s", "recorded a by 20",
                                                "left a 1 of 1", "left a 2 of 0"}));
}

// Rooms are listed by name, not join order: "zeta" joined first but comes second.
TEST(Hub, ListsRoomsByNameWithTheirMembersAndRecords) {
  Fixture f;
  ASSERT_TRUE(f.join("zeta", 1));
  ASSERT_TRUE(f.join("alpha", 2));
  f.hub.record(f.hub_room("alpha"), conviction(5), 20);
  const auto j = f.hub.to_json();
  ASSERT_EQ(j["rooms"].size(), 2u);
  EXPECT_EQ(j["rooms"][0]["name"], "alpha");
  EXPECT_EQ(j["rooms"][0]["members"][0]["node_id"], 20);
  EXPECT_EQ(j["rooms"][0]["convicted"][0]["node_id"], 5);
  EXPECT_EQ(j["rooms"][1]["name"], "zeta");
  EXPECT_TRUE(j["rooms"][1]["convicted"].empty());
}

// Who may hold a node's seat beside whom: (already in the room, arriving,
// admitted).
TEST(Hub, AnUnverifiedClaimOfAVerifiedMembersKeyIsRefused) {
  struct Case {
    bool held_verified;
    bool arriving_verified;
    bool admitted;
  };
  // Only a verified holder with an unverified arrival for the same node, 77, is refused; each of
  // the other three pairs is admitted.
  for (const Case c : {Case{true, false, false}, Case{true, true, true}, Case{false, false, true},
                       Case{false, true, true}}) {
    Metrics metrics;
    Hub hub(4, 4, metrics);
    const auto box = std::make_shared<Outbox>(4, 1 << 20);
    Member held{1, 77, 0, box};
    held.verified = c.held_verified;
    ASSERT_TRUE(hub.join("r", held));
    Member arriving{2, 77, 0, box};
    arriving.verified = c.arriving_verified;
    const auto joined = hub.join("r", arriving);
    EXPECT_EQ(joined.has_value(), c.admitted) << c.held_verified << c.arriving_verified;
    if (!c.admitted) {
      EXPECT_EQ(joined.error(), Refusal::kImpostor);
    }
    // Another node's unverified member is not affected.
    Member other{3, 78, 0, box};
    EXPECT_TRUE(hub.join("r", other));
    // metrics.unverified counts present unverified members. For an unverified holder and a
    // verified arrival this is 1 + 0 + 1 for "other" = 2.
    EXPECT_EQ(metrics.unverified, (c.held_verified ? 0u : 1u) +
                                      (c.admitted && !c.arriving_verified ? 1u : 0u) + 1u);
    // The holder, the first member, keeps its own verified flag whatever the arrival was.
    EXPECT_EQ(member_json(hub.rooms().at("r").members[0])["verified"], c.held_verified);
    hub.leave(&const_cast<Room&>(hub.rooms().at("r")), 3);
    // Removing "other" lowers the count by one, so leave takes unverified members out of the
    // count.
    EXPECT_EQ(metrics.unverified, (c.held_verified ? 0u : 1u) +
                                      (c.admitted && !c.arriving_verified ? 1u : 0u));
  }
}

}  // namespace
}  // namespace tavrin::relay
