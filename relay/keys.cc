/*
 * Loads API keys from a file as SHA-256 digests and checks offered keys against them; an empty set
 * means every key is accepted.
 */
#include "relay/keys.h"

#include <fstream>

namespace tavrin::relay {
namespace {

// Strips spaces and tabs at both ends and a CR only at the end, so CRLF files load.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::expected<Keys, std::string> Keys::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read API keys file \"" + path + "\"");
  Keys keys;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view key = trim(line);
    if (key.empty() || key.front() == '#') continue;
    keys.digests_.insert(sha256(key));
  }
  if (in.bad()) return std::unexpected("error reading API keys file \"" + path + "\"");
  // No line yielded a key, as in a file of only comments.
  if (keys.open()) return std::unexpected("API keys file \"" + path + "\" holds no key");
  return keys;
}

bool Keys::accepts(std::string_view key) const {
  // With no keys every key, even an empty one, is accepted without hashing.
  return open() || digests_.contains(sha256(key));
}

}  // namespace tavrin::relay
