#include "core/proof.h"

#include <sodium.h>

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "proto/wire.h"

namespace tavrin {
namespace {

// Exactly `bytes` bytes written as lowercase hex; the hex form is what is
// signed, so an uppercase spelling of the same bytes is another text.
std::optional<std::string> lower_hex_bytes(std::string_view text, size_t bytes) {
  auto raw = from_hex(text);
  if (!raw || raw->size() != bytes || to_hex(*raw) != text) return std::nullopt;
  return raw;
}

void add_counted(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

}  // namespace

std::string proof_message(const ProofFields& f) {
  std::string m = "tavrin-hello-v1|";
  m += f.challenge;
  m += '|';
  add_counted(m, f.room);
  m += '|';
  m += std::to_string(f.node);
  m += '|';
  m += f.pubkey;
  m += '|';
  add_counted(m, f.name);
  return m;
}

bool proof_holds(const ProofFields& f, std::string_view proof_hex) {
  if (!is_challenge(f.challenge)) return false;
  const auto pub = lower_hex_bytes(f.pubkey, PublicKey{}.size());
  const auto sig = lower_hex_bytes(proof_hex, kProofHexDigits / 2);
  if (!pub || !sig) return false;
  PublicKey key;
  std::copy(pub->begin(), pub->end(), key.begin());
  return verify(key, proof_message(f), *sig);
}

bool is_challenge(std::string_view text) {
  return lower_hex_bytes(text, kChallengeBytes).has_value();
}

std::string new_challenge() {
  std::array<unsigned char, kChallengeBytes> raw{};
  // Fails only without a random source; then no challenge is offered, and
  // every member joins unverified rather than on a guessable challenge.
  if (sodium_init() < 0) return {};
  randombytes_buf(raw.data(), raw.size());
  return to_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string prove_hello(std::string_view hello, const SigningKey& key, std::string_view challenge) {
  if (!is_challenge(challenge)) return std::string(hello);
  nlohmann::json doc = nlohmann::json::parse(hello, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::string(hello);
  const auto text = [&doc](const char* name) -> std::string {
    const auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto node = doc.find(proto::hello::kNodeId);
  if (node == doc.end() || !node->is_number_unsigned()) return std::string(hello);
  // Signed as the relay will read them back from this very text.
  const std::string room = text(proto::hello::kRoom);
  const std::string pubkey = text(proto::hello::kPubkey);
  const std::string name = text(proto::hello::kName);
  const ProofFields fields{challenge, room, node->get<uint64_t>(), pubkey, name};
  doc[proto::hello::kProof] = to_hex(key.sign(proof_message(fields)));
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrin
