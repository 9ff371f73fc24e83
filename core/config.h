// Construction settings: constructor arguments merged with the environment.
#ifndef TAVRIN_CORE_CONFIG_H_
#define TAVRIN_CORE_CONFIG_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"  // parse_unsigned, the rule for numbers in settings

namespace tavrin {

inline constexpr uint64_t kDefaultRetainBeats = 256;
inline constexpr uint32_t kDefaultRoomF = 1;
inline constexpr uint32_t kMaxRoomF = 32;

struct Arguments {
  std::optional<std::string> path{};
  std::optional<std::string> node_id{};
  std::optional<std::string> api_key{};
  std::optional<std::string> r2_url{};
  std::optional<std::string> relay_url{};
  std::optional<std::string> seal_secret{};
};

struct Config {
  std::optional<std::string> path;
  std::string node_id;
  std::string api_key;
  std::optional<std::string> r2_url;
  // Empty when neither the argument nor TAVRIN_RELAY_URL names one: there is
  // no built-in relay, since the hello carries the api_key to whatever host
  // this names.
  std::string relay_url;
  std::optional<std::string> seal_secret;
  // Input of the stable identity derivation: the seal secret, else a
  // non-empty api key, else nothing.
  std::optional<std::string> identity_material;
  bool stable_identity = false;
  uint64_t retain_beats = kDefaultRetainBeats;
  uint32_t room_f = kDefaultRoomF;
  // The room still has members of the older version, whose beliefs are
  // unsigned whole states (TAVRIN_ADMIT_UNSIGNED=1): their adds are taken,
  // and whole states are sent for them. Off by default: an unsigned add is
  // one anybody in the room can forge under anybody's name.
  bool admit_unsigned = false;
};

// getenv is injectable so that tests need not touch the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

Config resolve_config(const Arguments& args, const EnvLookup& env = process_env);

}  // namespace tavrin

#endif  // TAVRIN_CORE_CONFIG_H_
