/*
 * Builds a Config from constructor arguments and an injectable environment lookup. For the seal
 * secret and relay URL, an argument wins over the environment. Numeric settings come only from the
 * environment, through parse_unsigned, and are clamped. Boolean flags are on only for the exact
 * text "1".
 */
#include "core/config.h"

#include <cstdlib>

namespace tavrin {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Config resolve_config(const Arguments& args, const EnvLookup& env) {
  Config c;
  c.path = args.path;
  // Absent arguments fall back to "node" and an empty api key.
  c.node_id = args.node_id.value_or("node");
  c.api_key = args.api_key.value_or("");
  c.r2_url = args.r2_url;

  // An explicit empty secret means "no sealing" and deliberately shadows the
  // environment; an empty environment value counts as unset.
  if (args.seal_secret) {
    if (!args.seal_secret->empty()) c.seal_secret = args.seal_secret;
  } else if (auto s = env("TAVRIN_SEAL_SECRET"); s && !s->empty()) {
    c.seal_secret = std::move(s);
  }

  if (c.seal_secret) {
    // With both a seal secret and an api key, the seal secret is used.
    c.identity_material = c.seal_secret;
  } else if (!c.api_key.empty()) {
    c.identity_material = c.api_key;
  }
  // Only "1" enables it: "true", "01" or an empty value leave it off.
  c.stable_identity = env("TAVRIN_EPHEMERAL_STABLE_IDENTITY") == std::optional<std::string>("1");

  if (args.relay_url) {
    c.relay_url = *args.relay_url;
  } else if (auto u = env("TAVRIN_RELAY_URL")) {
    c.relay_url = std::move(*u);
  }

  if (auto v = env("TAVRIN_INCARNATION_RETAIN_BEATS")) {
    // Zero becomes 1; a value parse_unsigned rejects leaves the default of 256.
    if (auto n = parse_unsigned(*v)) c.retain_beats = *n == 0 ? 1 : *n;
  }
  if (auto v = env("TAVRIN_ROOM_F")) {
    if (auto n = parse_unsigned(*v)) {
      // Clamped to 1..kMaxRoomF: for example 0 gives 1, 40 gives 32, 5 stays 5.
      c.room_f = *n == 0 ? 1 : (*n > kMaxRoomF ? kMaxRoomF : static_cast<uint32_t>(*n));
    }
  }
  c.admit_unsigned = env("TAVRIN_ADMIT_UNSIGNED") == std::optional<std::string>("1");
  return c;
}

}  // namespace tavrin
