// Small POSIX loops every layer needs and that are easy to get subtly wrong:
// a write that finishes, random bytes that can fail, and a file that appears
// whole or not at all.
#ifndef TAVRIN_CORE_POSIX_H_
#define TAVRIN_CORE_POSIX_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Writes all of data: interrupted calls are repeated, short writes continue.
// False when a call fails or writes nothing (errno tells why; ENOSPC for a
// write of zero bytes).
bool write_all(int fd, std::string_view data);

// Fills out with n bytes from the kernel's random source. False when the
// kernel refuses (errno tells why). libsodium's randombytes_buf aborts the
// process in that case; callers here can report the failure instead.
bool random_bytes(void* out, size_t n);

// A new, empty file named prefix plus six random characters, created
// exclusively with mode 0600 (mkostemp), close-on-exec plus extra_flags.
// Nothing when it cannot be made (errno tells why).
struct TempFile {
  int fd = -1;
  std::string path;
};
std::optional<TempFile> make_temp_file(std::string prefix, int extra_flags = 0);

// Writes bytes to a temporary file beside path, flushes it to disk and
// renames it over path, so readers see the old file or the new one, never a
// part. The file gets mode (0600 from mkostemp otherwise). False on any
// failure (errno tells why); the temporary file is then removed.
bool replace_file(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace tavrin

#endif  // TAVRIN_CORE_POSIX_H_
