#include "net/blob.h"

#include <cctype>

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

// Many references to one blob, each spelt differently so that none is the
// same element twice: what a writer of 150-byte texts can ask of a reader.
std::vector<std::string> spellings(const std::string& sha, size_t size, bool sealed, size_t n) {
  std::vector<std::string> out;
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < n; ++i) {
    const std::string digest = i % 2 ? upper : sha;
    const std::string sz = i % 3 == 2 ? std::string() : R"(,"size":)" + std::to_string(size);
    out.push_back(std::string(i, ' ') + R"({"sealed":)" + (sealed ? "true" : "false") +
                  R"(,"sha256":")" + digest + "\"" + sz + R"(,"type":"blob_ref"})");
  }
  return out;
}

// References that all say the value's size.
std::vector<std::string> sized(const std::string& sha, size_t size, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::string(i, ' ') + ref_text(false, sha, size));
  return out;
}

TEST_F(Restore, EachBlobIsFetchedOnceHoweverManyReferencesNameIt) {
  const std::string value = "a value worth offloading";
  const auto sealed = seal_blob(key_, value);
  ASSERT_TRUE(sealed);
  for (bool seal : {false, true}) {
    const std::string& blob = seal ? *sealed : value;
    serve(blob, seal);
    std::vector<std::string> values = spellings(hex_of(blob), value.size(), seal, 40);
    values.push_back("inline");
    const size_t before = store_.server.requests().size();
    BlobReader reader(url_, key_);
    std::vector<std::pair<size_t, std::string>> problems;
    EXPECT_EQ(reader.restore(values, problems).end, BlobReader::End::kDone);
    EXPECT_TRUE(problems.empty()) << problems.front().second;
    std::vector<std::string> want(40, value);
    want.push_back("inline");
    EXPECT_EQ(values, want) << seal;
    EXPECT_EQ(reader.fetches(), 1u) << seal;
    EXPECT_EQ(store_.server.requests().size() - before, 1u) << seal;
    // A later call on the same reader (the next key of items) asks again for nothing.
    std::vector<std::string> more = spellings(hex_of(blob), value.size(), seal, 3);
    EXPECT_EQ(reader.restore(more, problems).end, BlobReader::End::kDone);
    EXPECT_EQ(more, std::vector<std::string>(3, value));
    EXPECT_EQ(store_.server.requests().size() - before, 1u) << seal;
  }
}

TEST_F(Restore, WhatOneReadBringsBackIsBounded) {
  const std::string value(1000, 'v');
  const std::string sha = hex_of(value);
  serve(value, false);
  struct Case {
    const char* what;
    std::vector<std::string> refs;
    uint64_t budget;
    BlobReader::End want;
    size_t requests;  // claimed sizes over the budget cost none
  };
  const std::string unsized = R"({"sealed":false,"sha256":")" + sha + R"(","type":"blob_ref"})";
  const Case cases[] = {
      {"ten claimed within", sized(sha, value.size(), 10), 10'000,
       BlobReader::End::kDone, 1},
      {"eleven claimed over", sized(sha, value.size(), 11), 10'000,
       BlobReader::End::kOverBudget, 0},
      {"a size claimed near 2^64",
       {ref_text(false, sha, 1000), ref_text(false, sha, ~uint64_t{0} - 2)},
       10'000, BlobReader::End::kDone, 1},
      {"unsized, found over once fetched", {unsized, " " + unsized, "  " + unsized}, 2'500,
       BlobReader::End::kOverBudget, 1},
  };
  for (const Case& c : cases) {
    const size_t before = store_.server.requests().size();
    std::vector<std::string> values = c.refs;
    std::vector<std::pair<size_t, std::string>> problems;
    BlobReader reader(url_, key_, c.budget);
    const BlobReader::Outcome o = reader.restore(values, problems);
    EXPECT_EQ(o.end, c.want) << c.what;
    EXPECT_EQ(store_.server.requests().size() - before, c.requests) << c.what;
    if (c.want == BlobReader::End::kOverBudget) {
      EXPECT_NE(o.message.find("TAVRIN_MAX_GET_BYTES"), std::string::npos) << o.message;
    }
  }
}

// Blobs that are fetched but do not open are returned as nothing, yet they
// were held: each counts once, so that many of them cannot fill memory.
TEST_F(Restore, BlobsThatDoNotOpenCountOnce) {
  std::vector<std::string> values;
  for (char c : {'\xfe', '\xfd', '\xfc'}) {
    const std::string body(1000, c);
    serve(body, false);
    // No size: nothing is known of the cost before the fetch.
    const std::string ref = R"({"sha256":")" + hex_of(body) + R"(","type":"blob_ref"})";
    values.push_back(ref);
    values.push_back(" " + ref);  // the same blob again costs nothing more
  }
  std::vector<std::pair<size_t, std::string>> problems;
  BlobReader roomy(url_, key_, 3000);
  EXPECT_EQ(roomy.restore(values, problems).end, BlobReader::End::kDone);
  EXPECT_EQ(problems.size(), 6u);
  EXPECT_EQ(roomy.fetches(), 3u);
  problems.clear();
  BlobReader tight(url_, key_, 2999);
  EXPECT_EQ(tight.restore(values, problems).end, BlobReader::End::kOverBudget);
}

// Fetched once with the longest limit its references allow, a blob is still
// refused to a reference whose own size it exceeds.
TEST_F(Restore, AReferenceThatUndersizesItsBlobDoesNotSpoilAnother) {
  const std::string value(200'000, 'w');
  const std::string sha = hex_of(value);
  serve(value, false);
  std::vector<std::string> values = {ref_text(false, sha, 10), ref_text(false, sha, value.size())};
  const std::vector<std::string> texts = values;
  std::vector<std::pair<size_t, std::string>> problems;
  BlobReader reader(url_, key_);
  EXPECT_EQ(reader.restore(values, problems).end, BlobReader::End::kDone);
  EXPECT_EQ(values, (std::vector<std::string>{texts[0], value}));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].first, 0u);
  EXPECT_EQ(reader.fetches(), 1u);
}

TEST(MaxGetBytes, FourLargestBlobsUnlessSet) {
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> get, blob;
    uint64_t want;
  };
  const Case cases[] = {
      {none, none, uint64_t{256} << 20},
      {none, "1000", 4000},
      {"12345", none, 12345},
      {"0", none, uint64_t{256} << 20},
      {"lots", "10", 40},
      {none, "18446744073709551615", ~uint64_t{0}},
  };
  for (const Case& c : cases) {
    ScopedEnv get("TAVRIN_MAX_GET_BYTES", c.get);
    ScopedEnv blob("TAVRIN_MAX_BLOB_BYTES", c.blob);
    EXPECT_EQ(max_get_bytes(), c.want) << c.get.value_or("-") << " " << c.blob.value_or("-");
  }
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
