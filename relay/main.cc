// tavrin-relay: the relay and blob store that tavrin_swarm replicas meet on.
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hash.h"
#include "relay/blobs.h"
#include "relay/config.h"
#include "relay/keys.h"
#include "relay/log.h"
#include "relay/relay.h"
#include "relay/server.h"

namespace {
// Shorter admin tokens still work but draw a warning at start.
constexpr size_t kMinAdminTokenChars = 16;
}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin::relay;
  // A reader of our stderr that goes away must not kill the relay.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto invocation = parse_args(args);
  if (!invocation) {
    log(invocation.error() + " (see --help)");
    return 2;
  }
  if (invocation->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (invocation->version) {
    // The project's version, handed down by the build: there is no second copy.
    std::fputs("tavrin-relay " TAVRIN_VERSION "\n", stdout);
    return 0;
  }
  Config& config = invocation->config;
  set_log_format(config.log_format);

  tavrin::ensure_sodium();
  // A password on the command line is visible to every local user in the
  // process list; from the environment it is not.
  if (const char* pw = std::getenv("TAVRIN_RELAY_REDIS_PASSWORD"); config.cluster && pw && *pw) {
    config.redis.password = pw;
  }
  if (config.cluster && config.relay_id.empty()) {
    uint8_t r[6];
    randombytes_buf(r, sizeof r);
    config.relay_id = "relay-" + tavrin::to_hex(std::string_view(reinterpret_cast<char*>(r), sizeof r));
  }
  Keys keys;
  if (!config.api_keys_file.empty()) {
    auto loaded = Keys::load(config.api_keys_file);
    if (!loaded) {
      log(loaded.error());
      return 1;
    }
    keys = std::move(*loaded);
  }
  auto blobs = Blobs::open(config.data_dir);
  if (!blobs) {
    log(blobs.error());
    return 1;
  }
  const char* token = std::getenv("TAVRIN_RELAY_ADMIN_TOKEN");
  // Set but empty is a mistake (an unexpanded variable, a blank line in an
  // env file), not a wish for no admin API: refuse rather than guess.
  if (token != nullptr && *token == '\0') {
    log("TAVRIN_RELAY_ADMIN_TOKEN is set but empty: give it a token of at least " +
        std::to_string(kMinAdminTokenChars) +
        " characters, or unset it to run without the admin API");
    return 2;
  }
  if (token != nullptr && std::strlen(token) < kMinAdminTokenChars) {
    log("warning: TAVRIN_RELAY_ADMIN_TOKEN has only " + std::to_string(std::strlen(token)) +
        " characters; a token that short can be guessed, use at least " +
        std::to_string(kMinAdminTokenChars));
  }

  auto quota =
      Quota::open(blobs->dir(), config.blob_quota_bytes, config.blob_retention.count() > 0);
  if (!quota) {
    log(quota.error());
    return 1;
  }
  Relay relay(std::move(config), std::move(keys), std::move(*blobs), token ? token : "");
  relay.quota = std::move(*quota);
  return serve(relay);
}
