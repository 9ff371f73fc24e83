/*
 * Maps a request target to a Route by parsing it as origin-form and matching its encoded path
 * against fixed paths, filling in the blob name, admin file, rooms page or ground ids that the
 * chosen handler needs. A target that does not parse, or any unknown path, keeps kNotFound, while
 * an unknown path under /admin stays kAdmin.
 */
#include "relay/route.h"

#include <boost/url/parse.hpp>
// Boost.URL's sources are compiled once, in core/url.cc, which the relay links.
#include <vector>

#include "core/text.h"

#include "relay/assets.h"
#include "relay/blobs.h"

namespace tavrin::relay {
namespace {

constexpr std::string_view kBlobPrefix = "/blobs";

}  // namespace

Route route(std::string_view target) {
  Route r;
  const auto url = boost::urls::parse_origin_form(target);
  // A target that does not parse as origin-form returns kNotFound.
  if (!url) return r;
  const std::string_view path = url->encoded_path();

  if (path == "/ws") {
    r.kind = Route::Kind::kWebSocket;
  } else if (path == "/healthz") {
    r.kind = Route::Kind::kHealth;
  } else if (path == "/metrics") {
    r.kind = Route::Kind::kMetrics;
  } else if (path == kBlobPrefix || path.starts_with("/blobs/")) {
    // For "/blobs" the offset is clamped to 6, giving an empty name. For "/blobs/abc" the name
    // starts at 7 and is "abc". valid_blob_name then chooses between kBlob and kBadBlobName.
    const std::string_view name = path.substr(std::min(path.size(), kBlobPrefix.size() + 1));
    if (valid_blob_name(name)) {
      r.kind = Route::Kind::kBlob;
      r.blob = std::string(name);
    } else {
      r.kind = Route::Kind::kBadBlobName;
    }
  } else if (path == "/admin" || path.starts_with("/admin/")) {
    r.kind = Route::Kind::kAdmin;
    std::vector<std::string> seg;
    for (const auto& s : url->segments()) {
      // At most six segments are kept. A longer path then matches none of the two- or five-segment
      // cases below and stays kAdmin.
      if (seg.size() > 5) break;
      seg.push_back(s);
    }
    if (path == "/admin") {
      // The page's files are named relative to it, so it only works at /admin/.
      r.kind = Route::Kind::kAdminBare;
    } else if (path == "/admin/") {
      r.kind = Route::Kind::kAdminPage;
      r.blob = "index.html";
    } else if (seg.size() == 2 && find_asset(seg[1]) != nullptr) {
      r.kind = Route::Kind::kAdminPage;
      r.blob = seg[1];
    } else if (seg.size() == 2 && seg[1] == "events") {
      r.kind = Route::Kind::kAdminEvents;
    } else if (seg.size() == 2 && seg[1] == "rooms") {
      r.kind = Route::Kind::kAdminRooms;
      for (const auto& param : url->params()) {
        if (param.key == "after") {
          r.page.after = param.value;
        } else if (param.key == "limit") {
          const auto limit = parse_decimal(param.value);
          if (!limit || *limit == 0 || *limit > kMaxPage) {
            // Once a limit is refused, a later valid limit parameter does not undo the refusal.
            // The stored limit is 0 when the value is not a number.
            r.kind = Route::Kind::kAdminBadPage;
          }
          r.page.limit = static_cast<size_t>(limit.value_or(0));
        }
      }
    } else if (seg.size() == 5 && seg[1] == "rooms" && !seg[2].empty() && seg[3] == "ground") {
      // For "/admin/rooms/r1/ground/42" the segments are admin, rooms, r1, ground, 42. That gives
      // escalation 42 and room "r1".
      if (const auto n = parse_decimal(seg[4])) {
        r.escalation = *n;
        r.kind = Route::Kind::kAdminGround;
        r.room = seg[2];
      } else {
        r.kind = Route::Kind::kAdminBadId;
      }
    }
  }
  return r;
}

}  // namespace tavrin::relay
