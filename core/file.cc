/*
 * Handles the replica's own files through POSIX calls. open_regular opens without following a
 * final symbolic link or blocking on a FIFO, confirms a regular file with fstat, then clears
 * O_NONBLOCK again. lock_file retries flock through signals, and sync_directory_of fsyncs the
 * parent that directory_of derives.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin {

std::expected<int, std::string> open_regular(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW reports a final symbolic link as ELOOP; a FIFO opened for
    // writing without a reader as ENXIO.
    std::string why = err == ELOOP    ? "it is a symbolic link"
                      : err == ENXIO  ? "it is not a regular file"
                      : err == EISDIR ? "it is a directory"
                                      : std::strerror(err);
    // errno is saved first and restored here because building the reason string may allocate and
    // overwrite it.
    errno = err;
    return std::unexpected(std::move(why));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return std::unexpected(std::string("it is not a regular file"));
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // A failing F_GETFL leaves the descriptor non-blocking; otherwise only O_NONBLOCK is removed,
  // keeping the other status flags.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

bool lock_file(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/file" the directory is "/" rather than the empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_directory_of(const std::string& path) {
  const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)::fsync(dir);
  ::close(dir);
}

}  // namespace tavrin
