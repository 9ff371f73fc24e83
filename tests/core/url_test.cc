/*
 * Checks how URLs are split and shown, and how problems with them are reported. A table pins
 * `url_scheme`, which lowercases the scheme, and `url_without_credentials`, which drops userinfo
 * but keeps the scheme's case. The problem checkers must pass good URLs, reject bad ones with the
 * call that would fail, and never echo a password.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Url, SchemeAndCredentialsTable) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* shown;
  };
  // Text without "://" or starting with a digit yields an empty scheme and is shown unchanged.
  const Case cases[] = {
      {"https://store.example/blobs", "https", "https://store.example/blobs"},
      {"HTTP://u:p@h:8/x?q=1", "http", "HTTP://h:8/x?q=1"},
      {"wss://a@b@relay/ws", "wss", "wss://relay/ws"},  // the last '@' ends the userinfo
      {"http://h/p@th", "http", "http://h/p@th"},      // an '@' in the path is no userinfo
      {"file:///tmp/blobs", "file", "file:///tmp/blobs"},
      {"not a url", "", "not a url"},
      {"", "", ""},
      {"1http://x", "", "1http://x"},
      {"ftp://x", "ftp", "ftp://x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(url_without_credentials(c.url), c.shown) << c.url;
  }
}

TEST(Url, ProblemsNameWhatFailsLaterAndHideCredentials) {
  for (const char* ok : {"http://h", "HTTPS://h/b", "file:///d"}) {
    EXPECT_FALSE(r2_url_problem(ok)) << ok;
  }
  for (const char* ok : {"ws://h/ws", "WSS://h/ws"}) EXPECT_FALSE(relay_url_problem(ok)) << ok;

  // The message quotes the URL with "me:pw@" removed, so "pw" must not appear in it.
  const auto r2 = r2_url_problem("ftp://me:pw@host/x");
  ASSERT_TRUE(r2);
  EXPECT_NE(r2->find("\"ftp://host/x\""), std::string::npos) << *r2;
  EXPECT_NE(r2->find("put()"), std::string::npos) << *r2;
  EXPECT_EQ(r2->find("pw"), std::string::npos) << *r2;

  // The relay accepts only ws and wss, so http and a bare "wss" are refused.
  for (const char* bad : {"not a url", "", "http://h/ws", "wss"}) {
    const auto relay = relay_url_problem(bad);
    ASSERT_TRUE(relay) << bad;
    EXPECT_NE(relay->find("connect()"), std::string::npos) << *relay;
  }
  // Control characters never reach the terminal.
  const auto odd = r2_url_problem("x\x1b[2J");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tavrin
