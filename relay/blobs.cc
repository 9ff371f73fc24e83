#include "relay/blobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/hash.h"
#include "core/posix.h"
#include "core/text.h"

namespace tavrin::relay {
namespace {

// Temporary files start with a dot and are never valid blob names, so a GET
// can never see a half-written body.
constexpr std::string_view kTempPrefix = ".incoming-";

std::string errno_text() { return std::strerror(errno); }

}  // namespace

bool valid_blob_name(std::string_view name) {
  // Lowercase only: the name is the file's name, and one blob has one.
  return name.size() == 64 && is_hex(name, HexCase::kLower);
}

Upload::Upload(int fd, std::filesystem::path temp, std::filesystem::path dir)
    : fd_(fd), temp_(std::move(temp)), dir_(std::move(dir)) {}

Upload::Upload(Upload&& other) noexcept
    : fd_(other.fd_),
      temp_(std::move(other.temp_)),
      dir_(std::move(other.dir_)),
      hash_(std::move(other.hash_)),
      size_(other.size_) {
  other.fd_ = -1;
  other.temp_.clear();
}

Upload::~Upload() { discard(); }

void Upload::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
    temp_.clear();
  }
}

std::expected<void, std::string> Upload::write(std::string_view chunk) {
  if (fd_ < 0) return std::unexpected("upload already closed");
  hash_.update(chunk);
  size_ += chunk.size();
  if (!write_all(fd_, chunk)) return std::unexpected("writing blob: " + errno_text());
  return {};
}

std::expected<Upload::Outcome, std::string> Upload::finish(const std::string& name) {
  const Digest digest = hash_.finish();
  if (to_hex(digest) != name) {
    discard();
    return Outcome::kMismatch;
  }
  if (::close(fd_) != 0) {
    fd_ = -1;
    const std::string err = "closing blob: " + errno_text();
    discard();
    return std::unexpected(err);
  }
  fd_ = -1;
  const std::filesystem::path final_path = dir_ / name;
  std::error_code ec;
  // Same name, same bytes: an existing file is already the right one and is
  // left alone rather than replaced.
  if (std::filesystem::exists(final_path, ec)) {
    discard();
    return Outcome::kExisted;
  }
  std::filesystem::rename(temp_, final_path, ec);
  if (ec) {
    discard();
    return std::unexpected("storing blob: " + ec.message());
  }
  temp_.clear();
  return Outcome::kCreated;
}

std::expected<Blobs, std::string> Blobs::open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create data directory \"" + dir + "\": " + ec.message());
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) abs = dir;
  for (const auto& entry : std::filesystem::directory_iterator(abs, ec)) {
    if (entry.path().filename().string().starts_with(kTempPrefix)) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
  if (ec) return std::unexpected("cannot read data directory \"" + dir + "\": " + ec.message());
  return Blobs(std::move(abs));
}

std::expected<Upload, std::string> Blobs::begin() const {
  std::optional<TempFile> temp = make_temp_file((dir_ / kTempPrefix).string());
  if (!temp) return std::unexpected("creating temporary blob file: " + errno_text());
  // The file starts private; stored blobs are content-addressed and public
  // to every client anyway, so give them ordinary file permissions.
  ::fchmod(temp->fd, 0644);
  return Upload(temp->fd, std::move(temp->path), dir_);
}

}  // namespace tavrin::relay
