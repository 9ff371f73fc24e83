/*
 * Exercises http_send against a local StubServer that records each request and answers through a
 * callback, which may return a full response, interim lines or nothing at all. send runs the
 * request to completion with block_on and marks runtime failures with a "runtime: " prefix, so an
 * error can come from either layer. The tests cover what goes on the wire, the reported status
 * phrase, the body cap, the total and connect time limits read from the environment through
 * ScopedEnv, skipping of 1xx responses, refused connections, requests rejected before any
 * connection, and how the limits are parsed.
 */
#include "net/http.h"

#include <chrono>

#include <gtest/gtest.h>

#include "net/runtime.h"
#include "tests/net/stub_server.h"
#include "tests/net/support.h"

namespace tavrin::net {
namespace {

using testing::closed_port;
using testing::http_response;
using testing::Recorded;
using testing::ScopedEnv;
using testing::StubServer;

// The default argument is evaluated at each call, so a ScopedEnv set earlier in a test applies to
// the limits used.
std::expected<HttpResponse, std::string> send(HttpRequest req,
                                              HttpLimits limits = HttpLimits::from_env()) {
  auto r = block_on(http_send(std::move(req), limits));
  if (!r) return std::unexpected("runtime: " + r.error());
  return std::move(*r);
}

// A GET with no headers and an empty body.
HttpRequest get(std::string url) { return {HttpMethod::kGet, std::move(url), {}, {}}; }

TEST(Http, PutSendsMethodTargetHeaderAndBody) {
  StubServer server([](const Recorded&) { return http_response(201, "Created"); });
  // A 100,000-byte body, so the request cannot go out in one small write.
  const std::string body(100'000, 'b');
  auto r = send({HttpMethod::kPut, server.url() + "/store/x?y=1", {{"X-Tavrin-Key", ""}}, body});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201u);
  EXPECT_TRUE(r->ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/store/x?y=1");
  // The recorded headers are looked up by lowercase name; the Host value carries the port.
  EXPECT_EQ(reqs[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  // An empty key is still sent.
  ASSERT_TRUE(reqs[0].headers.contains("x-tavrin-key"));
  EXPECT_EQ(reqs[0].headers["x-tavrin-key"], "");
  EXPECT_EQ(reqs[0].body, body);
}

TEST(Http, ReportsStatusWithItsStandardPhrase) {
  struct Case {
    int status;
    const char* phrase;
    bool ok;
  };
  const Case cases[] = {
      {200, "OK", true},
      {299, "<unknown status code>", true},
      {403, "Forbidden", false},
      {404, "Not Found", false},
      {418, "<unknown status code>", false},
      {499, "<unknown status code>", false},
      {503, "Service Unavailable", false},
      {599, "<unknown status code>", false},
  };
  for (const Case& c : cases) {
    // The server's own wording is not what gets reported.
    StubServer server([&](const Recorded&) { return http_response(c.status, "Whatever"); });
    auto r = send(get(server.url() + "/"));
    ASSERT_TRUE(r) << c.status << ": " << r.error();
    EXPECT_EQ(r->status, static_cast<unsigned>(c.status));
    EXPECT_EQ(r->reason, c.phrase) << c.status;
    // ok() holds for the 2xx codes in the table, 299 included, and not for any 4xx or 5xx.
    EXPECT_EQ(r->ok(), c.ok) << c.status;
  }
}

TEST(Http, ReadsLargeBodiesAndEnforcesTheCap) {
  // 5 << 20 is 5,242,880 bytes.
  const std::string blob(5 << 20, 'z');
  StubServer server([&](const Recorded&) { return http_response(200, "OK", blob); });
  auto r = send(get(server.url() + "/big"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, blob);

  HttpLimits small = HttpLimits::from_env();
  // One byte below the body's size; the first request shows that a cap equal to the size would
  // pass.
  small.max_body = blob.size() - 1;
  auto capped = send(get(server.url() + "/big"), small);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().find("exceeds"), std::string::npos) << capped.error();
}

TEST(Http, ServerThatNeverAnswersTimesOut) {
  ScopedEnv limit("TAVRIN_HTTP_TIMEOUT_MS", "300");
  // Returning nullopt leaves the request unanswered, so only the 300 ms total limit can end it.
  StubServer server([](const Recorded&) { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  auto r = send(get(server.url() + "/stuck"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_EQ(server.requests().size(), 1u);
  // A loose bound: finishing well within it shows the 300 ms limit from the environment was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(Http, SkipsInterimResponsesAndReadsTheFinalOne) {
  const struct {
    const char* name;
    std::string interim;
  } cases[] = {
      {"none", ""},
      {"100", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"102 with a header", "HTTP/1.1 102 Processing\r\nX-Progress: 1\r\n\r\n"},
      {"several",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
       "HTTP/1.1 100 Continue\r\n\r\n"},
      {"unregistered 1xx", "HTTP/1.1 199 Whatever\r\n\r\n"},
  };
  for (const auto& c : cases) {
    StubServer server(
        [&](const Recorded&) { return c.interim + http_response(201, "Created", "stored"); });
    auto r = send({HttpMethod::kPut, server.url() + "/x", {{"X-Tavrin-Key", "k"}}, "body"});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->status, 201u) << c.name;
    EXPECT_EQ(r->reason, "Created") << c.name;
    EXPECT_EQ(r->body, "stored") << c.name;
    // Interim responses are read past on one connection; the request is not sent again.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST(Http, StoreThatOnlySendsInterimResponsesRunsIntoTheTimeLimit) {
  ScopedEnv limit("TAVRIN_HTTP_TIMEOUT_MS", "300");
  // Only interim responses come, and the connection is then held open, so no final response ever
  // arrives.
  StubServer server(
      [](const Recorded&) {
        return std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n");
      },
      /*hold_after_answer=*/true);
  auto r = send({HttpMethod::kPut, server.url() + "/x", {{"X-Tavrin-Key", "k"}}, "body"});
  ASSERT_FALSE(r) << r->status;
  // The error names the configured limit in milliseconds.
  EXPECT_NE(r.error().find("timed out after 300 ms"), std::string::npos) << r.error();
}

TEST(Http, RefusedConnectionIsAnError) {
  // closed_port gives a port with nothing listening, so connecting fails at once and the system's
  // error text is passed on.
  auto r = send(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Connection refused"), std::string::npos) << r.error();
}

TEST(Http, TlsHandshakeIsBoundByTheConnectLimit) {
  // A plain server waits for a request line that a TLS client never sends.
  ScopedEnv limit("TAVRIN_HTTP_CONNECT_TIMEOUT_MS", "300");
  StubServer server([](const Recorded&) { return http_response(200, "OK"); });
  // An https URL pointed at the plain stub's port: the handshake never completes and only the 300
  // ms connect limit ends it.
  auto r = send(get("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("TLS handshake"), std::string::npos) << r.error();
  // No request line is ever recorded, since the TLS client never sends one.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Http, RejectsUnusableRequestsWithoutConnecting) {
  StubServer server([](const Recorded&) { return http_response(200, "OK"); });
  const std::string port = std::to_string(server.port());
  struct Case {
    HttpRequest req;
    const char* error_part;
  };
  // Each request fails on its own check: the scheme, a URL with no scheme or host, an empty host,
  // a port above 65535, and a header value containing CR LF.
  const Case cases[] = {
      {get("ftp://127.0.0.1:" + port + "/x"), "unsupported URL scheme \"ftp\""},
      {get("/relative/path"), "invalid URL"},
      {get("http://"), "no usable host"},
      {get("http://127.0.0.1:99999/"), "invalid port"},
      {{HttpMethod::kPut, "http://127.0.0.1:" + port + "/x", {{"X-Tavrin-Key", "a\r\nX-Evil: 1"}}, {}},
       "invalid value for header X-Tavrin-Key"},
  };
  for (const Case& c : cases) {
    auto r = send(c.req);
    ASSERT_FALSE(r) << c.req.url;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  // Zero connections shows every check runs before connecting.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpLimits, ReadsMillisecondsFromTheEnvironment) {
  const HttpLimits defaults;
  struct Case {
    std::optional<std::string> text;
    std::chrono::milliseconds want;
  };
  // Only an unsigned decimal with at most a leading '+' and a value above zero is taken. Zero,
  // empty text, a lone sign, a negative value, leading space, a unit suffix and 2^64 (one past the
  // largest 64-bit value) all keep the defaults.
  const Case cases[] = {
      {std::nullopt, defaults.total},
      {"250", std::chrono::milliseconds(250)},
      {"+250", std::chrono::milliseconds(250)},
      {"0", defaults.total},
      {"", defaults.total},
      {"+", defaults.total},
      {"-5", defaults.total},
      {" 250", defaults.total},
      {"2s", defaults.total},
      {"18446744073709551616", defaults.total},
  };
  for (const Case& c : cases) {
    ScopedEnv total("TAVRIN_HTTP_TIMEOUT_MS", c.text);
    ScopedEnv connect("TAVRIN_HTTP_CONNECT_TIMEOUT_MS", c.text);
    const HttpLimits l = HttpLimits::from_env();
    EXPECT_EQ(l.total, c.want) << c.text.value_or("(unset)");
    // Both variables get the same text; a valid text sets both limits, otherwise each keeps its
    // own default.
    EXPECT_EQ(l.connect, c.want == defaults.total ? defaults.connect : c.want)
        << c.text.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tavrin::net
