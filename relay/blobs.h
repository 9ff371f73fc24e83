// The content-addressed blob store: files named by the SHA-256 of their
// bytes, in one directory.
#ifndef TAVRIN_RELAY_BLOBS_H_
#define TAVRIN_RELAY_BLOBS_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/hash.h"

namespace tavrin::relay {

// Exactly 64 lowercase hex digits. Checked before any name reaches the file
// system, which rules out "/", "..", NUL and every other surprise.
bool valid_blob_name(std::string_view name);

// One PUT in progress: the body goes to a private temporary file and through
// SHA-256 as it arrives, so a 64 MiB body never sits in memory. The file only
// gets its final name when the whole body hashed to that name; an abandoned
// upload removes its temporary file.
class Upload {
 public:
  Upload(Upload&& other) noexcept;
  Upload& operator=(Upload&&) = delete;
  ~Upload();

  std::expected<void, std::string> write(std::string_view chunk);
  uint64_t size() const { return size_; }

  enum class Outcome { kCreated, kExisted, kMismatch };
  // Publishes the file under `name` when the body's digest equals it.
  std::expected<Outcome, std::string> finish(const std::string& name);

 private:
  friend class Blobs;
  Upload(int fd, std::filesystem::path temp, std::filesystem::path dir);
  void discard();

  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path dir_;
  Sha256 hash_;
  uint64_t size_ = 0;
};

class Blobs {
 public:
  // Creates the directory when missing and removes temporary files that a
  // previous run left behind when it was killed mid-upload.
  static std::expected<Blobs, std::string> open(const std::string& dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::expected<Upload, std::string> begin() const;
  // Path of a stored blob; the name must be valid.
  std::filesystem::path path(std::string_view name) const { return dir_ / std::string(name); }

 private:
  explicit Blobs(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_BLOBS_H_
