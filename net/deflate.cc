#include "net/deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace tavrin::net {

namespace {

// A compressor at level 6 holds a few hundred KB of tables: one per thread,
// made on first use, instead of one per frame.
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_compressor* compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(
      libdeflate_alloc_compressor(kDeflateLevel));
  return c.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

void resize_uninitialised(std::string& s, size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The size is n, not the length the callback is handed: libstdc++ 12
  // passes the new capacity there, which may be larger.
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
#else
  s.resize(n);
#endif
}

}  // namespace

std::optional<std::string> deflate_raw(std::string_view input, size_t max_out) {
  libdeflate_compressor* c = compressor();
  if (c == nullptr || max_out == 0) return std::nullopt;
  std::string out;
  // Room for exactly the longest output worth having: libdeflate gives up
  // (returns 0) as soon as it would need more.
  resize_uninitialised(out, max_out - 1);
  const size_t n = libdeflate_deflate_compress(c, input.data(), input.size(), out.data(), out.size());
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::string> inflate_raw(std::string_view input, size_t limit) {
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return std::nullopt;
  // libdeflate inflates into a buffer of fixed size and says when it was too
  // small. The stream does not announce its length, so start from a guess
  // that fits typical states (they shrink four- to eightfold) and double up
  // to the limit; a stream that does not fit the limit itself is refused.
  // A deflate bomb therefore costs at most about twice the limit in work and
  // the limit in memory, never more.
  size_t cap = std::min(limit, std::max<size_t>(input.size() * 8, 64 * 1024));
  std::string out;
  for (;;) {
    resize_uninitialised(out, cap);
    size_t got = 0;
    const libdeflate_result r =
        libdeflate_deflate_decompress(d, input.data(), input.size(), out.data(), cap, &got);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(got);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || cap >= limit) return std::nullopt;
    cap = cap > limit / 2 ? limit : cap * 2;
  }
}

}  // namespace tavrin::net
