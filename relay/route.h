// Which handler an HTTP request target goes to.
#ifndef TAVRIN_RELAY_ROUTE_H_
#define TAVRIN_RELAY_ROUTE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/page.h"

namespace tavrin::relay {

struct Route {
  enum class Kind {
    kNotFound,
    kWebSocket,    // /ws
    kHealth,       // /healthz
    kMetrics,      // /metrics
    kBlob,         // /blobs/<64 lowercase hex>
    kBadBlobName,  // anything else under /blobs
    kAdminRooms,   // /admin/rooms[?limit=N&after=ROOM]
    kAdminBadPage, // /admin/rooms with a limit that is not 1 to kMaxPage
    kAdminGround,  // /admin/rooms/<room>/ground/<decimal id>
    kAdminBadId,   // /admin/rooms/<room>/ground/<anything else>
    kAdminEvents,  // /admin/events
    kAdminPage,    // /admin/ and the files of the operator's page
    kAdminBare,    // /admin without the slash: redirected to /admin/
    kAdmin,        // any other /admin target
  };
  Kind kind = Kind::kNotFound;
  std::string blob;       // kBlob: the name; kAdminPage: the file
  std::string room;       // kAdminGround: the room, percent-decoded
  uint64_t escalation = 0;  // kAdminGround
  Page page;                // kAdminRooms
};

// The query is read for /admin/rooms only, and ignored elsewhere. Blob
// names are taken as they stand, without percent-decoding: a valid name
// never needs escaping.
Route route(std::string_view target);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_ROUTE_H_
