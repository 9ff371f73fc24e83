// The codec's readers over arbitrary bytes, driven by the input itself: each
// step takes one byte that picks a reader, then reads. Whatever a reader
// returns must be what its writer turns back into the same value, and it
// must consume exactly the bytes it was made of.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/codec.h"
#include "tests/fuzz/support.h"

namespace {

using tavrin::fuzz::check;

// An independent UTF-8 check: decode each code point, then refuse overlong
// forms, surrogates and anything above U+10FFFF.
bool utf8_by_decoding(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    int len;
    uint32_t cp;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < static_cast<size_t>(len)) return false;
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

size_t shortest_varint_size(uint64_t v) {
  std::string buf;
  tavrin::write_varint(buf, v);
  return buf.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tavrin::Reader r(input);
  while (!r.at_end()) {
    const uint8_t op = static_cast<uint8_t>(r.read_raw(1).value()[0]);
    const size_t before = r.remaining();
    const std::string_view rest = std::string_view(input).substr(input.size() - before);
    auto consumed = [&] { return before - r.remaining(); };
    bool ok = true;
    switch (op % 7) {
      case 0: {
        auto v = r.read_varint();
        if (!(ok = v.has_value())) break;
        check(consumed() >= 1 && consumed() <= 10, "varint length");
        check(consumed() >= shortest_varint_size(*v), "varint shorter than its shortest form");
        std::string again;
        tavrin::write_varint(again, *v);
        tavrin::Reader back(again);
        check(back.read_varint() == *v && back.at_end(), "varint round trip");
        if (consumed() == again.size()) check(rest.substr(0, consumed()) == again, "shortest form");
        break;
      }
      case 1: {
        auto v = r.read_varint32();
        if (!(ok = v.has_value())) break;
        check(consumed() <= 5, "varint32 length");
        // Where the 32-bit reader succeeds, the 64-bit one reads the same.
        tavrin::Reader wide(rest);
        check(wide.read_varint() == uint64_t{*v} && wide.remaining() == r.remaining(),
              "varint32 agrees with varint");
        break;
      }
      case 2: {
        auto v = r.read_zigzag();
        if (!(ok = v.has_value())) break;
        std::string again;
        tavrin::write_zigzag(again, *v);
        tavrin::Reader back(again);
        check(back.read_zigzag() == *v && back.at_end(), "zigzag round trip");
        break;
      }
      case 3:
      case 4: {
        const bool text = op % 7 == 4;
        auto v = text ? r.read_string() : r.read_bytes();
        if (!v) {
          ok = false;
          // A string that fails only for its text must be one the byte
          // reader takes and the UTF-8 check refuses.
          if (text && v.error() == tavrin::CodecError::BadUtf8) {
            tavrin::Reader raw(rest);
            auto b = raw.read_bytes();
            check(b.has_value() && !tavrin::is_utf8(*b), "BadUtf8 on valid text");
          }
          break;
        }
        check(v->data() >= input.data() && v->data() + v->size() <= input.data() + input.size(),
              "a view outside the input");
        if (text) check(tavrin::is_utf8(*v), "read_string returned invalid UTF-8");
        check(tavrin::is_utf8(*v) == utf8_by_decoding(*v), "is_utf8 disagrees with a decoder");
        std::string again;
        tavrin::write_bytes(again, *v);
        check(again.size() <= consumed(), "bytes longer than consumed");
        tavrin::Reader back(again);
        check(back.read_bytes() == *v && back.at_end(), "bytes round trip");
        break;
      }
      case 5: {
        auto v = r.read_f64();
        if (!(ok = v.has_value())) break;
        check(consumed() == 8, "f64 size");
        std::string again;
        tavrin::write_f64(again, *v);
        check(again == rest.substr(0, 8), "f64 bits round trip");
        break;
      }
      case 6: {
        const uint64_t count = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) * 1000003ull;
        const size_t hint = r.reserve_hint(count, op % 5);
        check(hint <= count && hint <= r.remaining() && hint <= tavrin::kMaxReserve,
              "reserve hint above what the input can hold");
        break;
      }
    }
    if (!ok) break;  // a failed read leaves the cursor unspecified
  }
  return 0;
}
