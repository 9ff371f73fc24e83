// Request targets: whatever the client writes, a blob route names a file
// directly inside the store's directory, a page route one of the page's own
// files, and an admin route's room and id are what the target spells.
#include <cstdint>
#include <string>
#include <vector>

#include "relay/assets.h"
#include "relay/blobs.h"
#include "relay/route.h"
#include "tests/fuzz/support.h"

using tavrin::fuzz::check;
using namespace tavrin::relay;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path's segments, without the query, each percent-decoded.
std::vector<std::string> decoded_segments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string seg;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(std::move(seg));
      seg.clear();
    } else if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
               hex_value(path[i + 2]) >= 0) {
      seg.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      seg.push_back(path[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target = tavrin::fuzz::as_text(data, size);
  const Route r = route(target);
  switch (r.kind) {
    case Route::Kind::kBlob: {
      check(valid_blob_name(r.blob), "a blob route with an invalid name");
      check(r.blob.size() == 64, "a blob name that is not 64 characters");
      for (char c : r.blob) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "not hex");
      check(target.find(r.blob) != std::string_view::npos, "a blob name the target does not hold");
      const std::filesystem::path dir("/store");
      const auto path = (dir / r.blob).lexically_normal();
      check(path.parent_path() == dir, "a blob path outside the store");
      break;
    }
    case Route::Kind::kAdminGround: {
      check(!r.room.empty(), "a ground route without a room");
      // An independent reading: /admin/rooms/<room>/ground/<id>, each
      // segment percent-decoded, the id in decimal (leading zeros allowed).
      const auto seg = decoded_segments(target);
      check(seg.size() == 5, "a ground route that is not five segments");
      check(seg[2] == r.room, "a room the target does not spell");
      const size_t digits = seg[4].find_first_not_of('0');
      const std::string id = digits == std::string::npos ? "0" : seg[4].substr(digits);
      check(id == std::to_string(r.escalation), "an escalation id the target does not spell");
      break;
    }
    case Route::Kind::kAdminPage:
      // The field holds the page's file here, which must be one it has.
      check(find_asset(r.blob) != nullptr, "a page route to a file the page does not have");
      break;
    default:
      check(r.blob.empty(), "a blob name on another route");
      break;
  }
  return 0;
}
