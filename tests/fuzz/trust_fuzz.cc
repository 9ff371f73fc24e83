// The trust ledger's decoder and merge over arbitrary bytes.
//
// Whatever decodes must re-encode to bytes that decode to the same ledger;
// merging a ledger into itself changes nothing; a received ledger, once
// merged into an empty one, holds no NaN and no negative value, scores every
// dimension in [0, 0.5] and yields a well-formed digest; and the merge of two
// such ledgers (the input split in two by its first byte) is commutative and
// idempotent.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/trust.h"

namespace {

void check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "trust_fuzz: %s\n", what);
    std::abort();
  }
}

// Ledger equality that counts every NaN equal to every other (a merge may
// quieten a signalling NaN, which changes its bits but not its meaning).
bool same(const tavrin::TrustLedger& a, const tavrin::TrustLedger& b) {
  if (a.peers.size() != b.peers.size()) return false;
  for (auto pa = a.peers.begin(), pb = b.peers.begin(); pa != a.peers.end(); ++pa, ++pb) {
    if (pa->first != pb->first || pa->second.size() != pb->second.size()) return false;
    for (auto da = pa->second.begin(), db = pb->second.begin(); da != pa->second.end();
         ++da, ++db) {
      if (da->first != db->first || da->second.size() != db->second.size()) return false;
      for (auto oa = da->second.begin(), ob = db->second.begin(); oa != da->second.end();
           ++oa, ++ob) {
        if (oa->first != ob->first) return false;
        const bool both_nan = std::isnan(oa->second.value) && std::isnan(ob->second.value);
        if (!both_nan && oa->second.value != ob->second.value) return false;
      }
    }
  }
  return true;
}

void check_received(const tavrin::TrustLedger& l) {
  const std::string body = tavrin::encode_ledger(l);
  auto again = tavrin::decode_ledger(body);
  check(again.has_value(), "an encoded ledger does not decode");
  check(tavrin::encode_ledger(*again) == body, "decode-encode is not a round trip");
  check(same(*again, l), "the re-decoded ledger differs");

  tavrin::TrustLedger self = l;
  tavrin::merge_ledger(self, l);
  // The merge floors negative and NaN values only where a side is missing;
  // with both sides present it keeps the larger, which is the value itself.
  check(same(self, l), "merging a ledger into itself changed it");

  tavrin::TrustLedger merged;
  tavrin::merge_ledger(merged, l);
  for (const auto& [peer, dims] : merged.peers) {
    for (const auto& [dim, observers] : dims) {
      for (const auto& [observer, e] : observers) {
        check(!std::isnan(e.value) && e.value >= 0.0, "a merged value is NaN or negative");
      }
    }
    for (std::string_view d : tavrin::kTrustDimensions) {
      const double t = tavrin::dimension_trust(merged, peer, d);
      check(t >= 0.0 && t <= tavrin::kUnreportedTrust,
            "a dimension trust is outside [0, the unreported score]");
    }
    // "name:d.dddddd" six times, joined by five bars.
    size_t width = 5;
    for (std::string_view d : tavrin::kTrustDimensions) width += d.size() + 1 + 8;
    check(tavrin::trust_digest_piece(merged, peer).size() == width,
          "a digest piece is not six fixed-width numbers");
  }
  check(tavrin::trust_digest(merged).size() == 64, "the digest is not 64 hex digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto l = tavrin::decode_ledger(input)) check_received(*l);

  if (size < 1) return 0;
  const size_t cut = 1 + std::min<size_t>(data[0], size - 1);
  auto a = tavrin::decode_ledger(input.substr(1, cut - 1));
  auto b = tavrin::decode_ledger(input.substr(cut));
  if (!a || !b) return 0;
  tavrin::TrustLedger na, nb;  // as a replica holds them: floored, no NaN
  tavrin::merge_ledger(na, *a);
  tavrin::merge_ledger(nb, *b);
  tavrin::TrustLedger ab = na, ba = nb;
  tavrin::merge_ledger(ab, nb);
  tavrin::merge_ledger(ba, na);
  check(ab == ba, "the merge is not commutative");
  tavrin::TrustLedger twice = ab;
  tavrin::merge_ledger(twice, nb);
  check(twice == ab, "the merge is not idempotent");
  check(tavrin::trust_digest(ab) == tavrin::trust_digest(ba), "equal ledgers digest differently");
  return 0;
}
