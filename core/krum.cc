#include "core/krum.h"

#include <algorithm>
#include <string>
#include <tuple>

#include <immintrin.h>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/fixed.h"

namespace tavrin {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;
using BigUint = boost::multiprecision::cpp_int;

// Largest distance table kept in memory; beyond it (thousands of candidates)
// each row is recomputed when its score is taken, trading time for space.
constexpr size_t kMaxTableBytes = size_t{64} << 20;

// An exact squared distance of up to 192 bits: a sum of fewer than 2^64
// terms, each below 2^128, with the carries out of the low 128 bits counted.
struct Wide {
  uint64_t hi = 0;
  u128 lo = 0;
  friend bool operator<(const Wide& a, const Wide& b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
  }
};

uint64_t abs_diff(int64_t a, int64_t b) {
  // The difference of two int64 always fits in uint64 as a magnitude.
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Used only when every term and partial sum is proven below 2^64: the
// arithmetic is modulo 2^64 and therefore exact, and plain enough for the
// compiler to vectorise.
uint64_t distance64(const int64_t* a, const int64_t* b, size_t n) {
  uint64_t s = 0;
  for (size_t c = 0; c < n; ++c) {
    const uint64_t x = static_cast<uint64_t>(a[c]) - static_cast<uint64_t>(b[c]);
    s += x * x;
  }
  return s;
}

// Values moved to offsets from the smallest one, when every offset is below
// 2^31: a difference then fits in 32 bits, so the squares can be taken four
// at a time with 32x32->64 multiplies. Same proof as distance64: each term
// and the sum stay below 2^64, so wrapping 64-bit sums are exact.
uint64_t distance32_portable(const int32_t* a, const int32_t* b, size_t n) {
  uint64_t s = 0;
  for (size_t c = 0; c < n; ++c) {
    const int64_t x = static_cast<int64_t>(a[c]) - b[c];
    s += static_cast<uint64_t>(x * x);
  }
  return s;
}

__attribute__((target("avx2"))) uint64_t distance32_avx2(const int32_t* a, const int32_t* b,
                                                         size_t n) {
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
  size_t c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256i x = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + c)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + c)));
    // mul_epi32 squares the low (sign-extended) half of each 64-bit lane;
    // shifting by 32 brings the other half down.
    const __m256i high = _mm256_srli_epi64(x, 32);
    even = _mm256_add_epi64(even, _mm256_mul_epi32(x, x));
    odd = _mm256_add_epi64(odd, _mm256_mul_epi32(high, high));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(even, odd));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + distance32_portable(a + c, b + c, n - c);
}

using Distance32 = uint64_t (*)(const int32_t*, const int32_t*, size_t);

Distance32 pick_distance32() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? distance32_avx2 : distance32_portable;
}

// Used only when the sum is proven below 2^128.
u128 distance128(const int64_t* a, const int64_t* b, size_t n) {
  u128 s = 0;
  for (size_t c = 0; c < n; ++c) {
    const u128 x = abs_diff(a[c], b[c]);
    s += x * x;
  }
  return s;
}

Wide distance_wide(const int64_t* a, const int64_t* b, size_t n) {
  Wide w;
  for (size_t c = 0; c < n; ++c) {
    const u128 x = abs_diff(a[c], b[c]);
    const u128 sq = x * x;
    w.lo += sq;
    w.hi += w.lo < sq ? 1 : 0;
  }
  return w;
}

BigUint to_big(u128 v) {
  BigUint b = static_cast<uint64_t>(v >> 64);
  b <<= 64;
  b |= static_cast<uint64_t>(v);
  return b;
}

BigUint to_big(const Wide& w) {
  BigUint b = w.hi;
  b <<= 128;
  b |= to_big(w.lo);
  return b;
}

template <class S, class D>
S widen(const D& d) {
  if constexpr (std::is_same_v<S, BigUint>) {
    if constexpr (std::is_same_v<D, uint64_t>) {
      return BigUint(d);
    } else {
      return to_big(d);
    }
  } else {
    return static_cast<S>(d);
  }
}

// The sum of the k smallest entries of row (which it reorders).
template <class S, class D>
S sum_smallest(std::vector<D>& row, size_t k) {
  std::nth_element(row.begin(), row.begin() + static_cast<ptrdiff_t>(k - 1), row.end());
  S s = 0;
  for (size_t i = 0; i < k; ++i) s += widen<S>(row[i]);
  return s;
}

// Scores with distance type D and score type S, both proven wide enough by
// the caller, then the k best positions.
template <class D, class S, class DistanceFn>
std::vector<size_t> select_k(size_t n, size_t k, std::span<const Digest> ids, DistanceFn distance,
                             PairDistances* keep = nullptr) {
  std::vector<S> scores(n);
  std::vector<D> row(n - 1);
  const size_t pairs = n * (n - 1) / 2;
  if (pairs <= kMaxTableBytes / sizeof(D)) {
    // Each pair once; entry (i, j), i < j, lives at i*(2n-i-1)/2 + (j-i-1).
    std::vector<D> table(pairs);
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) table[at++] = distance(i, j);
    }
    const auto index = [n](size_t i, size_t j) { return i * (2 * n - i - 1) / 2 + (j - i - 1); };
    for (size_t i = 0; i < n; ++i) {
      size_t r = 0;
      for (size_t j = 0; j < n; ++j) {
        if (j != i) row[r++] = j < i ? table[index(j, i)] : table[index(i, j)];
      }
      scores[i] = sum_smallest<S>(row, k);
    }
    if constexpr (std::is_same_v<D, uint64_t>) {
      if (keep != nullptr) {
        keep->n = n;
        keep->table = std::move(table);
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      size_t r = 0;
      for (size_t j = 0; j < n; ++j) {
        if (j != i) row[r++] = distance(i, j);
      }
      scores[i] = sum_smallest<S>(row, k);
    }
  }

  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (scores[a] != scores[b]) return scores[a] < scores[b];
    if (ids[a] != ids[b]) return ids[a] < ids[b];
    return a < b;
  });
  order.resize(k);
  return order;
}

}  // namespace

std::vector<Candidate> eligible_contributions(const AcfaState& state, uint64_t round,
                                              const KeyDirectory& directory) {
  if (directory.empty()) return {};
  const std::set<uint64_t> convicted = convicted_set(state, directory);

  struct Taken {
    uint64_t node;
    Candidate candidate;
  };
  std::vector<Taken> taken;
  for (const auto& [key, c] : state.contributions) {
    if (c.round != round || convicted.contains(c.node)) continue;
    const auto signer = directory.find(c.node);
    if (signer == directory.end()) continue;
    // A check the state remembers passed under this very key for this id;
    // an id covers every signed byte.
    const auto done = state.verified.find(key);
    if (done != state.verified.end() && done->second.key == signer->second) {
      taken.push_back({c.node, {key, &c}});
      continue;
    }
    const Digest content = content_hash(c.values);
    if (!verify_signature(signer->second, round, content, c.signature)) continue;
    taken.push_back({c.node, {contribution_id(c, content), &c}});
  }

  // A signer with two or more vectors in the round is an equivocator whose
  // proof may not have arrived yet: none of its vectors counts.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const Taken& a, const Taken& b) { return a.node < b.node; });
  std::vector<Candidate> out;
  for (size_t i = 0; i < taken.size();) {
    size_t end = i + 1;
    while (end < taken.size() && taken[end].node == taken[i].node) ++end;
    if (end - i == 1) out.push_back(taken[i].candidate);
    i = end;
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.id < b.id; });

  // The modal length; the shorter one on a tie.
  std::map<size_t, size_t> per_length;
  for (const Candidate& c : out) ++per_length[c.contribution->values.size()];
  size_t modal = 0, best = 0;
  for (const auto& [length, count] : per_length) {
    if (count > best) {
      best = count;
      modal = length;
    }
  }
  std::erase_if(out, [&](const Candidate& c) { return c.contribution->values.size() != modal; });
  return out;
}

std::vector<size_t> krum_select(std::span<const std::span<const int64_t>> vectors,
                                std::span<const Digest> ids, uint64_t f, PairDistances* keep) {
  if (keep != nullptr) *keep = {};
  const uint64_t n = vectors.size();
  if (f >= n || n - f < 3) return {};
  const size_t k = static_cast<size_t>(n - f - 2);

  // The value range bounds every term: |a - b| <= hi - lo.
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  size_t longest = 0;
  for (const auto& v : vectors) {
    longest = std::max(longest, v.size());
    for (int64_t x : v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  const uint64_t span = longest == 0 ? 0 : abs_diff(hi, lo);
  const u128 term = static_cast<u128>(span) * span;  // below 2^128
  u128 bound = 0;
  const bool bound_fits = !__builtin_mul_overflow(term, static_cast<u128>(longest), &bound);

  const auto at = [&](size_t i, size_t j) {
    return std::make_tuple(vectors[i].data(), vectors[j].data(),
                           std::min(vectors[i].size(), vectors[j].size()));
  };
  if (bound_fits && bound <= UINT64_MAX && span < (uint64_t{1} << 31)) {
    // Offsets from lo below 2^31, one contiguous row per candidate.
    std::vector<size_t> start(n + 1, 0);
    for (size_t i = 0; i < n; ++i) start[i + 1] = start[i] + vectors[i].size();
    std::vector<int32_t> packed(start[n]);
    for (size_t i = 0; i < n; ++i) {
      int32_t* row = packed.data() + start[i];
      for (size_t c = 0; c < vectors[i].size(); ++c) {
        row[c] =
            static_cast<int32_t>(static_cast<uint64_t>(vectors[i][c]) - static_cast<uint64_t>(lo));
      }
    }
    static const Distance32 distance32 = pick_distance32();
    return select_k<uint64_t, u128>(n, k, ids, [&](size_t i, size_t j) {
      return distance32(packed.data() + start[i], packed.data() + start[j],
                        std::min(vectors[i].size(), vectors[j].size()));
    }, keep);
  }
  if (bound_fits && bound <= UINT64_MAX) {
    // Scores: k sums below 2^64 each stay below 2^128.
    return select_k<uint64_t, u128>(n, k, ids, [&](size_t i, size_t j) {
      const auto [a, b, len] = at(i, j);
      return distance64(a, b, len);
    }, keep);
  }
  if (bound_fits) {
    const auto distance = [&](size_t i, size_t j) {
      const auto [a, b, len] = at(i, j);
      return distance128(a, b, len);
    };
    u128 score_bound = 0;
    if (!__builtin_mul_overflow(bound, static_cast<u128>(k), &score_bound)) {
      return select_k<u128, u128>(n, k, ids, distance);
    }
    return select_k<u128, BigUint>(n, k, ids, distance);
  }
  return select_k<Wide, BigUint>(n, k, ids, [&](size_t i, size_t j) {
    const auto [a, b, len] = at(i, j);
    return distance_wide(a, b, len);
  });
}

std::vector<int64_t> floor_mean(std::span<const std::span<const int64_t>> vectors) {
  if (vectors.empty()) return {};
  size_t length = vectors.front().size();
  for (const auto& v : vectors) length = std::min(length, v.size());
  // Fewer than 2^64 values below 2^63 in magnitude: the sums fit in 128 bits.
  std::vector<i128> sums(length, 0);
  for (const auto& v : vectors) {
    for (size_t c = 0; c < length; ++c) sums[c] += v[c];
  }
  const i128 m = static_cast<i128>(vectors.size());
  std::vector<int64_t> mean(length);
  for (size_t c = 0; c < length; ++c) {
    i128 q = sums[c] / m;
    if (sums[c] % m != 0 && sums[c] < 0) --q;  // toward minus infinity
    mean[c] = static_cast<int64_t>(q);
  }
  return mean;
}

Digest none_root(uint64_t round) {
  uint8_t be[8];
  store_be64(be, round);
  return sha256({std::string_view("none|"), std::string_view(reinterpret_cast<char*>(be), 8)});
}

Digest aggregate_root(std::span<const int64_t> mean) {
  std::string text = "agg|";
  append_canonical_text(text, mean);
  return sha256(text);
}

RoundAggregate aggregate_candidates(const std::vector<Candidate>& candidates, uint64_t round,
                                    uint64_t f) {
  std::vector<std::span<const int64_t>> vectors;
  std::vector<Digest> ids;
  vectors.reserve(candidates.size());
  ids.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    vectors.emplace_back(c.contribution->values);
    ids.push_back(c.id);
  }
  const std::vector<size_t> selected = krum_select(vectors, ids, f);
  if (selected.empty()) return {std::nullopt, none_root(round)};
  std::vector<std::span<const int64_t>> chosen;
  chosen.reserve(selected.size());
  for (size_t i : selected) chosen.push_back(vectors[i]);
  std::vector<int64_t> mean = floor_mean(chosen);
  const Digest root = aggregate_root(mean);
  return {std::move(mean), root};
}

RoundAggregate aggregate_round(const AcfaState& state, uint64_t round,
                               const KeyDirectory& directory, uint64_t f) {
  return aggregate_candidates(eligible_contributions(state, round, directory), round, f);
}

}  // namespace tavrin
