// Interned text: one shared, immutable copy per distinct string in the
// process, reference-counted so that a text nobody uses any more goes away.
//
// Replica ids are the reason: every tag of the L1 store names one, an id is
// 81 bytes, and a state holds thousands of tags of a handful of replicas. A
// tag that holds a pointer to the one copy costs 8 bytes for it; and since
// equal texts always share a copy, equality is a pointer comparison.
//
// Thread-safe: states are decoded on the runtime's threads and merged under
// the state lock on another, so handles are taken, copied and dropped from
// any thread. Copies only touch an atomic count; taking a handle by text and
// dropping the last one take the pool's mutex.
#ifndef TAVRIN_CORE_INTERN_H_
#define TAVRIN_CORE_INTERN_H_

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

class Interned {
 public:
  // The empty text; it needs no pool entry.
  Interned() = default;
  Interned(std::string_view text);  // NOLINT: a handle stands in for its text
  Interned(const std::string& text) : Interned(std::string_view(text)) {}  // NOLINT
  Interned(const char* text) : Interned(std::string_view(text)) {}         // NOLINT
  Interned(const Interned& other) noexcept : entry_(other.entry_) { retain(); }
  Interned(Interned&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
  Interned& operator=(const Interned& other) noexcept;
  Interned& operator=(Interned&& other) noexcept;
  ~Interned() { release(); }

  const std::string& str() const;
  operator std::string_view() const { return str(); }  // NOLINT
  size_t size() const { return str().size(); }
  bool empty() const { return entry_ == nullptr; }

  // Equal texts share one entry.
  bool operator==(const Interned& other) const { return entry_ == other.entry_; }
  // Byte order of the texts.
  std::strong_ordering operator<=>(const Interned& other) const;
  bool operator==(const std::string& text) const { return str() == text; }
  bool operator==(std::string_view text) const { return str() == text; }
  bool operator==(const char* text) const { return str() == text; }

  // Distinct texts in the pool (for tests and benchmarks).
  static size_t pool_size();

 private:
  struct Entry;
  void retain() const noexcept;
  void release() noexcept;

  Entry* entry_ = nullptr;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_INTERN_H_
