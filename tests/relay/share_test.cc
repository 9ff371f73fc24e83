/*
 * Tests Shares, which bounds how much each client name may hold: connections, rooms, seats and
 * notices. A client is a Clients list of names, such as an address from address_client and a key.
 * admit and may_start only check a request; seat, connect and started record it, and unseat,
 * disconnect and released give it back. tracked() counts the names still holding something.
 * cut_page is tested on a room listing it trims to one page in name order.
 */
#include "relay/share.h"

#include <gtest/gtest.h>

#include <string>

#include "relay/page.h"

namespace tavrin::relay {
namespace {

TEST(Shares, AddressesNameTheHostWithoutThePort) {
  // The port after the last colon is dropped, IPv6 brackets go with it, and text without a port is
  // kept whole.
  EXPECT_EQ(address_client("10.1.2.3:5555"), "address 10.1.2.3");
  EXPECT_EQ(address_client("[::1]:80"), "address ::1");
  EXPECT_EQ(address_client("unknown"), "address unknown");
}

TEST(Shares, OneClientFillingItsShareLeavesOthersTheirs) {
  // Each name may hold 2 connections, 2 rooms, 3 seats and 2 notices.
  Shares shares(ShareLimits{.connections = 2, .rooms = 2, .members = 3, .notices = 2});
  const Clients flood = {"address 10.0.0.1", "key aaaa"};
  const Clients honest = {"address 10.0.0.2", "key bbbb"};
  // Rooms: a third room is refused; more seats in a held room are not.
  shares.seat(flood, "r1");
  // flood now holds both of its rooms.
  shares.seat(flood, "r2");
  EXPECT_EQ(shares.admit(flood, "r3"), Refusal::kRoomShare);
  // admit only checks, so the seat is taken explicitly on the next line.
  EXPECT_EQ(shares.admit(flood, "r1"), std::nullopt);
  // This is flood's third seat, which reaches the limit of 3.
  shares.seat(flood, "r1");
  // Seats: the fourth is refused in any room.
  EXPECT_EQ(shares.admit(flood, "r1"), Refusal::kMemberShare);
  // Either name alone is enough to refuse: the same key from another
  // address, or the same address under another key.
  EXPECT_EQ(shares.admit({"address 10.0.0.9", "key aaaa"}, "r1"), Refusal::kMemberShare);
  EXPECT_EQ(shares.admit({"address 10.0.0.1", "key cccc"}, "r1"), Refusal::kMemberShare);
  // honest shares neither name with flood, so it is admitted to the same room and to a new one.
  EXPECT_EQ(shares.admit(honest, "r1"), std::nullopt);
  EXPECT_EQ(shares.admit(honest, "r9"), std::nullopt);
  // Leaving gives the seat back.
  shares.unseat(flood, "r2");
  // With r2 left, flood holds one room and may take a second.
  EXPECT_EQ(shares.admit(flood, "r3"), std::nullopt);
}

TEST(Shares, ConnectionsAndNoticesAreBoundedAndGivenBack) {
  Shares shares(ShareLimits{.connections = 2, .rooms = 2, .members = 2, .notices = 2});
  const std::string a = address_client("10.0.0.1:1");
  EXPECT_TRUE(shares.connect(a));
  EXPECT_TRUE(shares.connect(a));
  // A third connection from one address is over the limit of 2, while another address still gets
  // its own.
  EXPECT_FALSE(shares.connect(a));
  EXPECT_TRUE(shares.connect(address_client("10.0.0.2:1")));
  shares.disconnect(a);
  EXPECT_TRUE(shares.connect(a));

  const Clients c = {"key k"};
  EXPECT_TRUE(shares.may_start(c));
  // started takes a count; 2 uses up the whole notice share for c.
  shares.started(c, 2);
  EXPECT_FALSE(shares.may_start(c));
  EXPECT_TRUE(shares.may_start({"key other"}));
  // released names a single name, not a whole client, and gives back one notice, leaving 1 of 2 in
  // use.
  shares.released("key k", 1);
  EXPECT_TRUE(shares.may_start(c));
}

TEST(Shares, ANameHoldingNothingIsForgotten) {
  // Default limits; the loop repeats to show counts return to nothing each round.
  Shares shares(ShareLimits{});
  const Clients c = {"address 10.0.0.1", "key k"};
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(shares.connect(c[0]));
    shares.seat(c, "room");
    shares.started(c, 1);
    // Both names hold something, so two are tracked.
    EXPECT_EQ(shares.tracked(), 2u);
    shares.unseat(c, "room");
    shares.disconnect(c[0]);
    // Each name is released separately; only when both are empty does tracked() fall to 0.
    shares.released(c[0], 1);
    shares.released(c[1], 1);
    EXPECT_EQ(shares.tracked(), 0u);
  }
}

// Builds a listing in the given order, so tests can feed unsorted names.
nlohmann::json listing_of(std::initializer_list<const char*> names) {
  nlohmann::json rooms = nlohmann::json::array();
  for (const char* n : names) rooms.push_back({{"name", n}, {"members", nlohmann::json::array()}});
  return {{"rooms", rooms}};
}

std::vector<std::string> names_of(const nlohmann::json& listing) {
  std::vector<std::string> out;
  for (const auto& r : listing["rooms"]) out.push_back(r["name"]);
  return out;
}

TEST(Page, WalksEveryRoomOnceInNameOrder) {
  struct Case {
    Page page;
    std::vector<std::string> rooms;
    const char* next;  // nullptr: no "next"
  };
  // Page{limit, after}: "next" is the last name on a full page, and an after that matches no room
  // starts at the next larger name.
  const Case cases[] = {
      {Page{}, {"a", "b", "c", "d", "e"}, nullptr},  // fits: the old shape
      {Page{2, ""}, {"a", "b"}, "b"},
      {Page{2, "b"}, {"c", "d"}, "d"},
      {Page{2, "d"}, {"e"}, nullptr},
      {Page{2, "bb"}, {"c", "d"}, "d"},  // a name that is not a room
      {Page{5, "e"}, {}, nullptr},
  };
  for (const Case& c : cases) {
    // Rebuilt for every case because cut_page changes the listing in place.
    nlohmann::json l = listing_of({"d", "a", "e", "c", "b"});
    cut_page(l, c.page);
    EXPECT_EQ(names_of(l), c.rooms) << c.page.limit << " after " << c.page.after;
    EXPECT_EQ(l.contains("next"), c.next != nullptr);
    if (c.next != nullptr) {
      EXPECT_EQ(l["next"], c.next);
    }
  }
}

}  // namespace
}  // namespace tavrin::relay
