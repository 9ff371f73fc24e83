// Received shield and trust frames, from arbitrary bytes to the merges.
//
// The replica starts with a few genuine contributions and some evidence.
// The first input byte picks the frame kind (shield or trust); the rest is
// the body. Whatever it holds, nothing crashes, no node is convicted (the
// input cannot carry a second signature by any key the replica knows, and
// the fuzzer holds no private key), a directory entry is only ever added
// under the node number its key hashes to, a known key never changes, and
// no stored evidence value goes down or becomes NaN.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/identity.h"
#include "core/state.h"
#include "core/trust.h"
#include "net/exchange.h"
#include "net/frame.h"

namespace {

void check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "exchange_fuzz: %s\n", what);
    std::abort();
  }
}

struct Fixture {
  std::vector<tavrin::SigningKey> keys;
  tavrin::BlackboardState base;

  Fixture() {
    for (uint8_t tag = 1; tag <= 3; ++tag) {
      tavrin::Seed seed{};
      seed.fill(tag);
      keys.push_back(tavrin::SigningKey::from_seed(seed));
    }
    for (const auto& k : keys)
      base.key_directory.emplace(tavrin::node_num_of(k.public_key()), k.public_key());
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint64_t node = tavrin::node_num_of(keys[i].public_key());
      tavrin::submit_contribution(
          base.acfa, tavrin::sign_contribution(keys[i], node, 1, {int64_t(i), 65536, -7}),
          base.key_directory);
    }
    tavrin::record_signed_evidence(base.trust, keys[0], "peer", "integrity", 0.3);
    tavrin::record_signed_evidence(base.trust, keys[1], "peer", "odd", 2.0);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Fixture& f = fixture();
  tavrin::BlackboardState st;
  tavrin::net::ExchangeBook book;
  st.key_directory = f.base.key_directory;
  st.acfa = f.base.acfa;
  st.trust = f.base.trust;
  const tavrin::TrustLedger before = st.trust;
  const tavrin::KeyDirectory keys_before = st.key_directory;

  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    tavrin::net::apply_shield(st, book, body);
  } else {
    tavrin::net::apply_signed_trust(st, book, body);
  }
  // A second, different look at the same bytes: as a whole frame.
  tavrin::net::apply_shield(st, book, std::string_view(reinterpret_cast<const char*>(data), size));

  check(tavrin::convicted_set(st.acfa, st.key_directory).empty(), "an honest node was convicted");
  for (const auto& [node, key] : st.key_directory) {
    check(tavrin::node_num_of(key) == node, "a directory entry is not self-certifying");
    auto old = keys_before.find(node);
    check(old == keys_before.end() || old->second == key, "a known key was replaced");
  }
  for (const auto& [peer, dims] : before.peers) {
    for (const auto& [dim, observers] : dims) {
      for (const auto& [observer, e] : observers) {
        const double now = st.trust.peers.at(peer).at(dim).at(observer).value;
        check(!std::isnan(now) && now >= e.value, "evidence went down");
      }
    }
  }
  for (std::string_view d : tavrin::kTrustDimensions) {
    check(tavrin::dimension_trust(st.trust, "peer", d) <=
                  tavrin::dimension_trust(before, "peer", d) ||
              !before.peers.at("peer").contains(std::string(d)),
          "trust in a reported dimension went up");
  // The fuzzer holds no private key: nothing it sends is taken.
  check(st.trust == before, "unsigned or forged evidence was taken");
  }
  // Whatever was merged goes out again as a frame that decodes.
  const std::string frame = tavrin::net::encode_shield(st.acfa.room_f, st.key_directory, st.acfa);
  check(tavrin::net::decode_shield(std::string_view(frame).substr(1)).has_value(),
        "an encoded shield frame does not decode");
  return 0;
}
