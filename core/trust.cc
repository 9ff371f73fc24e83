#include "core/trust.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/hash.h"

namespace tavrin {

namespace {

// Which of two entries under one key the merge keeps: the larger value, and
// between equal values the larger signature, so that the choice does not
// depend on the order in which they arrive. NaN never outranks.
bool outranks(const Evidence& a, const Evidence& b) {
  if (a.value > b.value) return true;
  return a.value == b.value && a.signature > b.signature;
}

constexpr std::string_view kEvidenceDomain{"tavrin-trust-v1\0", 16};

std::string_view as_chars(const Signature& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

std::string key_hex(const PublicKey& key) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The entry under (peer, dimension, observer), created when missing; the
// bookkeeping of the bounds counts a created one.
Evidence& entry_at(TrustLedger& ledger, std::string_view peer, std::string_view dimension,
                   std::string_view observer, bool foreign) {
  // try_emplace with a string_view key needs a std::string; the lookups
  // first avoid building one for levels that already exist.
  auto p = ledger.peers.find(peer);
  if (p == ledger.peers.end()) p = ledger.peers.try_emplace(std::string(peer)).first;
  auto d = p->second.find(dimension);
  if (d == p->second.end()) d = p->second.try_emplace(std::string(dimension)).first;
  auto o = d->second.find(observer);
  if (o == d->second.end()) {
    o = d->second.try_emplace(std::string(observer)).first;
    auto c = ledger.per_observer.find(observer);
    if (c == ledger.per_observer.end()) {
      c = ledger.per_observer.try_emplace(std::string(observer), 0).first;
    }
    ++c->second;
    if (foreign) ++ledger.foreign_entries;
  }
  return o->second;
}

const Evidence* find_entry(const TrustLedger& ledger, std::string_view peer,
                           std::string_view dimension, std::string_view observer) {
  const auto p = ledger.peers.find(peer);
  if (p == ledger.peers.end()) return nullptr;
  const auto d = p->second.find(dimension);
  if (d == p->second.end()) return nullptr;
  const auto o = d->second.find(observer);
  return o == d->second.end() ? nullptr : &o->second;
}

size_t entries_of(const TrustLedger& ledger, std::string_view observer) {
  const auto c = ledger.per_observer.find(observer);
  return c == ledger.per_observer.end() ? 0 : c->second;
}

}  // namespace

std::string evidence_message(std::string_view peer, std::string_view dimension, double value) {
  std::string text(kEvidenceDomain);
  write_bytes(text, peer);
  write_bytes(text, dimension);
  write_f64(text, value);
  return text;
}

SignedEvidence sign_evidence(const SigningKey& key, std::string_view peer,
                             std::string_view dimension, double value) {
  SignedEvidence e{std::string(peer), std::string(dimension), key.public_key(), value, {}};
  const std::string sig = key.sign(evidence_message(peer, dimension, value));
  std::memcpy(e.signature.data(), sig.data(), e.signature.size());
  return e;
}

bool record_signed_evidence(TrustLedger& ledger, const SigningKey& key, std::string_view peer,
                            std::string_view dimension, double amount) {
  const std::string observer = key_hex(key.public_key());
  const Evidence* held = find_entry(ledger, peer, dimension, observer);
  if (held == nullptr && entries_of(ledger, observer) >= kMaxEntriesPerObserver) return false;
  const double old = held == nullptr ? 0.0 : held->value;
  const double next = std::fmax(old + amount, old);
  // An unchanged value that is already signed needs no new signature.
  if (held != nullptr && next == old) return true;
  Evidence& e = entry_at(ledger, peer, dimension, observer, false);
  e.value = next;
  e.signature = sign_evidence(key, peer, dimension, next).signature;
  ++ledger.own_version;
  return true;
}

Taken merge_signed(TrustLedger& ledger, const SignedEvidence& entry, std::string_view own,
                   size_t* budget) {
  // Evidence is a non-negative amount; anything else cannot raise a value.
  if (!(entry.value >= 0.0)) return Taken::kNotLarger;
  const std::string observer = key_hex(entry.observer);
  const Evidence incoming{entry.value, entry.signature};
  const Evidence* held = find_entry(ledger, entry.peer, entry.dimension, observer);
  if (held != nullptr && !outranks(incoming, *held)) return Taken::kNotLarger;
  const bool foreign = observer != own;
  if (held == nullptr) {
    // Bounds before the signature: an entry past them costs no check.
    if (entries_of(ledger, observer) >= kMaxEntriesPerObserver) return Taken::kOverBound;
    if (foreign && ledger.foreign_entries >= kMaxTrustEntries) return Taken::kOverBound;
  }
  if (*budget == 0) return Taken::kNoBudget;
  --*budget;
  if (!verify(entry.observer, evidence_message(entry.peer, entry.dimension, entry.value),
              as_chars(entry.signature))) {
    return Taken::kBadSignature;
  }
  entry_at(ledger, entry.peer, entry.dimension, observer, foreign) = incoming;
  if (!foreign) ++ledger.own_version;
  return Taken::kKept;
}

std::vector<SignedEvidence> signed_entries(const TrustLedger& ledger,
                                           std::optional<std::string_view> observer) {
  std::vector<SignedEvidence> out;
  for (const auto& [peer, dims] : ledger.peers) {
    for (const auto& [dimension, observers] : dims) {
      for (const auto& [name, e] : observers) {
        if (observer && name != *observer) continue;
        if (e.signature == Signature{}) continue;
        auto key = public_key_of(name);
        if (!key || name.size() != 64) continue;
        out.push_back(SignedEvidence{peer, dimension, *key, e.value, e.signature});
      }
    }
  }
  return out;
}

size_t signed_size(const SignedEvidence& e) {
  std::string tmp;
  write_varint(tmp, e.peer.size());
  write_varint(tmp, e.dimension.size());
  return tmp.size() + e.peer.size() + e.dimension.size() + 32 + 8 + 64;
}

void encode_signed(std::span<const SignedEvidence> entries, std::string& out) {
  write_varint(out, kSignedTrustVersion);
  write_varint(out, entries.size());
  for (const SignedEvidence& e : entries) {
    write_bytes(out, e.peer);
    write_bytes(out, e.dimension);
    write_raw(out, {reinterpret_cast<const char*>(e.observer.data()), e.observer.size()});
    write_f64(out, e.value);
    write_raw(out, as_chars(e.signature));
  }
}

std::optional<std::vector<SignedEvidence>> decode_signed(std::string_view body) {
  Reader in(body);
  auto version = in.read_varint();
  if (!version || *version != kSignedTrustVersion) return std::nullopt;
  auto count = in.read_varint();
  if (!count) return std::nullopt;
  std::vector<SignedEvidence> out;
  out.reserve(in.reserve_hint(*count, 2 + 32 + 8 + 64));
  for (uint64_t i = 0; i < *count; ++i) {
    auto peer = in.read_string();
    if (!peer) return std::nullopt;
    auto dimension = in.read_string();
    if (!dimension) return std::nullopt;
    auto key = in.read_raw(32);
    if (!key) return std::nullopt;
    auto value = in.read_f64();
    if (!value) return std::nullopt;
    auto sig = in.read_raw(64);
    if (!sig) return std::nullopt;
    SignedEvidence& e = out.emplace_back();
    e.peer = *peer;
    e.dimension = *dimension;
    std::memcpy(e.observer.data(), key->data(), 32);
    e.value = *value;
    std::memcpy(e.signature.data(), sig->data(), 64);
  }
  if (!in.at_end()) return std::nullopt;
  return out;
}

void record_evidence(TrustLedger& ledger, std::string_view peer, std::string_view dimension,
                     std::string_view observer, double amount) {
  Evidence& e = entry_at(ledger, peer, dimension, observer, false);
  // fmax drops a NaN operand, so a NaN amount (old + NaN is NaN) keeps old,
  // and a non-positive amount can never pull the value down.
  e.value = std::fmax(e.value + amount, e.value);
}

double dimension_trust(const TrustLedger& ledger, std::string_view peer,
                       std::string_view dimension) {
  const auto p = ledger.peers.find(peer);
  if (p == ledger.peers.end()) return kUnreportedTrust;
  const auto d = p->second.find(dimension);
  if (d == p->second.end()) return kUnreportedTrust;
  double sum = -0.0;
  for (const auto& [observer, evidence] : d->second) sum += evidence.value;
  // A NaN sum (a NaN or +inf/-inf pair) scores 0; a negative one (only in a
  // ledger built by hand) is held at the unreported trust, so nothing
  // scores above it.
  return kUnreportedTrust * std::fmin(1.0, std::fmax(0.0, 1.0 - sum));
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
    // A peer or dimension with nothing under it is kept as well.
    auto& local_dims = local.peers[peer];
    for (const auto& [dimension, observers] : dims) {
      local_dims[dimension];
      for (const auto& [observer, value] : observers) {
        // A missing local entry counts as 0, which also floors a negative
        // received value; a NaN never outranks.
        Evidence& e = entry_at(local, peer, dimension, observer, false);
        if (outranks(value, e)) e = value;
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
        write_f64(out, value.value);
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
        observers.insert_or_assign(std::string(*observer), Evidence{*value, {}});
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
