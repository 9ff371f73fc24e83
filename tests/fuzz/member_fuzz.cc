// The member announcement decoder over arbitrary bodies: it never crashes,
// accepts only names of a valid length, and the state keeps a member exactly
// when the decoder accepts the body.
#include <chrono>
#include <cstdint>
#include <string>

#include "net/member.h"
#include "tests/fuzz/support.h"

using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto a = tavrin::net::decode_member(body, "room");
  if (a) {
    check(!a->node_id.empty() && a->node_id.size() <= tavrin::net::kMaxNodeIdBytes,
          "accepted a name of the wrong length");
  }
  tavrin::BlackboardState st;
  tavrin::net::accept_member(st, body, "room", std::chrono::system_clock::time_point{});
  check(st.members.size() == (a ? 1u : 0u), "kept a member the decoder refused");
  return 0;
}
