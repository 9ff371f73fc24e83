/*
 * Keeps per client name the connections, seats, seats per room and notice records that name holds,
 * and checks them against ShareLimits. Callers pair connect with disconnect, seat with unseat and
 * started with released. An entry is created on first use and erased by forget_if_empty once every
 * count is zero. The checks admit and may_start are const and create no entries.
 */
#include "relay/share.h"

#include <algorithm>

#include "core/hash.h"

namespace tavrin::relay {

std::string address_client(std::string_view address) {
  std::string_view host = address;
  if (!address.empty() && address.front() == '[') {
    // For "[::1]:443" the host is "::1".
    host = address.substr(1, address.find(']') - 1);
  } else if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
  }
  return "address " + std::string(host);
}

std::string key_client(std::string_view api_key) {
  // Only the first 16 hex digits of the key's hash go into the name.
  return "key " + to_hex(sha256(api_key)).substr(0, 16);
}

bool Shares::connect(const std::string& address_client) {
  Held& h = held_[address_client];
  if (h.connections >= limits_.connections) return false;
  ++h.connections;
  return true;
}

void Shares::disconnect(const std::string& address_client) {
  const auto it = held_.find(address_client);
  if (it == held_.end()) return;
  // Never drops below zero.
  if (it->second.connections > 0) --it->second.connections;
  forget_if_empty(it);
}

std::optional<Refusal> Shares::admit(const Clients& clients, std::string_view room) const {
  for (const std::string& c : clients) {
    const auto it = held_.find(c);
    if (it == held_.end()) continue;
    const Held& h = it->second;
    // Any single name at its share refuses the seat, and the member share is checked first. A room
    // where the name already holds a seat needs no new room slot.
    if (h.seats >= limits_.members) return Refusal::kMemberShare;
    if (!h.rooms.contains(room) && h.rooms.size() >= limits_.rooms) return Refusal::kRoomShare;
  }
  return std::nullopt;
}

void Shares::seat(const Clients& clients, const std::string& room) {
  for (const std::string& c : clients) {
    Held& h = held_[c];
    ++h.seats;
    ++h.rooms[room];
  }
}

void Shares::unseat(const Clients& clients, std::string_view room) {
  for (const std::string& c : clients) {
    const auto it = held_.find(c);
    if (it == held_.end()) continue;
    Held& h = it->second;
    if (h.seats > 0) --h.seats;
    // The room leaves the set only when its last seat goes.
    if (const auto r = h.rooms.find(room); r != h.rooms.end() && --r->second == 0) h.rooms.erase(r);
    forget_if_empty(it);
  }
}

bool Shares::may_start(const Clients& clients) const {
  for (const std::string& c : clients) {
    const auto it = held_.find(c);
    // Only the count before starting is checked. With 16383 held, may_start is true, and
    // started(…, 5) brings the count to 16388.
    if (it != held_.end() && it->second.notices >= limits_.notices) return false;
  }
  return true;
}

void Shares::started(const Clients& clients, size_t records) {
  for (const std::string& c : clients) held_[c].notices += records;
}

void Shares::released(const std::string& client, size_t records) {
  const auto it = held_.find(client);
  if (it == held_.end()) return;
  // Clamped, so releasing more than is held leaves zero.
  it->second.notices -= std::min(records, it->second.notices);
  forget_if_empty(it);
}

void Shares::forget_if_empty(std::map<std::string, Held, std::less<>>::iterator it) {
  const Held& h = it->second;
  if (h.connections == 0 && h.seats == 0 && h.rooms.empty() && h.notices == 0) held_.erase(it);
}

}  // namespace tavrin::relay
