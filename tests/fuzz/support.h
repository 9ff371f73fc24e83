// Shared by the fuzz targets: checks that abort with a message (so libFuzzer
// saves the input), a heap meter, and a private scratch directory.
#ifndef TAVRIN_TESTS_FUZZ_SUPPORT_H_
#define TAVRIN_TESTS_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/identity.h"
#include "core/text.h"

namespace tavrin::fuzz {

// Aborts, naming what did not hold, when cond is false.
void check(bool cond, const char* what);

// The most heap bytes live at once while a watch was running, above what was
// live when it started. Decoders must stay within a small multiple of their
// input: a forged count or length must never reach the allocator.
// Counted through AddressSanitizer's allocator hooks (heap.cc).
class HeapWatch {
 public:
  HeapWatch();
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;
  size_t peak() const;
};

// A directory of this process's own, created on first use, removed at exit.
const std::string& scratch_dir();

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// prefix followed by the decimal number (built by appending: GCC 12 warns
// falsely about "literal" + std::string at -O3).
inline std::string numbered(std::string_view prefix, uint64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Incarnation 1 of the identity whose public key is given: the id a writer
// of the fuzz fixtures signs under.
inline std::string first_incarnation(const PublicKey& key) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) +
         ":0000000000000001";
}

}  // namespace tavrin::fuzz

#endif  // TAVRIN_TESTS_FUZZ_SUPPORT_H_
