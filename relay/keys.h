// The API keys a relay accepts, for hellos and blob uploads alike.
#ifndef TAVRIN_RELAY_KEYS_H_
#define TAVRIN_RELAY_KEYS_H_

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "core/hash.h"

namespace tavrin::relay {

class Keys {
 public:
  // One key a line; surrounding blanks and a trailing CR are trimmed, empty
  // lines and lines starting with "#" are skipped. A file that cannot be read
  // or holds no key is an error: silently running open would be worse.
  static std::expected<Keys, std::string> load(const std::string& path);

  // No keys configured: every client is let in.
  bool open() const { return digests_.empty(); }
  size_t size() const { return digests_.size(); }
  bool accepts(std::string_view key) const;

 private:
  // Only digests are kept, so a lookup's timing says nothing about how much
  // of a guessed key matched, and no key text lingers in memory.
  std::set<Digest> digests_;
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_KEYS_H_
