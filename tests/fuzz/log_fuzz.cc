// The log scan over a file made from the input, checked against a scan
// written here from the record layout. Half the inputs are taken as the file
// itself; the other half describe a file of real records (with checksums that
// hold) mixed with damaged ones, so that the scan gets past the checksums.
// The payload found is then decoded and merged as construction does, by
// the version its record names (1: a v1 state, 2: the signed store, 3: a
// change of it).
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/beliefs.h"
#include "core/state.h"
#include "tests/fuzz/support.h"

using tavrin::fuzz::check;

namespace {

uint32_t crc32_bitwise(std::string_view s) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

uint32_t get_be32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}

std::string record(std::string_view payload, char version = '2') {
  std::string out("TVR");
  out.push_back(version);
  put_be32(out, static_cast<uint32_t>(payload.size()));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size());
  out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  out.append(payload);
  put_be32(out, crc32_bitwise(out));
  return out;
}

struct Expected {
  std::optional<std::string> payload;
  uint8_t version = 0;
  uint64_t intact_end = 0;
  bool damaged_tail = false;
};

Expected reference_scan(std::string_view file) {
  Expected e;
  size_t pos = 0;
  while (pos < file.size()) {
    const std::string_view rest = file.substr(pos);
    if (rest.size() < 40 || (rest.substr(0, 4) != "TVR1" && rest.substr(0, 4) != "TVR2" &&
                            rest.substr(0, 4) != "TVR3")) {
      e.damaged_tail = true;
      return e;
    }
    const uint64_t n = get_be32(rest.substr(4));
    if (rest.size() < 44 + n) {
      e.damaged_tail = true;
      return e;
    }
    const std::string_view payload = rest.substr(40, n);
    if (record(payload, rest[3]) != rest.substr(0, 44 + n)) {
      e.damaged_tail = true;
      return e;
    }
    e.payload = std::string(payload);
    e.version = static_cast<uint8_t>(rest[3] - '0');
    pos += 44 + n;
    e.intact_end = pos;
  }
  return e;
}

// Input as a recipe: per piece a control byte, a length byte and that many
// payload bytes. The control byte chooses a whole record, one with a wrong
// checksum, a cut record or raw bytes.
std::string file_from_recipe(std::string_view in) {
  std::string file;
  size_t i = 0;
  while (i + 2 <= in.size()) {
    const uint8_t ctl = static_cast<uint8_t>(in[i]);
    const size_t len = std::min<size_t>(static_cast<uint8_t>(in[i + 1]), in.size() - i - 2);
    const std::string_view body = in.substr(i + 2, len);
    i += 2 + len;
    std::string rec = record(body, (ctl & 0x40) ? '1' : (ctl & 0x80) ? '3' : '2');
    switch (ctl % 8) {
      case 5:  // a flipped byte somewhere in the record
        rec[ctl % rec.size()] ^= static_cast<char>(1 + (ctl >> 3));
        break;
      case 6:  // cut short
        rec.resize(ctl % rec.size());
        break;
      case 7:  // not a record at all
        rec = std::string(body);
        break;
      default:
        break;
    }
    file += rec;
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in = tavrin::fuzz::as_text(data + 1, size - 1);
  const std::string file = (data[0] & 1) ? file_from_recipe(in) : std::string(in);

  static const std::string path = tavrin::fuzz::scratch_dir() + "/log.tavrin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "cannot write the log file");
  check(::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()), "short write");
  ::close(fd);

  tavrin::LogScan scan;
  {
    tavrin::fuzz::HeapWatch heap;
    scan = tavrin::scan_log(path);
    // The scan holds at most two payloads and its read buffer; a forged
    // length must not reach the allocator.
    check(heap.peak() <= 2 * file.size() + (1 << 20), "scan allocated beyond the file");
  }
  const Expected want = reference_scan(file);
  check(!scan.read_error, "read error on a plain file");
  check(scan.payload == want.payload, "payload differs from the reference scan");
  check(scan.intact_end == want.intact_end, "intact end differs from the reference scan");
  check(scan.damaged_tail == want.damaged_tail, "damaged tail differs from the reference scan");
  check(scan.payload_version == want.version || !scan.payload, "version differs");
  check(tavrin::make_log_record(want.payload.value_or("")) == record(want.payload.value_or("")),
        "record built differently");
  check(tavrin::make_log_record(want.payload.value_or(""), tavrin::kLogVersionV1) ==
            record(want.payload.value_or(""), '1'),
        "v1 record built differently");

  if (scan.payload) {
    tavrin::Beliefs replica;
    tavrin::merge_logged(replica, *scan.payload, scan.payload_version);
  }
  return 0;
}
