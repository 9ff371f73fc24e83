/*
 * Cuts an admin room listing down to one page. It keeps the rooms whose name sorts after
 * page.after, sorts them by name, keeps the first page.limit of them and stores the last kept name
 * as "next".
 */
#include "relay/page.h"

#include <algorithm>

namespace tavrin::relay {

void cut_page(nlohmann::json& listing, const Page& page) {
  auto& rooms = listing["rooms"];
  if (!rooms.is_array()) return;
  const auto name = [](const nlohmann::json& room) -> std::string_view {
    const auto it = room.find("name");
    return it != room.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
  };
  nlohmann::json kept = nlohmann::json::array();
  for (auto& room : rooms) {
    // A room without a string name reads as the empty name, so it is dropped whenever after is
    // set; names compare byte by byte.
    if (page.after.empty() || name(room) > page.after) kept.push_back(std::move(room));
  }
  const auto by_name = [&name](const nlohmann::json& a, const nlohmann::json& b) {
    return name(a) < name(b);
  };
  std::sort(kept.begin(), kept.end(), by_name);
  // Example: limit 2 and names a, b, c give [a, b] and "next": "b". A listing that fits gets no
  // "next".
  if (kept.size() > page.limit) {
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(page.limit), kept.end());
    listing["next"] = std::string(name(kept.back()));
  }
  rooms = std::move(kept);
}

}  // namespace tavrin::relay
