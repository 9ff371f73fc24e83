/*
 * Implements the helpers declared in posix.h: write_all and random_bytes loop until every byte is
 * done, and replace_file builds on make_temp_file and write_all to write, sync and rename a file
 * into place.
 */
#include "core/posix.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace tavrin {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t r = ::write(fd, data.data(), data.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // Without this, a write of zero bytes would loop forever; ENOSPC gives the caller an errno.
      if (r == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

bool random_bytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = EIO;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<TempFile> make_temp_file(std::string prefix, int extra_flags) {
  // mkostemp rewrites the six X characters in place, so prefix becomes the created path.
  prefix += "XXXXXX";
  const int fd = ::mkostemp(prefix.data(), O_CLOEXEC | extra_flags);
  if (fd < 0) return std::nullopt;
  return TempFile{fd, std::move(prefix)};
}

bool replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  std::optional<TempFile> temp = make_temp_file(path + ".part-");
  if (!temp) return false;
  bool ok = ::fchmod(temp->fd, mode) == 0 && write_all(temp->fd, bytes) &&
            ::fdatasync(temp->fd) == 0;
  // Saved before close, which may change errno.
  int err = errno;
  if (::close(temp->fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(temp->path.c_str(), path.c_str()) == 0) return true;
  if (ok) err = errno;
  ::unlink(temp->path.c_str());
  errno = err;
  return false;
}

}  // namespace tavrin
