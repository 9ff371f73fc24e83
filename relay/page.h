// One page of the admin listing, so that no listing an operator or the page
// asks for grows with what clients made the relay hold.
//
// GET /admin/rooms takes "limit" (1 to kMaxPage rooms, kDefaultPage when
// absent) and "after" (a room name): the rooms after that name, in name
// order. When rooms remain, the answer's "next" holds the name to pass as
// "after" for the following page; a listing that fits one page has no
// "next" and is the same object as before paging existed.
#ifndef TAVRIN_RELAY_PAGE_H_
#define TAVRIN_RELAY_PAGE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::relay {

inline constexpr size_t kDefaultPage = 1000;
inline constexpr size_t kMaxPage = 1000;

struct Page {
  size_t limit = kDefaultPage;
  std::string after;  // empty: from the first room
};

// Cuts {"rooms": [...]} down to the page, adding "next" when rooms remain.
void cut_page(nlohmann::json& listing, const Page& page);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_PAGE_H_
