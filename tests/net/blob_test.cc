#include "net/blob.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "net/interrupt.h"
#include "net/runtime.h"
#include "tests/net/stub_server.h"
#include "tests/net/support.h"

namespace tavrin::net {
namespace {

using testing::BlobStore;
using testing::closed_port;
using testing::http_response;
using testing::in_child;
using testing::Recorded;
using testing::ScopedEnv;
using testing::StubServer;

constexpr char kKey[] = "store-key";

std::string hex_of(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string ref_text(bool sealed, const std::string& sha, size_t size) {
  return std::string(R"({"sealed":)") + (sealed ? "true" : "false") + R"(,"sha256":")" + sha +
         R"(","size":)" + std::to_string(size) + R"(,"type":"blob_ref"})";
}

class Offload : public ::testing::Test {
 protected:
  BlobStore store_{kKey};
  const std::string url_ = store_.server.url() + "/blobs///";
  const SealKey key_ = blob_key("room-secret");
};

TEST_F(Offload, WithoutR2UrlNamesTheLimit) {
  auto r = offload_value(std::string(15241, 'v'), std::nullopt, kKey, key_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OffloadError::kValue);
  EXPECT_EQ(r.error().message,
            "value 15241 bytes exceeds MAX_PAYLOAD_BYTES (15240); set r2_url to offload");
}

TEST_F(Offload, PlainValueIsStoredUnderItsDigest) {
  const std::string value(15241, 'v');
  auto ref = offload_value(value, url_, kKey, std::nullopt);
  ASSERT_TRUE(ref) << ref.error().message;
  const std::string sha = hex_of(value);
  EXPECT_EQ(*ref, ref_text(false, sha, 15241));
  auto reqs = store_.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // The trailing slashes of the base URL collapse into one.
  EXPECT_EQ(reqs[0].target, "/blobs/" + sha);
  EXPECT_EQ(reqs[0].headers["x-tavrin-key"], kKey);
  EXPECT_EQ(reqs[0].body, value);

  EXPECT_EQ(restore_value(*ref, url_, std::nullopt), value);
  EXPECT_EQ(restore_value(*ref, store_.server.url() + "/blobs", key_), value);
}

TEST_F(Offload, SealedValueIsFortyBytesLongerAndOpensOnlyWithTheKey) {
  const std::string value(15241, 's');
  auto ref = offload_value(value, url_, kKey, key_);
  ASSERT_TRUE(ref) << ref.error().message;
  auto reqs = store_.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& body = reqs[0].body;
  EXPECT_EQ(body.size(), 15281u);
  EXPECT_EQ(*ref, ref_text(true, hex_of(body), 15241));
  EXPECT_EQ(reqs[0].target, "/blobs/" + hex_of(body));
  EXPECT_EQ(unseal_blob(key_, body), value);

  EXPECT_EQ(restore_value(*ref, url_, key_), value);
  EXPECT_EQ(restore_value(*ref, url_, blob_key("other-secret")), *ref);
  EXPECT_EQ(restore_value(*ref, url_, std::nullopt), *ref);
}

TEST_F(Offload, RefusedUploadReportsStatusAndPhrase) {
  auto forbidden = offload_value(std::string(20000, 'v'), url_, "wrong-key", std::nullopt);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind, OffloadError::kValue);
  EXPECT_EQ(forbidden.error().message, "R2 offload failed: HTTP 403 Forbidden");

  StubServer odd([](const Recorded&) { return http_response(599, "Odd"); });
  auto unknown = offload_value(std::string(20000, 'v'), odd.url(), kKey, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "R2 offload failed: HTTP 599 <unknown status code>");
}

TEST_F(Offload, FailedRequestIsAnOffloadError) {
  const std::string value(20000, 'v');
  struct Case {
    std::string url;
    std::string api_key;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port()), kKey},
      {"file:///tmp/blobs", kKey},
      {"", kKey},
      {url_, "line\nbreak"},
  };
  for (const Case& c : cases) {
    auto r = offload_value(value, c.url, c.api_key, std::nullopt);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, OffloadError::kValue);
    EXPECT_TRUE(r.error().message.starts_with("R2 offload error: ")) << r.error().message;
    EXPECT_GT(r.error().message.size(), sizeof("R2 offload error: ") - 1);
  }
  EXPECT_EQ(store_.server.connections(), 0);
}

TEST_F(Offload, StalledUploadTimesOut) {
  ScopedEnv limit("TAVRIN_HTTP_TIMEOUT_MS", "300");
  StubServer stuck([](const Recorded&) { return std::nullopt; });
  auto r = offload_value(std::string(20000, 'v'), stuck.url(), kKey, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("R2 offload error: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

class Restore : public Offload {
 protected:
  // Puts `body` in the store under `name` and returns a reference to it.
  std::string serve(const std::string& body, bool sealed, std::string name = {}) {
    if (name.empty()) name = hex_of(body);
    store_.replace("/blobs/" + name, body);
    return ref_text(sealed, name, body.size());
  }
};

TEST_F(Restore, LeavesNonReferencesAloneWithoutRequests) {
  const std::string sha = hex_of("x");
  const std::string texts[] = {
      "plain value",
      "",
      "[1,2,3]",
      R"({"type":"blob_ref"})",
      R"({"sealed":false,"sha256":")" + sha + R"(","size":1,"type":"blob"})",
      R"({"sealed":false,"sha256":12345,"size":1,"type":"blob_ref"})",
      R"({"sealed":false,"sha256":")" + sha.substr(1) + R"(","size":1,"type":"blob_ref"})",
      R"({"sealed":false,"sha256":")" + sha + R"(0","size":1,"type":"blob_ref"})",
      R"({"sealed":false,"sha256":"../x","size":1,"type":"blob_ref"})",
      R"({"sealed":false,"sha256":")" + std::string(63, 'a') + R"(/","size":1,"type":"blob_ref"})",
      R"({"sealed":false,"sha256":")" + std::string(63, 'a') + R"(g","size":1,"type":"blob_ref"})",
      R"({"sealed":false,"sha256":")" + sha + R"(","size":1,"type":"blob_ref")",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(restore_value(text, url_, key_), text);
  }
  EXPECT_EQ(store_.server.connections(), 0);
}

TEST_F(Restore, WithoutR2UrlLeavesReferenceAlone) {
  const std::string ref = serve("hello blob", false);
  EXPECT_EQ(restore_value(ref, std::nullopt, key_), ref);
  EXPECT_EQ(store_.server.connections(), 0);
}

TEST_F(Restore, ReadsReferencesInAnyJsonSpelling) {
  const std::string body = "hello blob";
  const std::string sha = hex_of(body);
  serve(body, false);
  const std::string texts[] = {
      // Members in another order, blanks, and an escaped "blob_ref".
      " {\"type\" : \"blob\\u005fref\", \"sha256\": \"" + sha + "\"}\n",
      // A missing or non-boolean "sealed" counts as false.
      R"({"sealed":"yes","sha256":")" + sha + R"(","type":"blob_ref"})",
  };
  for (const std::string& text : texts) {
    EXPECT_TRUE(may_be_blob_ref(text)) << text;
    EXPECT_EQ(restore_value(text, url_, key_), body) << text;
  }
}

TEST_F(Restore, FailedFetchesLeaveTheReference) {
  const std::string good = "the real value";
  const auto sealed = seal_blob(key_, good);
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  flipped[30] ^= 0x20;
  struct Case {
    const char* what;
    std::string ref;
    std::optional<std::string> url;
    std::optional<SealKey> key;
    const char* reason;  // a part of the problem the caller is told
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  const Case cases[] = {
      {"missing (404)", ref_text(false, hex_of("never stored"), 12), url_, key_,
       "HTTP 404 Not Found"},
      {"body is not the named blob", serve("tampered", false, hex_of(good)), url_, key_,
       "hash mismatch"},
      {"sealed blob shorter than 40 bytes", serve(std::string(39, 'x'), true), url_, key_,
       "seal secret does not open"},
      {"sealed blob with a flipped byte", serve(flipped, true), url_, key_,
       "seal secret does not open"},
      {"not UTF-8", serve("\xff\xfe invalid", false), url_, key_, "not valid UTF-8"},
      {"plaintext claimed to be sealed", serve("a plain value passed off as a sealed one", true),
       url_, key_, "seal secret does not open"},
      // No store is asked in these two: a reference alone will do.
      {"no r2_url", ref_text(false, hex_of(good), good.size()), std::nullopt, key_, "no r2_url"},
      {"sealed, no secret", serve(*sealed, true), url_, std::nullopt, "no seal secret"},
      {"store not running", ref_text(false, hex_of(good), good.size()), refused, key_,
       "is the store running"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore_value(c.ref, c.url, c.key), c.ref) << c.what;
    const Restored r = restore_value_checked(c.ref, c.url, c.key);
    EXPECT_EQ(r.value, c.ref) << c.what;
    EXPECT_FALSE(r.interrupted) << c.what;
    ASSERT_TRUE(r.problem) << c.what;
    EXPECT_NE(r.problem->find(c.reason), std::string::npos) << c.what << ": " << *r.problem;
  }
  // What restores, and what is no reference, raises no problem.
  EXPECT_FALSE(restore_value_checked(serve(*sealed, true), url_, key_).problem);
  EXPECT_FALSE(restore_value_checked("plain", url_, key_).problem);
}

TEST_F(Restore, StatusProblemCarriesTheStoresTextWithoutCredentials) {
  StubServer gone([](const Recorded&) {
    return http_response(404, "Not Found",
                         "no blob here\n\x1b[31mred\x1b[0m" + std::string(500, 'z'));
  });
  const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(gone.port()) + "/b";
  const Restored r = restore_value_checked(ref_text(false, hex_of("x"), 1), url, key_);
  ASSERT_TRUE(r.problem);
  EXPECT_EQ(r.problem->find("hunter2"), std::string::npos) << *r.problem;
  EXPECT_EQ(r.problem->find('\x1b'), std::string::npos) << *r.problem;
  EXPECT_NE(r.problem->find("\"no blob here ?[31mred"), std::string::npos) << *r.problem;
  EXPECT_LT(r.problem->size(), 600u) << "the reply is truncated";
}

TEST_F(Offload, FailuresCarryNotesWithUrlReplyAndHint) {
  StubServer big(
      [](const Recorded&) { return http_response(413, "Too Big", "blob larger than 9 bytes"); });
  struct Case {
    std::string url, api_key;
    std::vector<std::string> want;  // each found in some note
  };
  const auto at = [](uint16_t port) {
    return "http://someone:s3cret@127.0.0.1:" + std::to_string(port) + "/blobs";
  };
  const Case cases[] = {
      {at(store_.server.port()), "wrong-key", {"PUT http://127.0.0.1:", "--api-keys-file"}},
      {at(big.port()), kKey, {"blob larger than 9 bytes", "size limit"}},
      {at(closed_port()), kKey, {"is the store running at that URL?"}},
  };
  for (const Case& c : cases) {
    auto r = offload_value(std::string(20000, 'v'), c.url, c.api_key, std::nullopt);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, OffloadError::kValue);
    std::string all;
    for (const auto& n : r.error().notes) all += n + "\n";
    for (const auto& w : c.want) EXPECT_NE(all.find(w), std::string::npos) << w << " in " << all;
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  }
}

TEST_F(Offload, InterruptedUploadStopsAndSaysSo) {
  StubServer stuck([](const Recorded&) { return std::nullopt; });
  WaitInterrupt stop([] { return true; });
  auto r = offload_value(std::string(20000, 'v'), stuck.url(), kKey, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OffloadError::kInterrupted);
  const Restored back = restore_value_checked(ref_text(false, hex_of("x"), 1), stuck.url(), key_);
  EXPECT_TRUE(back.interrupted);
}

TEST_F(Restore, StalledFetchLeavesTheReference) {
  ScopedEnv limit("TAVRIN_HTTP_TIMEOUT_MS", "300");
  StubServer stuck([](const Recorded&) { return std::nullopt; });
  const std::string ref = ref_text(false, hex_of("x"), 1);
  EXPECT_EQ(restore_value(ref, stuck.url(), key_), ref);
  EXPECT_EQ(stuck.requests().size(), 1u);
}

TEST(MayBeBlobRef, OnlyObjectsLongEnoughToHoldADigest) {
  const std::string ref = ref_text(true, std::string(64, 'a'), 20000);
  EXPECT_TRUE(may_be_blob_ref(ref));
  EXPECT_TRUE(may_be_blob_ref("\r\n\t " + ref + " \n"));
  EXPECT_FALSE(may_be_blob_ref(""));
  EXPECT_FALSE(may_be_blob_ref("{}"));
  EXPECT_FALSE(may_be_blob_ref(R"({"type":"blob_ref","sha256":"abc"})"));
  EXPECT_FALSE(may_be_blob_ref(std::string(200, 'x')));
  EXPECT_FALSE(may_be_blob_ref("[" + ref + "]"));
}

TEST(BlobRuntime, InlineValuesNeverStartTheRuntime) {
  EXPECT_EQ(in_child([] () -> std::string {
              restore_value("plain", "http://127.0.0.1:1", blob_key("s"));
              restore_value(R"({"type":"blob_ref","sha256":7,"pad":")" + std::string(80, 'p') +
                                "\"}",
                            "http://127.0.0.1:1", std::nullopt);
              auto no_url = offload_value(std::string(15241, 'v'), std::nullopt, "", std::nullopt);
              if (no_url) return "offload without r2_url succeeded";
              return runtime_started() ? "runtime started" : "";
            }),
            "");
}

}  // namespace
}  // namespace tavrin::net
