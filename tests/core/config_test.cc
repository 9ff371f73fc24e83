/*
 * Tests resolve_config, which merges explicit arguments with environment variables. The
 * environment comes through an injected EnvLookup, so each test supplies its own map instead of
 * the process environment.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <map>

namespace tavrin {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the moved-in map, so it outlives env_of. Names missing from the map read as
  // unset.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResolveConfig, Defaults) {
  Config c = resolve_config({}, env_of({}));
  EXPECT_EQ(c.node_id, "node");
  EXPECT_EQ(c.api_key, "");
  EXPECT_FALSE(c.path);
  EXPECT_FALSE(c.r2_url);
  EXPECT_FALSE(c.seal_secret);
  EXPECT_FALSE(c.identity_material);
  EXPECT_FALSE(c.stable_identity);
  EXPECT_EQ(c.retain_beats, 256u);
  EXPECT_EQ(c.room_f, 1u);
  // No relay is chosen for the user: connect() refuses until one is named.
  EXPECT_EQ(c.relay_url, "");
}

// room_f is capped at 32 ("33" gives 32) while retain_beats keeps 33, and 0 is raised to 1 for
// both. A leading space, a minus sign, a value one past UINT64_MAX and an empty value all fall
// back to the defaults 1 and 256, while a leading plus is accepted.
TEST(ResolveConfig, NumericEnvironment) {
  struct Case {
    const char* value;
    uint32_t room_f;
    uint64_t retain;
  } cases[] = {
      {"0", 1, 1},         {"+7", 7, 7},        {"33", 32, 33},
      {" 7", 1, 256},      {"-5", 1, 256},      {"18446744073709551616", 1, 256},
      {"32", 32, 32},      {"", 1, 256},
  };
  for (const Case& c : cases) {
    Config cfg = resolve_config(
        {}, env_of({{"TAVRIN_ROOM_F", c.value}, {"TAVRIN_INCARNATION_RETAIN_BEATS", c.value}}));
    EXPECT_EQ(cfg.room_f, c.room_f) << c.value;
    EXPECT_EQ(cfg.retain_beats, c.retain) << c.value;
  }
}

TEST(ResolveConfig, SealSecretAndIdentityMaterial) {
  auto env = env_of({{"TAVRIN_SEAL_SECRET", "from-env"}});
  EXPECT_EQ(resolve_config({}, env).seal_secret, "from-env");
  // An explicit argument wins over the environment.
  EXPECT_EQ(resolve_config({.seal_secret = "arg"}, env).seal_secret, "arg");
  // An explicit empty secret turns sealing off and ignores the environment.
  Config off = resolve_config({.api_key = "key", .seal_secret = ""}, env);
  EXPECT_FALSE(off.seal_secret);
  EXPECT_EQ(off.identity_material, "key");
  // An empty environment value counts as unset.
  EXPECT_FALSE(resolve_config({}, env_of({{"TAVRIN_SEAL_SECRET", ""}})).seal_secret);
  // The secret is kept untrimmed; the secret wins over the api key.
  Config both = resolve_config({.api_key = "key", .seal_secret = " s "}, env_of({}));
  EXPECT_EQ(both.seal_secret, " s ");
  EXPECT_EQ(both.identity_material, " s ");
  // An empty api key yields no identity material at all.
  EXPECT_FALSE(resolve_config({.api_key = ""}, env_of({})).identity_material);
}

TEST(ResolveConfig, RelayUrlAndStableFlag) {
  // An explicit relay url wins over TAVRIN_RELAY_URL.
  EXPECT_EQ(resolve_config({.relay_url = "ws://a/ws"}, env_of({{"TAVRIN_RELAY_URL", "x"}})).relay_url,
            "ws://a/ws");
  EXPECT_EQ(resolve_config({}, env_of({{"TAVRIN_RELAY_URL", ""}})).relay_url, "");
  // Only the exact string "1" turns the flag on; "true" and "1 " do not.
  for (auto [value, on] : {std::pair{"1", true}, {"true", false}, {"1 ", false}, {"", false}}) {
    EXPECT_EQ(resolve_config({}, env_of({{"TAVRIN_EPHEMERAL_STABLE_IDENTITY", value}})).stable_identity,
              on)
        << value;
  }
}

}  // namespace
}  // namespace tavrin
