// Raw DEFLATE (RFC 1951: no zlib or gzip wrapper), on libdeflate.
//
// libdeflate rather than zlib: on a 1 MB encoded OR-Set state it compresses
// at level 6 and inflates several times faster (bench/frame_bench measures
// both), and it writes the same format, so any conforming inflater reads it.
#ifndef TAVRIN_NET_DEFLATE_H_
#define TAVRIN_NET_DEFLATE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::net {

inline constexpr int kDeflateLevel = 6;

// The compressed bytes, or nothing when the output would not be shorter
// than `max_out` bytes (callers then store the input as it is).
std::optional<std::string> deflate_raw(std::string_view input, size_t max_out);

// The inflated bytes, or nothing when the stream is corrupt or would inflate
// to more than `limit` bytes. Never holds more than `limit` output bytes,
// whatever the stream claims.
std::optional<std::string> inflate_raw(std::string_view input, size_t limit);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_DEFLATE_H_
