// Command-line configuration of the relay.
#ifndef TAVRIN_RELAY_CONFIG_H_
#define TAVRIN_RELAY_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "relay/log.h"
#include "relay/share.h"

namespace tavrin::relay {

// redis://[:password@]host[:port][/db]
struct RedisUrl {
  std::string host;
  uint16_t port = 6379;
  unsigned db = 0;
  std::string password;  // sent with AUTH, never logged

  // host:port/db, for log lines.
  std::string display() const;
};

std::expected<RedisUrl, std::string> parse_redis_url(std::string_view text);

// A relay id names the relay in Redis keys, the admin view and log lines:
// 1 to 64 letters, digits, ".", "_" or "-".
bool valid_relay_id(std::string_view id);

struct Config {
  std::string host = "127.0.0.1";
  uint16_t port = 8787;
  std::string data_dir = "tavrin-relay-data";
  std::string api_keys_file;  // empty: open relay
  std::string tls_cert;
  std::string tls_key;
  size_t max_connections = 4096;
  size_t max_rooms = 1024;
  size_t max_members = 2048;
  // What one client (an address, or an API key where keys are checked) may
  // hold of the limits above and of the notice records (relay/share.h).
  ShareLimits share;
  // Admin event streams open at once.
  size_t max_event_streams = 16;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  uint64_t max_blob_bytes = uint64_t{64} << 20;
  // What one client (as for the shares) may keep in the blob store.
  uint64_t blob_quota_bytes = uint64_t{4} << 30;
  // Blobs neither uploaded nor read for this long are removed; 0: never.
  std::chrono::seconds blob_retention{0};
  size_t send_queue_frames = 512;
  size_t send_queue_bytes = size_t{1} << 20;
  // A cluster: rooms shared with the other relays on the same Redis.
  bool cluster = false;
  RedisUrl redis;
  std::string relay_id;  // empty: a random one is drawn at start
  std::chrono::milliseconds cluster_expiry{10'000};
  // The admin page's live view sends an event, or a comment when nothing
  // changed, once a period. Not on the command line; tests shorten it.
  std::chrono::milliseconds event_period{1'000};
  // A room without members leaves the admin listing after this long, unless
  // it holds open escalations.
  std::chrono::milliseconds room_grace{60'000};

  LogFormat log_format = LogFormat::kText;

  bool tls() const { return !tls_cert.empty(); }
};

// What the command line asks for: run with a configuration, or print the
// usage text and exit successfully.
struct Invocation {
  Config config;
  bool help = false;
  bool version = false;  // print the version and exit successfully
};

// Parses argv (without argv[0]). The error is a one-line message for the
// user; the caller adds the usage hint.
std::expected<Invocation, std::string> parse_args(const std::vector<std::string>& args);

std::string usage();

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_CONFIG_H_
