// The durable log: an append-only file of complete L1 snapshots.
//
// Record layout, integers big-endian:
//   0       4  magic "TVR1"
//   4       4  payload length n
//   8      32  SHA-256 of the payload
//   40      n  payload (the encoded OR-Set)
//   40+n    4  CRC-32 (zlib's) over bytes 0 .. 40+n-1
// Records follow each other with nothing between them and no file header.
#ifndef TAVRIN_CORE_LOG_H_
#define TAVRIN_CORE_LOG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

inline constexpr char kLogMagic[4] = {'T', 'V', 'R', '1'};
inline constexpr size_t kLogHeaderSize = 40;

struct LogScan {
  std::optional<std::string> payload;  // of the last intact record
  uint64_t intact_end = 0;             // offset just past that record
  bool damaged_tail = false;           // bytes after intact_end that are not a record
  bool read_error = false;             // a read failed for a reason other than EOF
};

// Scans the whole file. A missing or unreadable file gives an empty scan. A
// read error while reading a header discards every record (no payload); one
// inside a record ends the scan with the records before it.
LogScan scan_log(const std::string& path);
inline std::optional<std::string> load_log(const std::string& path) {
  return scan_log(path).payload;
}

// Builds one record around a payload; empty for a payload of 2^32 bytes or
// more, which the format cannot hold (append_snapshot then writes nothing).
std::string make_log_record(std::string_view payload);

class LogWriter {
 public:
  // Opens (creating 0666 before umask) for appending. intact_end is where the
  // last intact record ends: a damaged tail past it is cut off before the
  // first append so that later records stay readable. Nothing when the file
  // cannot be opened.
  //
  // The cut is decided at the first append, not at open: the file is scanned
  // again from intact_end as it is then (another writer in this process may
  // have appended intact records meanwhile) and cut at the first damaged
  // point only. Never cut when that scan hits a read error. An append that
  // fails part-way arms the same check for the next append.
  static std::unique_ptr<LogWriter> open_for_append(const std::string& path, uint64_t intact_end);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends one record holding the payload. Failures are dropped: the caller
  // has nothing to do about them and the in-memory state is unaffected.
  void append_snapshot(std::string_view payload);
  // Bytes the last successful append wrote (for benchmarks).
  uint64_t last_append_bytes() const { return last_bytes_; }

 private:
  LogWriter(int fd, uint64_t intact_end) : fd_(fd), intact_end_(intact_end) {}
  int fd_;
  uint64_t intact_end_;
  bool checked_tail_ = false;
  uint64_t last_bytes_ = 0;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_LOG_H_
