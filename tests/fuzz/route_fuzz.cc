// Request targets: whatever the client writes, a blob route names a file
// directly inside the store's directory, and an admin route's room and id are
// what the target spells.
#include <cstdint>
#include <string>

#include "relay/blobs.h"
#include "relay/route.h"
#include "tests/fuzz/support.h"

using tavrin::fuzz::check;
using namespace tavrin::relay;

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
    case Route::Kind::kAdminGround:
      check(!r.room.empty(), "a ground route without a room");
      check(target.find(std::to_string(r.escalation)) != std::string_view::npos,
            "an escalation id the target does not spell");
      break;
    default:
      check(r.blob.empty(), "a blob name on another route");
      break;
  }
  return 0;
}
