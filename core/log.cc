#include "core/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "core/file.h"
#include "core/hash.h"

namespace tavrin {

namespace {

constexpr size_t kCrcSize = 4;
constexpr size_t kBufferSize = 64 * 1024;

uint32_t crc32_of(std::string_view a, std::string_view b) {
  // libdeflate's CRC-32 is zlib's (same polynomial and conditioning) but
  // runs on the CPU's carry-less multiply: several times faster on the
  // megabytes of a large record.
  // Empty parts are skipped: given a null buffer it returns 0, whatever crc.
  uint32_t crc = 0;
  for (std::string_view part : {a, b}) {
    if (!part.empty()) crc = libdeflate_crc32(crc, part.data(), part.size());
  }
  return crc;
}

// Fills in the header of a record whose payload follows it in buf and
// appends the CRC. False when the payload is too large for the format.
bool seal_record(std::string& buf, uint8_t version = kLogVersion) {
  const size_t n = buf.size() - kLogHeaderSize;
  if (n > std::numeric_limits<uint32_t>::max()) return false;
  std::memcpy(buf.data(), kLogMagic, 3);
  buf[3] = static_cast<char>('0' + version);
  store_be32(reinterpret_cast<uint8_t*>(buf.data() + 4), static_cast<uint32_t>(n));
  sha256_to(buf.data() + kLogHeaderSize, n, reinterpret_cast<uint8_t*>(buf.data() + 8));
  uint8_t crc[kCrcSize];
  store_be32(crc, crc32_of(buf, {}));
  buf.append(reinterpret_cast<const char*>(crc), kCrcSize);
  return true;
}

// Buffered positional reads: the writer scans through its own O_APPEND
// descriptor, whose offset pread leaves alone.
class FileReader {
 public:
  enum class Status { Ok, Eof, Error };

  FileReader(int fd, uint64_t pos) : fd_(fd), pos_(pos), buf_(kBufferSize) {}

  // Reads exactly n bytes. Eof when the file ends first (got says how many
  // bytes there were), Error for any other failure.
  Status read(char* dst, size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
      if (beg_ < end_) {
        const size_t k = std::min(n - *got, end_ - beg_);
        std::memcpy(dst + *got, buf_.data() + beg_, k);
        beg_ += k;
        *got += k;
        continue;
      }
      // Large reads bypass the buffer.
      const size_t want = n - *got;
      char* target = want >= buf_.size() ? dst + *got : buf_.data();
      const size_t len = want >= buf_.size() ? want : buf_.size();
      const ssize_t r = ::pread(fd_, target, len, static_cast<off_t>(pos_));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::Error;
      }
      if (r == 0) return Status::Eof;
      pos_ += static_cast<uint64_t>(r);
      if (target == buf_.data()) {
        beg_ = 0;
        end_ = static_cast<size_t>(r);
      } else {
        *got += static_cast<size_t>(r);
      }
    }
    return Status::Ok;
  }

  // Bytes of the file not yet consumed, by the file's current size.
  std::optional<uint64_t> bytes_left() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    const uint64_t consumed = pos_ - (end_ - beg_);
    const auto size = static_cast<uint64_t>(st.st_size);
    return size > consumed ? size - consumed : 0;
  }

 private:
  int fd_;
  uint64_t pos_;  // file offset of the byte after the buffered ones
  std::vector<char> buf_;
  size_t beg_ = 0, end_ = 0;
};

// Reads records from start on. keep_payload: remember the last intact one.
LogScan scan_from(int fd, uint64_t start, bool keep_payload) {
  LogScan scan;
  scan.intact_end = start;
  FileReader in(fd, start);
  std::string current;
  char header[kLogHeaderSize];
  char crc_bytes[kCrcSize];
  for (;;) {
    size_t got = 0;
    FileReader::Status st = in.read(header, kLogHeaderSize, &got);
    if (st == FileReader::Status::Error) {
      scan.read_error = true;
      scan.payload.reset();
      scan.records.clear();
      scan.versions.clear();
      return scan;
    }
    if (st == FileReader::Status::Eof) {
      scan.damaged_tail = got > 0;  // a partial header; none at a boundary
      return scan;
    }
    const uint8_t version = static_cast<uint8_t>(header[3] - '0');
    if (std::memcmp(header, kLogMagic, 3) != 0 ||
        (version != kLogVersionV1 && version != kLogVersion && version != kLogVersionChange)) {
      scan.damaged_tail = true;
      return scan;
    }
    const uint32_t n = load_be32(reinterpret_cast<const uint8_t*>(header + 4));
    // A forged length must not make us reserve memory for data that is not
    // there: bound it by what the file still holds.
    const std::optional<uint64_t> left = in.bytes_left();
    if (!left) {
      scan.read_error = true;
      return scan;
    }
    if (uint64_t{n} + kCrcSize > *left) {
      scan.damaged_tail = true;
      return scan;
    }
    current.resize(n);
    st = in.read(current.data(), n, &got);
    if (st == FileReader::Status::Ok) st = in.read(crc_bytes, kCrcSize, &got);
    if (st != FileReader::Status::Ok) {
      (st == FileReader::Status::Error ? scan.read_error : scan.damaged_tail) = true;
      return scan;
    }
    const Digest digest = sha256(current);
    const uint32_t crc = crc32_of(std::string_view(header, kLogHeaderSize), current);
    if (std::memcmp(digest.data(), header + 8, 32) != 0 ||
        crc != load_be32(reinterpret_cast<const uint8_t*>(crc_bytes))) {
      scan.damaged_tail = true;
      return scan;
    }
    scan.records.emplace_back(scan.intact_end + kLogHeaderSize, n);
    scan.versions.push_back(version);
    scan.intact_end += kLogHeaderSize + n + kCrcSize;
    if (keep_payload) {
      if (!scan.payload) scan.payload.emplace();
      scan.payload->swap(current);
      scan.payload_version = version;
    }
  }
}

// The payload of a record the scan found intact, read and checked again (the
// file may have changed since, if a writer that takes no lock shares it).
std::optional<std::string> read_payload(int fd, uint64_t offset, uint32_t n) {
  std::string buf(kLogHeaderSize + n, '\0');
  FileReader in(fd, offset - kLogHeaderSize);
  size_t got = 0;
  if (in.read(buf.data(), buf.size(), &got) != FileReader::Status::Ok) return std::nullopt;
  const Digest digest = sha256(std::string_view(buf).substr(kLogHeaderSize));
  if (std::memcmp(digest.data(), buf.data() + 8, 32) != 0) return std::nullopt;
  return buf.substr(kLogHeaderSize);
}

// The payload of record i of a scan: the kept one for the last record.
std::optional<std::string> payload_of(int fd, const LogScan& scan, size_t i) {
  if (i + 1 == scan.records.size() && scan.payload) return scan.payload;
  const auto [offset, n] = scan.records[i];
  return read_payload(fd, offset, n);
}

// Offers the newest intact whole record first; when the owner cannot use it
// (it does not decode), the next older one, and so on. Then every change
// record after the whole record taken (after none: every one), in order.
void offer_newest(int fd, const LogScan& scan, const LogAbsorb& absorb) {
  if (!absorb || scan.records.empty()) return;
  size_t changes_from = 0;
  for (size_t i = scan.records.size(); i-- > 0;) {
    if (!is_whole_record(scan.versions[i])) continue;
    if (std::optional<std::string> p = payload_of(fd, scan, i); p && absorb(*p, scan.versions[i])) {
      changes_from = i + 1;
      break;
    }
  }
  for (size_t i = changes_from; i < scan.records.size(); ++i) {
    if (is_whole_record(scan.versions[i])) continue;  // refused above
    if (std::optional<std::string> p = payload_of(fd, scan, i)) absorb(*p, scan.versions[i]);
  }
}

// Temporary files of compactions that a killed writer left behind. One that
// a live writer is still filling is locked; one that was renamed into place
// meanwhile no longer has its temporary name, so the unlink misses it.
void remove_stale_compactions(const std::string& path) {
  const std::string dir = directory_of(path);
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".compact-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
    const std::string full = dir + "/" + std::string(name);
    const auto fd = open_regular(full, O_RDONLY);
    if (!fd) continue;
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) ::unlink(full.c_str());
    ::close(*fd);
  }
  ::closedir(d);
}

class Unlock {
 public:
  explicit Unlock(const int& fd) : fd_(fd) {}
  ~Unlock() { lock_file(fd_, LOCK_UN); }
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;

 private:
  const int& fd_;  // the writer's descriptor, which a reopen may replace
};

}  // namespace

LogScan scan_log(const std::string& path) {
  const auto fd = open_regular(path, O_RDONLY);
  if (!fd) return {};
  LogScan scan = scan_from(*fd, 0, /*keep_payload=*/true);
  ::close(*fd);
  return scan;
}

bool load_log_into(const std::string& path, const LogAbsorb& absorb) {
  const auto fd = open_regular(path, O_RDONLY);
  if (!fd) return false;
  lock_file(*fd, LOCK_SH);
  const LogScan scan = scan_from(*fd, 0, /*keep_payload=*/true);
  offer_newest(*fd, scan, absorb);
  ::close(*fd);
  return true;
}

std::string make_log_record(std::string_view payload, uint8_t version) {
  if (payload.size() > std::numeric_limits<uint32_t>::max()) return {};
  std::string record;
  record.reserve(kLogHeaderSize + payload.size() + kCrcSize);
  record.resize(kLogHeaderSize);
  record.append(payload);
  seal_record(record, version);
  return record;
}

std::expected<std::unique_ptr<LogWriter>, std::string> LogWriter::open(const std::string& path,
                                                                       LogOptions options) {
  const auto fd = open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<LogWriter>(new LogWriter(*fd, path, options));
}

std::unique_ptr<LogWriter> LogWriter::open_for_append(const std::string& path,
                                                      uint64_t intact_end) {
  auto w = open(path);
  if (!w) return nullptr;
  (*w)->end_ = intact_end;
  return std::move(*w);
}

LogWriter::~LogWriter() { ::close(fd_); }

void LogWriter::load(const LogAbsorb& absorb) {
  remove_stale_compactions(path_);
  lock_file(fd_, LOCK_SH);
  const Unlock unlock(fd_);
  const LogScan scan = scan_from(fd_, 0, /*keep_payload=*/true);
  offer_newest(fd_, scan, absorb);
  count_records(scan);
  end_ = scan.intact_end;
}

void LogWriter::count_records(const LogScan& scan) {
  for (size_t i = 0; i < scan.records.size(); ++i) {
    const uint64_t bytes = kLogHeaderSize + scan.records[i].second + kCrcSize;
    if (is_whole_record(scan.versions[i])) {
      whole_bytes_ = bytes;
      since_whole_ = 0;
    } else {
      since_whole_ += bytes;
    }
  }
}

bool LogWriter::reopen_if_replaced() {
  struct stat mine, named;
  if (::fstat(fd_, &mine) != 0) return false;
  if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == mine.st_dev &&
      named.st_ino == mine.st_ino) {
    return false;
  }
  // Another writer's compaction renamed a new file over the path (or the
  // file was removed): continue in whatever the path names now.
  const auto fd = open_regular(path_, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!fd) return false;  // keep the old file rather than nothing
  ::close(fd_);           // also releases our lock on it
  fd_ = *fd;
  end_ = 0;
  whole_bytes_ = since_whole_ = 0;  // counted again as the new file is read
  return true;
}

void LogWriter::take_newer(const LogAbsorb& absorb) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == end_) return;
  if (size < end_) {  // cut short behind our back: read it all again
    end_ = 0;
    whole_bytes_ = since_whole_ = 0;
  }
  const LogScan scan = scan_from(fd_, end_, /*keep_payload=*/true);
  if (scan.read_error) return;  // never cut what could not be read
  offer_newest(fd_, scan, absorb);
  count_records(scan);
  // Under the lock nobody is half-way through a record: a damaged tail is a
  // crashed writer's, and records appended after it would never be read.
  if (scan.damaged_tail && ::ftruncate(fd_, static_cast<off_t>(scan.intact_end)) != 0) {
    // The tail stays; the new record still goes after it.
  }
  end_ = scan.intact_end;
}

bool LogWriter::compact(const std::string& record) {
  const std::optional<TempFile> made = make_temp_file(path_ + ".compact-", O_APPEND);
  if (!made) return false;
  const int fd = made->fd;
  const std::string& temp = made->path;
  struct stat st;
  if (::fstat(fd_, &st) == 0) (void)::fchmod(fd, st.st_mode & 07777);  // keep the log's mode
  // Nobody else can know the file yet; the lock is held from before the
  // rename, so a writer that opens the new log waits until we are done.
  lock_file(fd, LOCK_EX);
  const bool ok = write_all(fd, record) && ::fdatasync(fd) == 0 &&
                  ::rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    ::close(fd);
    return false;
  }
  sync_directory_of(path_);
  ::close(fd_);  // writers waiting for the old file find the path replaced
  fd_ = fd;
  end_ = record.size();
  whole_bytes_ = record.size();
  since_whole_ = 0;
  last_bytes_ = record.size();
  ++compactions_;
  return true;
}

void LogWriter::append(const LogAbsorb& absorb, const std::function<std::string()>& snapshot) {
  append_encoded(absorb, [&snapshot](std::string& buf) { buf.append(snapshot()); });
}

void LogWriter::append_encoded(const LogAbsorb& absorb,
                               const std::function<void(std::string&)>& encode) {
  append_change(absorb, [](std::string&) { return false; }, encode);
}

bool LogWriter::append_change(const LogAbsorb& absorb,
                              const std::function<bool(std::string&)>& change,
                              const std::function<void(std::string&)>& whole) {
  // A compaction elsewhere may replace the file between our open and our
  // lock; the lock only counts on the file the path names.
  // Keep following the path until the file we hold locked is the one it
  // names: a record appended to a replaced file is lost to every reader.
  do {
    lock_file(fd_, LOCK_EX);
  } while (reopen_if_replaced());
  const Unlock unlock(fd_);
  take_newer(absorb);

  // A file with no whole record yet starts with one: change records must
  // have a whole state to build on.
  record_.assign(kLogHeaderSize, '\0');
  bool as_change = whole_bytes_ > 0 && change(record_);
  if (as_change && since_whole_ + record_.size() + kCrcSize >
                       std::max(whole_bytes_, kChangeFloor)) {
    as_change = false;
  }
  if (!as_change) {
    record_.assign(kLogHeaderSize, '\0');
    whole(record_);
  }
  if (!seal_record(record_, as_change ? kLogVersionChange : kLogVersion)) {
    record_ = std::string();
    return false;
  }
  return write_record(record_, !as_change);
}

bool LogWriter::write_record(const std::string& record, bool whole) {
  const uint64_t size = record.size();
  if (whole && end_ + size > std::max(options_.compact_floor, kCompactFactor * size) &&
      compact(record)) {
    return true;
  }
  if (!write_all(fd_, record)) {
    // A full disk or a failing device: take back whatever part went out, so
    // the file stays a run of intact records.
    if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
      // Left for the next append's scan to find and cut.
    }
    return false;
  }
  if (options_.sync) (void)::fdatasync(fd_);
  struct stat st;
  end_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : end_ + size;
  last_bytes_ = size;
  if (whole) {
    whole_bytes_ = size;
    since_whole_ = 0;
  } else {
    since_whole_ += size;
  }
  return true;
}

void LogWriter::append_snapshot(std::string_view payload) {
  append({}, [payload] { return std::string(payload); });
}

}  // namespace tavrin
