// Signers and contributions for the shield suites.
#ifndef TAVRIN_TESTS_CORE_SHIELD_SUPPORT_H_
#define TAVRIN_TESTS_CORE_SHIELD_SUPPORT_H_

#include <cstdint>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/identity.h"

namespace tavrin::testing_support {

struct Signer {
  SigningKey key;
  uint64_t node;

  explicit Signer(uint8_t tag)
      : key(SigningKey::from_seed(seed(tag))), node(node_num_of(key.public_key())) {}

  Contribution sign(uint64_t round, std::vector<int64_t> values) const {
    return sign_contribution(key, node, round, std::move(values));
  }
  void enrol(KeyDirectory& directory) const { directory.emplace(node, key.public_key()); }

  static Seed seed(uint8_t tag) {
    Seed s{};
    s.fill(tag);
    s[31] = 0x5a;
    return s;
  }
};

inline std::vector<Signer> make_signers(size_t count, uint8_t first = 1) {
  std::vector<Signer> out;
  for (size_t i = 0; i < count; ++i) out.emplace_back(static_cast<uint8_t>(first + i));
  return out;
}

inline KeyDirectory directory_of(const std::vector<Signer>& signers) {
  KeyDirectory d;
  for (const Signer& s : signers) s.enrol(d);
  return d;
}

// Places a contribution as if it had been accepted, bypassing every check:
// lets a test build the exact state it wants to look at.
inline void place(AcfaState& state, const Contribution& c) {
  const Digest id = contribution_id(c);
  state.contributions.insert_or_assign(id, c);
  state.accepted.insert(id);
}

}  // namespace tavrin::testing_support

#endif  // TAVRIN_TESTS_CORE_SHIELD_SUPPORT_H_
