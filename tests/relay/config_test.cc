/*
 * Tests the relay's command-line handling. parse_args takes a list of argument strings and returns
 * either a result holding a Config plus help and version flags, or one error string. The tests
 * check the exact refusal messages and that every option is accepted both as "--opt value" and as
 * "--opt=value". They also check the defaults, that help and version end parsing where they
 * appear, that usage() lists every option the parser knows, and which characters valid_relay_id
 * allows.
 */
#include "relay/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::relay {
namespace {

using Args = std::vector<std::string>;

// Each case is one argument list that must fail with exactly this message. Every message names the
// option and quotes the rejected value, so the user can tell which argument was wrong.
TEST(ParseArgs, RefusesMalformedArgumentsWithAReasonNamingTheOption) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--bogus=1"}, "unknown option \"--bogus\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"--listen"}, "--listen wants a value"},
      {{"--listen", "nohost"}, "--listen wants HOST:PORT, got \"nohost\""},
      {{"--listen", ":80"}, "--listen wants HOST:PORT, got \":80\""},
      {{"--listen", "127.0.0.1:65536"},
       "--listen port wants an integer from 0 to 65535, got \"65536\""},
      {{"--listen", "127.0.0.1:x"}, "--listen port wants an integer from 0 to 65535, got \"x\""},
      {{"--max-rooms", "abc"}, "--max-rooms wants an integer of at least 1, got \"abc\""},
      {{"--max-members=0"}, "--max-members wants an integer of at least 1, got \"0\""},
      {{"--max-members-per-client=0"},
       "--max-members-per-client wants an integer of at least 1, got \"0\""},
      {{"--max-connections", "-1"}, "--max-connections wants an integer of at least 1, got \"-1\""},
      {{"--send-queue-frames", "1x"},
       "--send-queue-frames wants an integer of at least 1, got \"1x\""},
      {{"--send-queue-bytes", ""}, "--send-queue-bytes wants an integer of at least 1, got \"\""},
      {{"--max-blob-bytes", "18446744073709551616"},
       "--max-blob-bytes wants an integer of at least 1, got \"18446744073709551616\""},
      {{"--idle-timeout", "-1"}, "--idle-timeout wants seconds between 0 and 86400, got \"-1\""},
      {{"--handshake-timeout", "0"},
       "--handshake-timeout wants seconds between 0 and 86400, got \"0\""},
      {{"--room-grace", "86400.5"},
       "--room-grace wants seconds between 0 and 86400, got \"86400.5\""},
      {{"--cluster-expiry", "nan"},
       "--cluster-expiry wants seconds between 0 and 86400, got \"nan\""},
      {{"--cluster-expiry", "inf"},
       "--cluster-expiry wants seconds between 0 and 86400, got \"inf\""},
      {{"--log-format", "xml"}, "--log-format wants \"text\" or \"json\", got \"xml\""},
      {{"--relay-id", "a/b", "--redis", "redis://h"},
       "--relay-id wants 1 to 64 letters, digits, \".\", \"_\" or \"-\", got \"a/b\""},
      {{"--relay-id", "r1"}, "--relay-id needs --redis"},
      {{"--tls-cert", "x.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls-key", "x.pem"}, "--tls-cert and --tls-key go together"},
      {{"--data-dir", ""}, "--data-dir must not be empty"},
      {{"--redis", "http://h"}, "--redis wants redis://HOST[:PORT][/DB], got \"http://h\""},
      {{"--redis", "redis://"}, "--redis wants redis://HOST[:PORT][/DB], the host is missing"},
      {{"--redis", "redis://h:0"},
       "--redis wants redis://HOST[:PORT][/DB], the port must be 1 to 65535"},
      {{"--redis", "redis://h:65536"},
       "--redis wants redis://HOST[:PORT][/DB], the port must be 1 to 65535"},
      {{"--redis", "redis://h/x"},
       "--redis wants redis://HOST[:PORT][/DB], the database is a number"},
      // The first fault is the one reported.
      {{"--max-rooms", "0", "--bogus"}, "--max-rooms wants an integer of at least 1, got \"0\""},
      {{"--bogus", "--help"}, "unknown option \"--bogus\""},
  };
  // ASSERT_FALSE leaves the whole test at the first case that parses, because reading error() from
  // a success would not be valid; printing the arguments identifies the failing case.
  for (const Case& c : cases) {
    const auto got = parse_args(c.args);
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(got.error(), c.message) << testing::PrintToString(c.args);
  }
}

// Runs the same full option list twice, split and then joined with "=", so both spellings must
// reach identical values. Several values sit on a bound: port 0, an idle timeout of exactly 86400,
// and the largest uint64 blob size.
TEST(ParseArgs, TakesEveryOptionInBothForms) {
  for (const bool joined : {false, true}) {
    const Args pairs = {"--listen", "[::1]:0",
                        "--data-dir", "d",
                        "--api-keys-file", "k",
                        "--tls-cert", "c.pem",
                        "--tls-key", "k.pem",
                        "--max-connections", "7",
                        "--max-rooms", "8",
                        "--max-members", "9",
                        "--max-connections-per-address", "12",
                        "--max-rooms-per-client", "13",
                        "--max-members-per-client", "14",
                        "--max-notices-per-client", "15",
                        "--max-event-streams", "16",
                        "--blob-quota-bytes", "17",
                        "--blob-retention", "864000",
                        "--handshake-timeout", "0.25",
                        "--idle-timeout", "86400",
                        "--max-blob-bytes", "18446744073709551615",
                        "--send-queue-frames", "10",
                        "--send-queue-bytes", "11",
                        "--redis", "redis://:pw@[::1]:6380/3",
                        "--relay-id", "relay-1.b_c",
                        "--cluster-expiry", "0.0001",
                        "--room-grace", "2",
                        "--log-format", "json"};
    Args args;
    // Steps two at a time over name/value pairs; in joined form the first pair becomes
    // "--listen=[::1]:0".
    for (size_t i = 0; i < pairs.size(); i += 2) {
      if (joined) {
        args.push_back(pairs[i] + "=" + pairs[i + 1]);
      } else {
        args.push_back(pairs[i]);
        args.push_back(pairs[i + 1]);
      }
    }
    const auto got = parse_args(args);
    ASSERT_TRUE(got.has_value()) << got.error();
    const Config& c = got->config;
    EXPECT_FALSE(got->help || got->version);
    // The brackets around the IPv6 listen address are stripped from the stored host.
    EXPECT_EQ(c.host, "::1");
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.data_dir, "d");
    EXPECT_EQ(c.api_keys_file, "k");
    EXPECT_TRUE(c.tls());
    EXPECT_EQ(c.tls_key, "k.pem");
    EXPECT_EQ(c.max_connections, 7u);
    EXPECT_EQ(c.max_rooms, 8u);
    EXPECT_EQ(c.max_members, 9u);
    EXPECT_EQ(c.share.connections, 12u);
    EXPECT_EQ(c.share.rooms, 13u);
    EXPECT_EQ(c.share.members, 14u);
    EXPECT_EQ(c.share.notices, 15u);
    EXPECT_EQ(c.max_event_streams, 16u);
    EXPECT_EQ(c.blob_quota_bytes, 17u);
    // The 864000 given is in seconds: 864000 / 3600 = 240 hours.
    EXPECT_EQ(c.blob_retention, std::chrono::hours(240));
    // Fractional seconds are accepted: 0.25 s becomes 250 ms.
    EXPECT_EQ(c.handshake_timeout, std::chrono::milliseconds(250));
    EXPECT_EQ(c.idle_timeout, std::chrono::milliseconds(86'400'000));
    // 18446744073709551615 is UINT64_MAX, one below the value the failure table refuses as out of
    // range.
    EXPECT_EQ(c.max_blob_bytes, UINT64_MAX);
    EXPECT_EQ(c.send_queue_frames, 10u);
    EXPECT_EQ(c.send_queue_bytes, 11u);
    EXPECT_TRUE(c.cluster);
    EXPECT_EQ(c.redis.host, "::1");
    EXPECT_EQ(c.redis.port, 6380);
    EXPECT_EQ(c.redis.db, 3u);
    // The password comes from the ":pw@" userinfo, which has an empty user name.
    EXPECT_EQ(c.redis.password, "pw");
    EXPECT_EQ(c.redis.display(), "[::1]:6380/3");  // never the password
    EXPECT_EQ(c.relay_id, "relay-1.b_c");
    // 0.0001 s is 0.1 ms, which truncation would turn into 0 ms.
    EXPECT_EQ(c.cluster_expiry, std::chrono::milliseconds(1));  // rounded up to a millisecond
    EXPECT_EQ(c.room_grace, std::chrono::milliseconds(2000));
    EXPECT_EQ(c.log_format, LogFormat::kJson);
  }
}

// An empty argument list must succeed, with nothing changed from the Config defaults.
TEST(ParseArgs, LeavesTheDefaultsAloneAndNamesLocalhostByItsAddress) {
  const auto none = parse_args({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->config.host, "127.0.0.1");
  EXPECT_EQ(none->config.port, 8787);
  EXPECT_FALSE(none->config.cluster);
  EXPECT_FALSE(none->config.tls());

  const auto local = parse_args({"--listen", "localhost:9000", "--redis", "redis://r"});
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->config.host, "127.0.0.1");
  EXPECT_EQ(local->config.port, 9000);
  EXPECT_EQ(local->config.redis.host, "r");
  EXPECT_EQ(local->config.redis.port, 6379);
  EXPECT_EQ(local->config.redis.db, 0u);
  EXPECT_TRUE(local->config.relay_id.empty());  // drawn at start
}

// Once --help, -h or --version is reached, parsing returns success and later arguments are never
// checked; "-h --bogus" succeeds here, while "--bogus --help" in the failure table is refused
// because the bad option comes first.
TEST(ParseArgs, HelpAndVersionStopAtTheirPlace) {
  struct Case {
    Args args;
    bool help, version;
  } cases[] = {
      {{"--help"}, true, false},
      {{"-h", "--bogus"}, true, false},
      {{"--version", "--max-rooms", "0"}, false, true},
      {{"--max-rooms", "3", "--version"}, false, true},
  };
  for (const Case& c : cases) {
    const auto got = parse_args(c.args);
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(got->help, c.help);
    EXPECT_EQ(got->version, c.version);
  }
}

// The search pattern is two spaces, the flag and a space. The trailing space keeps "--max-rooms"
// from matching inside "--max-rooms-per-client", and the leading spaces match the flag's own line
// rather than its mention in another line's text.
TEST(Usage, DescribesEveryOptionTheParserTakes) {
  const std::string text = usage();
  for (const char* flag :
       {"--listen", "--data-dir", "--api-keys-file", "--tls-cert", "--tls-key", "--max-connections",
        "--max-rooms", "--max-members", "--handshake-timeout", "--idle-timeout", "--max-blob-bytes",
        "--send-queue-frames", "--send-queue-bytes", "--redis", "--relay-id", "--cluster-expiry",
        "--room-grace", "--log-format", "--help", "--version", "--max-connections-per-address",
        "--max-rooms-per-client", "--max-members-per-client", "--max-notices-per-client",
        "--max-event-streams", "--blob-quota-bytes", "--blob-retention"}) {
    EXPECT_NE(text.find(std::string("  ") + flag + " "), std::string::npos) << flag;
    // And the parser knows it: an unknown option would be refused as such.
    const auto got = parse_args({flag});
    // A bare flag may still fail, for example for lack of a value, but the parser must not call it
    // unknown.
    if (!got) {
      EXPECT_EQ(got.error().find("unknown option"), std::string::npos) << flag;
    }
  }
}

// Accepts 1 to 64 characters drawn from letters, digits, ".", "_" and "-".
TEST(RelayId, IsOneTo64SafeCharacters) {
  EXPECT_TRUE(valid_relay_id("a"));
  EXPECT_TRUE(valid_relay_id(std::string(64, 'z')));
  EXPECT_TRUE(valid_relay_id("A-9_.x"));
  EXPECT_FALSE(valid_relay_id(""));
  EXPECT_FALSE(valid_relay_id(std::string(65, 'z')));
  // Space, colon, slash, a multibyte UTF-8 letter and a trailing newline are each refused.
  for (const char* bad : {"a b", "a:b", "a/b", "é", "a\n"}) {
    EXPECT_FALSE(valid_relay_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrin::relay
