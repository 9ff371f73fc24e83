// The durable log: a file of L1 records, appended to after each write and
// compacted when it grows.
//
// Record layout, integers big-endian:
//   0       4  magic "TVR" and the payload's version byte '1', '2' or '3'
//   4       4  payload length n
//   8      32  SHA-256 of the payload
//   40      n  payload: version 1 the encoded v1 OR-Set (orset.h); version 2
//              the whole signed belief store as one delta (beliefs.h) in a
//              length-prefixed byte string, then its unsigned entries (from
//              version 1 logs and peers, where admitted) as a v1 state;
//              version 3 a change: one delta (beliefs.h) of what the store
//              gained since the writer's previous record
//   40+n    4  CRC-32 (zlib's) over bytes 0 .. 40+n-1
// Records follow each other with nothing between them and no file header.
// Versions 1 and 2 are whole records (a whole state each), version 3 a
// change record. Writers of this version write versions 2 and 3; version 1
// records, which older versions wrote, are still read, so a log of any kind
// (or a mix, when an older and a newer writer share the file) loads.
//
// Why change records: a whole record per write costs each write the whole
// state (encode, SHA-256, CRC, disk), which at 20,000 keys is milliseconds
// per put. A change record is the size of the write. A reader takes the
// last intact whole record it can decode (or, when none decodes, nothing)
// and then every change record after it, in file order. That is the state
// the writers had: a join of deltas gives what the whole state gives in any
// order (beliefs.h), a change record carries everything its writer gained
// since its own previous record (nothing it has not written yet is marked
// written), and a writer absorbs every record others appended before it
// appends its own, so what a change record's delta builds on is in the
// records before it. A writer writes a whole record instead when its change
// records since the last whole record would outweigh that record, so a
// load reads at most about two whole states' worth of bytes, and every
// write costs amortised a small multiple of its change.
//
// Since a whole record holds everything before it, the file is bounded:
// when appending a whole record would take it past four times the record
// (and past a floor of a few MiB), the record is written alone to a
// temporary file in the same directory, flushed to disk and renamed over the
// log. A crash leaves either the old file or the new one.
//
// Several writers, in one process or several, may share a path. Appends,
// tail cuts and compactions happen under an exclusive flock on the file.
// Under it, a writer first hands what others appended since its own last
// record to its owner to merge (as a load does: the newest whole record and
// the change records after it), so the records always hold every writer's
// data; a writer whose file was replaced by another's compaction reopens the
// path. Versions before change records stop reading at the first version 3
// record (they take it for a damaged tail), so they load the last whole
// record before it.
#ifndef TAVRIN_CORE_LOG_H_
#define TAVRIN_CORE_LOG_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

inline constexpr char kLogMagic[3] = {'T', 'V', 'R'};
inline constexpr uint8_t kLogVersionV1 = 1;
inline constexpr uint8_t kLogVersion = 2;        // whole records this version writes
inline constexpr uint8_t kLogVersionChange = 3;  // change records
inline bool is_whole_record(uint8_t version) { return version != kLogVersionChange; }
inline constexpr size_t kLogHeaderSize = 40;
// Change records may add up to the size of the last whole record, and to at
// least this many bytes, before a whole record is written again.
inline constexpr uint64_t kChangeFloor = uint64_t{64} << 10;
// Below this size a log is never compacted, whatever its records.
inline constexpr uint64_t kCompactFloor = uint64_t{4} << 20;
// A log is compacted when an append would take it past this many records'
// worth of the record being written.
inline constexpr uint64_t kCompactFactor = 4;

struct LogScan {
  std::optional<std::string> payload;  // of the last intact record
  uint8_t payload_version = 0;         // its version
  uint64_t intact_end = 0;             // offset just past that record
  bool damaged_tail = false;           // bytes after intact_end that are not a record
  bool read_error = false;             // a read failed for a reason other than EOF
  // Every intact record: offset of its payload and the payload's length.
  std::vector<std::pair<uint64_t, uint32_t>> records;
  std::vector<uint8_t> versions;  // of each record
};

// Scans the whole file. A missing or unreadable file gives an empty scan, and
// so does anything that is not a regular file or is a symbolic link. A read
// error while reading a header discards every record (no payload); one inside
// a record ends the scan with the records before it.
LogScan scan_log(const std::string& path);
inline std::optional<std::string> load_log(const std::string& path) {
  return scan_log(path).payload;
}

// Builds one record around a payload; empty for a payload of 2^32 bytes or
// more, which the format cannot hold (append_snapshot then writes nothing).
std::string make_log_record(std::string_view payload, uint8_t version = kLogVersion);

// Takes a payload read from the log and its record's version; true when it
// could use it (it decoded). It is handed the newest whole record it takes
// (earlier ones when newer are refused) and then every change record after
// that one, oldest first.
using LogAbsorb = std::function<bool(std::string_view payload, uint8_t version)>;

// Reads the log at path without writing: the newest intact whole record that
// absorb accepts, trying earlier records when newer ones are refused, and
// the change records after it. False
// when the file cannot be opened (missing, not a regular file, a link).
bool load_log_into(const std::string& path, const LogAbsorb& absorb);

struct LogOptions {
  // fdatasync after every append, so that a put has reached stable storage
  // when it returns. Compactions are flushed either way.
  bool sync = false;
  uint64_t compact_floor = kCompactFloor;
};

class LogWriter {
 public:
  // Opens the log at path for appending, creating it (0666 before umask)
  // when missing. Fails with a short reason when the path is a symbolic
  // link, is not a regular file or cannot be opened for writing.
  static std::expected<std::unique_ptr<LogWriter>, std::string> open(const std::string& path,
                                                                      LogOptions options = {});
  // open() for a writer that already knows the file up to intact_end (the
  // records before it are its own or merged); nothing on failure.
  static std::unique_ptr<LogWriter> open_for_append(const std::string& path, uint64_t intact_end);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Construction: hands absorb the newest intact whole record it accepts
  // (earlier ones when newer do not decode) and the change records after it,
  // under a shared lock, and remembers where the intact records end. A
  // damaged tail is cut at the first append.
  void load(const LogAbsorb& absorb);

  // Appends one record made by snapshot(). First, under the file lock,
  // records that other writers appended since this one's last record are
  // offered to absorb (newest first, as in load), and a damaged tail is cut.
  // Failures are dropped: the caller has nothing to do about them and the
  // in-memory state is unaffected; a partly written record is cut again.
  void append(const LogAbsorb& absorb, const std::function<std::string()>& snapshot);
  // append() whose payload encode() writes straight into the record, after
  // the header: no copy of the state is made on the way to the file. The
  // record's buffer is kept for the next append, so a put of a large state
  // does not fault a fresh one in each time.
  void append_encoded(const LogAbsorb& absorb, const std::function<void(std::string&)>& encode);
  // Appends a change record whose payload change() writes, or a whole record
  // from whole() when change() declines (returns false: the change cannot be
  // told as one) or when the change records since the last whole record
  // would outweigh it. Records others appended are absorbed first, as in
  // append(). True when a record reached the file: only then has the owner
  // written what it changed.
  bool append_change(const LogAbsorb& absorb, const std::function<bool(std::string&)>& change,
                     const std::function<void(std::string&)>& whole);
  // append() of a fixed payload, taking nothing from other writers.
  void append_snapshot(std::string_view payload);

  // Bytes the last successful append or compaction wrote (for benchmarks).
  uint64_t last_append_bytes() const { return last_bytes_; }
  uint64_t compactions() const { return compactions_; }

 private:
  LogWriter(int fd, std::string path, LogOptions options)
      : fd_(fd), path_(std::move(path)), options_(options) {}
  bool reopen_if_replaced();
  void take_newer(const LogAbsorb& absorb);
  bool compact(const std::string& record);
  // whole: the record may replace the file (compaction). True when written.
  bool write_record(const std::string& record, bool whole = true);
  // Notes the records of a scan that this writer has now seen.
  void count_records(const LogScan& scan);

  int fd_;
  std::string path_;
  LogOptions options_;
  uint64_t end_ = 0;  // end of the records this writer knows (its own last one)
  uint64_t last_bytes_ = 0;
  uint64_t compactions_ = 0;
  std::string record_;  // the buffer append_encoded builds records in
  // Size of the last whole record seen in the file and the bytes of change
  // records after it (what a load reads beyond that record).
  uint64_t whole_bytes_ = 0;
  uint64_t since_whole_ = 0;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_LOG_H_
