// The relay's hello parser over arbitrary text. A hello it accepts satisfies
// every rule it claims to check, and every refusal fits in a WebSocket close
// frame's reason (123 bytes).
#include <cstdint>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "relay/hello.h"
#include "relay/keys.h"
#include "tests/fuzz/support.h"

using tavrin::fuzz::check;

namespace {

const tavrin::relay::Keys& keys() {
  static const tavrin::relay::Keys k = [] {
    const std::string path = tavrin::fuzz::scratch_dir() + "/keys";
    std::ofstream(path) << "fuzz-key\n";
    auto loaded = tavrin::relay::Keys::load(path);
    check(loaded.has_value(), "cannot load the key file");
    return *loaded;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  const auto hello = tavrin::relay::parse_hello(text, keys());
  if (!hello) {
    check(hello.error().size() <= 123, "refusal longer than a close reason");
    check(hello.error().starts_with("bad hello: "), "refusal without its prefix");
    return 0;
  }
  // Accepted: an independent reading of the same text must agree.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  check(doc.is_object(), "accepted a hello that is not an object");
  check(doc.value("api_key", std::string()) == "fuzz-key", "accepted a wrong key");
  const std::string pubkey = doc.at("pubkey").get<std::string>();
  check(pubkey.size() == 64, "accepted a short public key");
  const auto raw = tavrin::from_hex(pubkey);
  check(raw.has_value(), "accepted a public key that is not hex");
  check(tavrin::proto::node_number(*raw) == hello->node, "node number not the key's");
  check(doc.at("node_id").get<uint64_t>() == hello->node, "node number not the one sent");
  check(doc.at("room").get<std::string>() == hello->room, "room not the one sent");
  check(!hello->room.empty() && hello->room.size() <= tavrin::proto::kMaxRoomBytes, "room size");
  check(doc.at("room_f").get<uint64_t>() == hello->room_f, "room_f not the one sent");
  // A kept name is the one sent and within the rules; a dropped one broke one.
  const auto name = doc.find("name");
  if (!hello->name.empty()) {
    check(name != doc.end() && name->is_string() && name->get<std::string>() == hello->name,
          "name not the one sent");
    check(hello->name.size() <= tavrin::relay::kMaxNameBytes, "name too long");
    for (const char c : hello->name) {
      check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "name with a control character");
    }
  } else if (name != doc.end() && name->is_string()) {
    const std::string sent = name->get<std::string>();
    bool control = false;
    for (const char c : sent) control |= static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    check(sent.empty() || sent.size() > tavrin::relay::kMaxNameBytes || control,
          "a valid name dropped");
  }
  return 0;
}
