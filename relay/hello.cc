/*
 * Turns a member connection's first JSON message into a Hello, or into the first reason it fails.
 * Each field's type and range is checked in a fixed order, then that node_id is the node number
 * derived from pubkey, and only then the API key. The display name is kept twice: filtered into
 * name for showing, and raw into signed_name for the proof. proven later rebuilds the signed
 * fields from a parsed Hello and checks its proof against the connection's challenge.
 */
#include "relay/hello.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "proto/wire.h"
#include "core/proof.h"
#include "relay/share.h"

namespace tavrin::relay {
namespace {

using nlohmann::json;

// A JSON integer that is not negative; 5.0 and "5" are not.
const json* unsigned_member(const json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end()) return nullptr;
  // nlohmann stores a parsed non-negative integer as unsigned and a negative one as signed, so
  // this catches the usual case; the next line covers a signed value of zero or more, while -1
  // gives null.
  if (it->is_number_unsigned()) return &*it;
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return &*it;
  return nullptr;
}

const std::string* string_member(const json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  // The pointer refers into obj, so it is valid only while that document lives; parse_hello copies
  // what it needs before returning.
  return it->get_ptr<const std::string*>();
}

}  // namespace

bool proven(const Hello& hello, std::string_view challenge) {
  // No proof means an older client, which stays unverified rather than failing a check.
  if (hello.proof.empty()) return false;
  // signed_name, not name, is what the client signed, so a proof still holds when its display name
  // was dropped.
  const ProofFields fields{challenge, hello.room, hello.node, hello.pubkey, hello.signed_name};
  return proof_holds(fields, hello.proof);
}

std::expected<Hello, std::string> parse_hello(std::string_view text, const Keys& keys) {
  // With exceptions off, bad text yields a discarded value instead of throwing.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("bad hello: not JSON");
  if (!doc.is_object()) return std::unexpected("bad hello: not a JSON object");

  const std::string* api_key = string_member(doc, proto::hello::kApiKey);
  if (api_key == nullptr) return std::unexpected("bad hello: \"api_key\" must be a string");
  const json* node = unsigned_member(doc, proto::hello::kNodeId);
  if (node == nullptr) {
    return std::unexpected("bad hello: \"node_id\" must be a non-negative integer");
  }
  const std::string* pubkey = string_member(doc, proto::hello::kPubkey);
  if (pubkey == nullptr || pubkey->size() != 64 || !is_hex(*pubkey, HexCase::kLower)) {
    return std::unexpected("bad hello: \"pubkey\" must be 64 lowercase hex digits");
  }
  const std::string* room = string_member(doc, proto::hello::kRoom);
  if (room == nullptr || room->empty() || room->size() > proto::kMaxRoomBytes) {
    return std::unexpected("bad hello: \"room\" must be a string of 1 to " +
                           std::to_string(proto::kMaxRoomBytes) + " bytes");
  }
  const json* room_f = unsigned_member(doc, proto::hello::kRoomF);
  if (room_f == nullptr) {
    return std::unexpected("bad hello: \"room_f\" must be a non-negative integer");
  }

  Hello hello;
  // Cannot throw: unsigned_member admitted only values of zero or more.
  hello.node = node->get<uint64_t>();
  hello.room = *room;
  hello.room_f = room_f->get<uint64_t>();
  if (const std::string* name = string_member(doc, proto::hello::kName);
      name != nullptr && !name->empty() && name->size() <= kMaxNameBytes &&
      std::none_of(name->begin(), name->end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    hello.name = *name;
  }
  hello.pubkey = *pubkey;
  if (const std::string* name = string_member(doc, proto::hello::kName); name != nullptr) {
    hello.signed_name = *name;
  }
  // An absent proof leaves hello.proof empty; a present but malformed one refuses the whole hello.
  if (const auto proof = doc.find(proto::hello::kProof); proof != doc.end()) {
    const std::string* text = proof->is_string() ? proof->get_ptr<const std::string*>() : nullptr;
    if (text == nullptr || text->size() != kProofHexDigits || !is_hex(*text, HexCase::kLower)) {
      return std::unexpected("bad hello: \"proof\" must be " + std::to_string(kProofHexDigits) +
                             " lowercase hex digits");
    }
    hello.proof = *text;
  }
  // from_hex cannot fail here: the text was checked to be 64 hex digits.
  if (proto::node_number(from_hex(*pubkey).value_or("")) != hello.node) {
    return std::unexpected("bad hello: \"node_id\" is not the node number of \"pubkey\"");
  }
  // The key comes after the shape: a malformed hello is reported as malformed
  // whatever key it carries, which is what its author needs to know first.
  if (!keys.accepts(*api_key)) return std::unexpected(std::string(kHelloKeyRefused));
  // key_client stays empty on an open relay.
  if (!keys.open()) hello.key_client = key_client(*api_key);
  return hello;
}

}  // namespace tavrin::relay
