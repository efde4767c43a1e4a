#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

// Opening the files the tool reads or appends to, so that a FIFO, a device
// or a directory planted at the path can neither block nor feed the run.
namespace tarnvik::fs {

// The error of open_regular() when the path names anything but a regular
// file or a directory (EISDIR); every other error is an errno value.
inline constexpr int kNotRegular = -1;

// Opens `path` with `flags` (plus O_NONBLOCK and O_CLOEXEC, `mode` for a
// created file), checks with fstat that it is a regular file, then clears
// O_NONBLOCK. Returns the descriptor, which the caller closes, or the error.
std::expected<int, int> open_regular(const std::string& path, int flags,
                                     mode_t mode = 0);

// "not a regular file" for kNotRegular, else the system's text.
std::string open_error_text(int error);

}  // namespace tarnvik::fs
