/*
 * Checks that route() sorts request targets into Route kinds, using a table of targets, each with
 * the kind, blob, room and escalation id it should yield. Each row is routed once and compared
 * field by field. Blob names are taken as written and must be exactly 64 lowercase characters,
 * while room names in admin ground paths are percent-decoded.
 */
#include "relay/route.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::relay {
namespace {

TEST(Route, SendsEachTargetToItsHandler) {
  using K = Route::Kind;
  // Sixty-four lowercase characters is the accepted blob name length; the cases trim or extend it
  // by one to get kBadBlobName.
  const std::string name(64, 'a');
  // Another 64-character lowercase name, mixing digits and letters, that should route to kBlob.
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string target;
    K kind;
    // Rows that omit these expect route() to leave them empty; for kAdminPage the blob field
    // carries the page file name.
    std::string blob = {}, room = {};
    // The ground id accepts the full uint64_t range: 18446744073709551615 becomes UINT64_MAX, and
    // one more is kAdminBadId.
    uint64_t escalation = 0;
  } cases[] = {
      {"/ws", K::kWebSocket},
      {"/ws?room=x", K::kWebSocket},  // the query is ignored
      {"/ws/", K::kNotFound},
      {"/healthz", K::kHealth},
      {"/metrics", K::kMetrics},
      {"/", K::kNotFound},
      {"/nope", K::kNotFound},
      {"ws", K::kNotFound},  // not a path at all
      {"http://host/ws", K::kNotFound},
      {"/blobs/" + digest, K::kBlob, digest},
      {"/blobs/" + name + "?x=1", K::kBlob, name},
      {"/blobs/" + std::string(64, 'A'), K::kBadBlobName},  // lowercase only
      {"/blobs/" + name.substr(1), K::kBadBlobName},
      {"/blobs/" + name + "a", K::kBadBlobName},
      {"/blobs/%61" + name.substr(1), K::kBadBlobName},  // taken as it stands
      {"/blobs/" + name + "/", K::kBadBlobName},
      {"/blobs", K::kBadBlobName},
      {"/blobs/", K::kBadBlobName},
      {"/blobsx", K::kNotFound},
      {"/admin", K::kAdminBare},
      {"/admin/", K::kAdminPage, "index.html"},
      {"/admin/admin.js", K::kAdminPage, "admin.js"},
      {"/admin/admin.css", K::kAdminPage, "admin.css"},
      {"/admin/nothing.js", K::kAdmin},
      {"/admin/events", K::kAdminEvents},
      {"/admin/rooms", K::kAdminRooms},
      {"/admin/rooms/lobby/ground/42", K::kAdminGround, "", "lobby", 42},
      {"/admin/rooms/a%20b%2Fc/ground/18446744073709551615", K::kAdminGround, "", "a b/c",
       UINT64_MAX},
      {"/admin/rooms/lobby/ground/18446744073709551616", K::kAdminBadId},
      {"/admin/rooms/lobby/ground/-1", K::kAdminBadId},
      {"/admin/rooms/lobby/ground/", K::kAdminBadId},
      {"/admin/rooms/lobby/ground/1x", K::kAdminBadId},
      {"/admin/rooms//ground/1", K::kAdmin},  // no room
      {"/admin/rooms/lobby/ground/1/more", K::kAdmin},
      {"/admin/rooms/lobby", K::kAdmin},
      {"/administrator", K::kNotFound},
  };
  // Each expectation streams the target, so a failure names the row that broke.
  for (const Case& c : cases) {
    const Route r = route(c.target);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    EXPECT_EQ(r.blob, c.blob) << c.target;
    EXPECT_EQ(r.room, c.room) << c.target;
    // Only kAdminGround rows pin escalation; other rows leave it at 0 and it goes unchecked for
    // them.
    if (c.kind == K::kAdminGround) {
      EXPECT_EQ(r.escalation, c.escalation) << c.target;
    }
  }
}

}  // namespace
}  // namespace tavrin::relay
