// The piece decoder and a reassembler over arbitrary arrivals. The input is
// a sequence of records: a length byte n, then n bytes of a piece body (the
// first bytes standing in for the id when they are few, so that pieces of
// one id come often); n = 0 is a beat passing. Checks: a piece that decodes
// encodes to one that decodes to the same fields; the reassembler never
// holds more than its bounds; whatever it gives out hashes to the id its
// pieces named.
#include <cstdint>
#include <string>

#include "core/hash.h"
#include "net/piece.h"
#include "tests/fuzz/support.h"

using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::net::PieceLimits limits;
  limits.message_bytes = 4096;
  limits.held_bytes = 2048;
  limits.open_messages = 4;
  limits.expiry_beats = 3;
  limits.remembered = 4;
  tavrin::net::Reassembler r(limits);
  const std::string_view input = tavrin::fuzz::as_text(data, size);
  size_t at = 0;
  while (at < input.size()) {
    const size_t n = static_cast<uint8_t>(input[at++]);
    if (n == 0) {
      r.tick();
      continue;
    }
    std::string body(input.substr(at, n));
    at += body.size();
    if (body.empty()) break;  // a length byte at the very end
    // Short records name one of a few ids: the id of the first byte's
    // number, then the rest of the header and the slice.
    if (body.size() < 40) {
      const tavrin::Digest id = tavrin::sha256(std::string(1, body[0] % 4));
      body = std::string(tavrin::as_view(id)) + body.substr(1);
    }
    if (auto p = tavrin::net::decode_piece(body)) {
      // Readers accept longer varints than writers emit: the fields, not
      // the bytes, must come back.
      const std::string again = tavrin::net::encode_piece(*p);
      auto q = tavrin::net::decode_piece(again);
      check(q && q->id == p->id && q->index == p->index && q->count == p->count &&
                q->inner == p->inner && q->bytes == p->bytes,
            "a piece does not decode from its own encoding");
      check(again.size() <= body.size(), "an encoding longer than what it came from");
    }
    std::optional<tavrin::Digest> named;
    if (body.size() >= 32) {
      named.emplace();
      std::copy(body.begin(), body.begin() + 32, reinterpret_cast<char*>(named->data()));
    }
    if (auto whole = r.add(body)) {
      check(named && tavrin::sha256(*whole) == *named, "a message that does not hash to its id");
    }
    check(r.held_bytes() <= limits.held_bytes, "held bytes over the bound");
    check(r.open_messages() <= limits.open_messages, "open messages over the bound");
  }
  return 0;
}
