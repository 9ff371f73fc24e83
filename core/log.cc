#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "core/hash.h"

namespace tavrin {

namespace {

constexpr size_t kCrcSize = 4;
constexpr size_t kBufferSize = 64 * 1024;

uint32_t crc32_of(std::string_view a, std::string_view b) {
  // zlib's crc32 takes a uInt length; feed it in pieces so that any size works.
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::string_view part : {a, b}) {
    while (!part.empty()) {
      const size_t n = std::min<size_t>(part.size(), std::numeric_limits<uInt>::max());
      crc = crc32(crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(n));
      part.remove_prefix(n);
    }
  }
  return static_cast<uint32_t>(crc);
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
      return scan;
    }
    if (st == FileReader::Status::Eof) {
      scan.damaged_tail = got > 0;  // a partial header; none at a boundary
      return scan;
    }
    if (std::memcmp(header, kLogMagic, 4) != 0) {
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
    scan.intact_end += kLogHeaderSize + n + kCrcSize;
    if (keep_payload) {
      if (!scan.payload) scan.payload.emplace();
      scan.payload->swap(current);
    }
  }
}

}  // namespace

LogScan scan_log(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  LogScan scan = scan_from(fd, 0, /*keep_payload=*/true);
  ::close(fd);
  return scan;
}

std::string make_log_record(std::string_view payload) {
  if (payload.size() > std::numeric_limits<uint32_t>::max()) return {};
  std::string record;
  record.resize(kLogHeaderSize);
  std::memcpy(record.data(), kLogMagic, 4);
  store_be32(reinterpret_cast<uint8_t*>(record.data() + 4), static_cast<uint32_t>(payload.size()));
  const Digest digest = sha256(payload);
  std::memcpy(record.data() + 8, digest.data(), 32);
  record.reserve(kLogHeaderSize + payload.size() + kCrcSize);
  record.append(payload);
  uint8_t crc[kCrcSize];
  store_be32(crc, crc32_of(record, {}));
  record.append(reinterpret_cast<const char*>(crc), kCrcSize);
  return record;
}

std::unique_ptr<LogWriter> LogWriter::open_for_append(const std::string& path,
                                                      uint64_t intact_end) {
  const int fd = ::open(path.c_str(), O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return std::unique_ptr<LogWriter>(new LogWriter(fd, intact_end));
}

LogWriter::~LogWriter() { ::close(fd_); }

void LogWriter::append_snapshot(std::string_view payload) {
  if (!checked_tail_) {
    checked_tail_ = true;
    const LogScan scan = scan_from(fd_, intact_end_, /*keep_payload=*/false);
    if (!scan.read_error) {
      if (scan.damaged_tail && ::ftruncate(fd_, static_cast<off_t>(scan.intact_end)) != 0) {
        // The tail stays; the new record is still written after it.
      }
      intact_end_ = scan.intact_end;
    }
  }

  const std::string record = make_log_record(payload);
  if (record.empty()) return;
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    const ssize_t r = ::write(fd_, p, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    p += r;
    left -= static_cast<size_t>(r);
  }
  if (left == 0) {
    last_bytes_ = record.size();
  } else if (left < record.size()) {
    // Part of a record went out: look for the damage before the next append.
    checked_tail_ = false;
  }
}

}  // namespace tavrin
