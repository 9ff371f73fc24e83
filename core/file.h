// Opening the replica's own files (log, seed) safely, and writing them whole.
//
// The paths come from the caller's configuration, but whatever sits at them
// may be anything: a symbolic link planted to make us write elsewhere, a
// FIFO that would block an open forever, a device. Only regular files reached
// without following a final symbolic link are used, and nothing is created at
// a link's target.
#ifndef TAVRIN_CORE_FILE_H_
#define TAVRIN_CORE_FILE_H_

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "core/posix.h"  // write_all, what these files are written with

namespace tavrin {

// Opens path with flags (O_RDONLY, O_RDWR | O_CREAT | O_APPEND, ...) plus
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC, and keeps the descriptor only when it
// is a regular file (O_NONBLOCK is then cleared again). The error is a short
// reason for a diagnostic; errno is left as the failing call set it.
std::expected<int, std::string> open_regular(const std::string& path, int flags,
                                             mode_t mode = 0);

// flock that retries when interrupted by a signal.
bool lock_file(int fd, int operation);

// Flushes a directory's entries (after a rename into it). Best effort.
void sync_directory_of(const std::string& path);

// "path/to" for "path/to/file", "." for "file".
std::string directory_of(const std::string& path);

}  // namespace tavrin

#endif  // TAVRIN_CORE_FILE_H_
