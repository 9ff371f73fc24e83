#include "net/frame.h"

#include <nlohmann/json.hpp>

#include "net/deflate.h"

namespace tavrin::net {

std::string make_frame(uint8_t k, std::string_view body) {
  std::string frame;
  frame.reserve(1 + body.size());
  frame.push_back(static_cast<char>(k));
  frame.append(body);
  return frame;
}

const SealKey& RoomKeys::key(uint32_t epoch) {
  auto it = keys_.find(epoch);
  if (it == keys_.end()) it = keys_.emplace(epoch, derive_key(secret_, room_, epoch)).first;
  return it->second;
}

std::optional<std::string> seal(std::string_view frame, const SealKey& key, bool compress) {
  if (frame.empty() || !sealable(static_cast<uint8_t>(frame[0]))) return std::nullopt;
  const char inner = frame[0];
  const std::string_view body = frame.substr(1);
  std::string payload;
  std::optional<std::string> packed;
  if (compress) packed = deflate_raw(body, body.size());
  if (packed) {
    payload.reserve(1 + packed->size());
    payload.push_back(static_cast<char>(kDeflated));
    payload += *packed;
  } else {
    payload.reserve(1 + body.size());
    payload.push_back(static_cast<char>(kStored));
    payload += body;
  }
  std::string out;
  out.reserve(1 + payload.size() + kSealOverhead);
  out.push_back(static_cast<char>(kind::kSealedBase | static_cast<uint8_t>(inner)));
  if (!seal_append(key, payload, std::string_view(&inner, 1), out)) return std::nullopt;
  return out;
}

std::optional<Opened> open(std::string_view sealed, RoomKeys& keys, uint32_t own_epoch) {
  if (sealed.size() < kShortestSealed) return std::nullopt;
  const auto b0 = static_cast<uint8_t>(sealed[0]);
  if (b0 < kind::kSealedBase || !sealable(static_cast<uint8_t>(b0 - kind::kSealedBase))) {
    return std::nullopt;
  }
  const char inner = static_cast<char>(b0 - kind::kSealedBase);
  const std::string_view ad(&inner, 1);
  const std::string_view blob = sealed.substr(1);
  // Every epoch up to the cap opens: a replica that joins or restarts after
  // convictions is at epoch 0 until it holds the proofs, and they come sealed
  // at the room's epoch. Every key derives from the room's secret, so this
  // lets in no one who could not seal under it already. Own epoch and the
  // next first: nearly every frame opens under one of them.
  const uint32_t own = std::min(own_epoch, kMaxKeyEpoch);
  std::optional<std::string> payload = unseal_blob(keys.key(own), blob, ad);
  if (!payload) payload = unseal_blob(keys.key(own + 1), blob, ad);
  for (uint32_t epoch = 0; epoch <= kMaxKeyEpoch && !payload; ++epoch) {
    if (epoch != own && epoch != own + 1) payload = unseal_blob(keys.key(epoch), blob, ad);
  }
  if (!payload || payload->empty()) return std::nullopt;
  Opened out;
  out.kind = static_cast<uint8_t>(inner);
  const std::string_view rest = std::string_view(*payload).substr(1);
  switch (static_cast<uint8_t>((*payload)[0])) {
    case kStored:
      if (rest.size() > kMaxBodyBytes) return std::nullopt;
      payload->erase(0, 1);
      out.body = std::move(*payload);
      return out;
    case kDeflated: {
      auto body = inflate_raw(rest, kMaxBodyBytes);
      if (!body) return std::nullopt;
      out.body = std::move(*body);
      return out;
    }
    default:
      return std::nullopt;
  }
}

Pointer make_pointer(std::string_view sealed) {
  const Digest h = sha256(sealed);
  Pointer p;
  p.message.reserve(kPointerBytes);
  p.message.push_back(static_cast<char>(kind::kPointer));
  p.message += as_view(h);
  p.name = to_hex(h);
  return p;
}

std::optional<Digest> is_pointer(std::string_view message) {
  if (message.size() != kPointerBytes || static_cast<uint8_t>(message[0]) != kind::kPointer) {
    return std::nullopt;
  }
  Digest h;
  std::copy(message.begin() + 1, message.end(), reinterpret_cast<char*>(h.data()));
  return h;
}

Classified classify(std::string_view message, bool room_sealed) {
  Classified c;
  if (message.size() < kShortestMessage) return c;
  if (room_sealed) {
    if (auto h = is_pointer(message)) {
      c.type = Classified::Type::kPointer;
      c.hash = *h;
      return c;
    }
  }
  const auto b0 = static_cast<uint8_t>(message[0]);
  if (b0 < kind::kSealedBase) {
    c.type = Classified::Type::kPlain;
    c.kind = b0;
    c.body = message.substr(1);
  } else if (room_sealed) {
    c.type = Classified::Type::kSealed;
  }
  return c;
}

std::string hello_text(std::string_view api_key, uint64_t node_num, std::string_view pubkey_hex,
                       std::string_view room, uint64_t room_f, std::string_view name) {
  // nlohmann's object keeps its members sorted by key, which is the order
  // the relay and every peer expect.
  nlohmann::json hello;
  hello[proto::hello::kApiKey] = std::string(api_key);
  hello[proto::hello::kNodeId] = node_num;
  hello[proto::hello::kPubkey] = std::string(pubkey_hex);
  hello[proto::hello::kRoom] = std::string(room);
  hello[proto::hello::kRoomF] = room_f;
  if (!name.empty()) hello[proto::hello::kName] = std::string(name);
  // Texts from Python are valid UTF-8; anything else is replaced rather than
  // thrown on.
  return hello.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrin::net
