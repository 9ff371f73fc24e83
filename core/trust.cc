#include "core/trust.h"

#include <cmath>
#include <cstdio>

#include "core/hash.h"

namespace tavrin {

void record_evidence(TrustLedger& ledger, std::string_view peer, std::string_view dimension,
                     std::string_view observer, double amount) {
  // try_emplace with a string_view key needs a std::string; the lookups
  // first avoid building one for levels that already exist.
  auto p = ledger.peers.find(peer);
  if (p == ledger.peers.end()) p = ledger.peers.try_emplace(std::string(peer)).first;
  auto d = p->second.find(dimension);
  if (d == p->second.end()) d = p->second.try_emplace(std::string(dimension)).first;
  auto o = d->second.find(observer);
  if (o == d->second.end()) o = d->second.try_emplace(std::string(observer), 0.0).first;
  // fmax drops a NaN operand, so a NaN amount (old + NaN is NaN) keeps old,
  // and a non-positive amount can never pull the value down.
  o->second = std::fmax(o->second + amount, o->second);
}

double dimension_trust(const TrustLedger& ledger, std::string_view peer,
                       std::string_view dimension) {
  const auto p = ledger.peers.find(peer);
  if (p == ledger.peers.end()) return kUnreportedTrust;
  const auto d = p->second.find(dimension);
  if (d == p->second.end()) return kUnreportedTrust;
  if (d->second.empty()) return 1.0;
  double sum = -0.0;
  for (const auto& [observer, evidence] : d->second) sum += evidence;
  // A NaN sum (a NaN or +inf/-inf pair that came in by sync) scores 0.
  return std::fmax(0.0, 1.0 - sum);
}

double peer_trust(const TrustLedger& ledger, std::string_view peer) {
  double sum = 0.0;
  for (std::string_view d : kTrustDimensions) sum += dimension_trust(ledger, peer, d);
  return sum / static_cast<double>(kTrustDimensions.size());
}

double trust_weighted_mean(const TrustLedger& ledger,
                           std::span<const std::pair<std::string, double>> contributions) {
  if (contributions.empty()) return 0.0;
  double num = 0.0, den = 0.0;
  for (const auto& [peer, value] : contributions) {
    const double w = peer_trust(ledger, peer);
    num += w * value;
    den += w;
  }
  if (den > 0.0) return num / den;
  // Nobody is trusted at all: fall back to treating everyone alike.
  double sum = 0.0;
  for (const auto& c : contributions) sum += c.second;
  return sum / static_cast<double>(contributions.size());
}

void merge_ledger(TrustLedger& local, const TrustLedger& received) {
  for (const auto& [peer, dims] : received.peers) {
    auto& local_dims = local.peers[peer];
    for (const auto& [dimension, observers] : dims) {
      auto& local_obs = local_dims[dimension];
      for (const auto& [observer, value] : observers) {
        // A missing local entry counts as 0, which also floors a negative
        // received value; fmax ignores a NaN on either side.
        auto [it, inserted] = local_obs.try_emplace(observer, 0.0);
        it->second = std::fmax(it->second, value);
      }
    }
  }
}

void encode_ledger(const TrustLedger& ledger, std::string& out) {
  write_varint(out, ledger.peers.size());
  for (const auto& [peer, dims] : ledger.peers) {
    write_bytes(out, peer);
    write_varint(out, dims.size());
    for (const auto& [dimension, observers] : dims) {
      write_bytes(out, dimension);
      write_varint(out, observers.size());
      for (const auto& [observer, value] : observers) {
        write_bytes(out, observer);
        write_f64(out, value);
      }
    }
  }
}

std::string encode_ledger(const TrustLedger& ledger) {
  std::string out;
  encode_ledger(ledger, out);
  return out;
}

CodecResult<TrustLedger> decode_ledger(std::string_view body) {
// Propagates a reader error out of the decode; nothing partial escapes.
#define TAVRIN_READ(var, expr) \
  auto var = (expr);           \
  if (!var) return std::unexpected(var.error())

  Reader in(body);
  TrustLedger ledger;
  TAVRIN_READ(n_peers, in.read_varint());
  for (uint64_t i = 0; i < *n_peers; ++i) {
    TAVRIN_READ(peer, in.read_string());
    // A repeated key replaces the earlier entry at every level, as in every
    // other map the codec reads.
    auto& dims = ledger.peers[std::string(*peer)];
    dims.clear();
    TAVRIN_READ(n_dims, in.read_varint());
    for (uint64_t j = 0; j < *n_dims; ++j) {
      TAVRIN_READ(dimension, in.read_string());
      auto& observers = dims[std::string(*dimension)];
      observers.clear();
      TAVRIN_READ(n_obs, in.read_varint());
      for (uint64_t k = 0; k < *n_obs; ++k) {
        TAVRIN_READ(observer, in.read_string());
        TAVRIN_READ(value, in.read_f64());
        observers.insert_or_assign(std::string(*observer), *value);
      }
    }
  }
#undef TAVRIN_READ
  return ledger;
}

std::string trust_digest_piece(const TrustLedger& ledger, std::string_view peer) {
  std::string piece;
  piece.reserve(kTrustDimensions.size() * 22);
  for (std::string_view d : kTrustDimensions) {
    if (!piece.empty()) piece += '|';
    piece += d;
    piece += ':';
    // The trust is in [0, 1], so "%.6f" is always "d.dddddd".
    char num[32];
    const int n = std::snprintf(num, sizeof num, "%.6f", dimension_trust(ledger, peer, d));
    piece.append(num, static_cast<size_t>(n));
  }
  return piece;
}

std::string trust_digest(const TrustLedger& ledger) {
  // The text is small (about 130 bytes a peer), so it is built whole and
  // hashed once.
  std::string text;
  for (const auto& entry : ledger.peers) {
    text += entry.first;
    text += trust_digest_piece(ledger, entry.first);
  }
  return to_hex(sha256(text));
}

}  // namespace tavrin
