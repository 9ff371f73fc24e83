/*
 * Filters the room listing in place. Rooms with members stay and are marked not orphaned. An empty
 * room is timed from the first call that finds it empty, and is dropped once that time reaches
 * grace_, unless an escalation in it is still ungrounded, in which case it stays and is marked
 * orphaned.
 */
#include "relay/vacancy.h"

namespace tavrin::relay {
namespace {

bool has_open_escalations(const nlohmann::json& room) {
  const auto it = room.find("escalations");
  if (it == room.end() || !it->is_array()) return false;
  for (const auto& e : *it) {
    // A missing or non-true "grounded" counts as open.
    if (e.value("grounded", false) != true) return true;
  }
  return false;
}

}  // namespace

void Vacancies::apply(nlohmann::json& listing, Clock::time_point now) {
  auto rooms = listing.find("rooms");
  if (rooms == listing.end() || !rooms->is_array()) return;
  std::map<std::string, Clock::time_point> still_empty;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& room : *rooms) {
    const std::string name = room.value("name", "");
    const auto members = room.find("members");
    const bool empty = members == room.end() || !members->is_array() || members->empty();
    if (!empty) {
      room["orphaned"] = false;
      kept.push_back(std::move(room));
      continue;
    }
    const auto seen = empty_since_.find(name);
    const Clock::time_point since = seen == empty_since_.end() ? now : seen->second;
    still_empty.emplace(name, since);
    const bool open = has_open_escalations(room);
    // A room first seen empty has since equal to now, so with a zero grace it is dropped at once.
    if (!open && now - since >= grace_) continue;
    room["orphaned"] = open;
    kept.push_back(std::move(room));
  }
  // Rooms gone from the listing or with members again start afresh.
  empty_since_ = std::move(still_empty);
  *rooms = std::move(kept);
}

}  // namespace tavrin::relay
