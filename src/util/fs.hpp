#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

// Descriptors, whole-file reads and writes, and directory creation, for
// every file the tool reads, writes or appends to. Opening refuses a FIFO,
// a device or a directory planted at a path, so none can block or feed a
// run.
namespace tarnvik::fs {

// Owns one file descriptor (or none, -1) and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the one held, if any, and takes `fd`.
  void reset(int fd = -1);
  // Closes it and reports the error of the close, which a written file
  // must check. Holds none afterwards.
  Result<void> close();

 private:
  int fd_ = -1;
};

// The error of open_regular() for anything but a regular file or a
// directory.
inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Opens `path` with `flags` (plus O_NONBLOCK and O_CLOEXEC, `mode` for a
// created file), checks with fstat that it is a regular file, then clears
// O_NONBLOCK. Errors: kNotRegular, else the system's (a directory gives
// "Is a directory").
Result<Fd> open_regular(const std::string& path, int flags, mode_t mode = 0);

// As open_regular(), but anything that is not a regular file, a directory
// included, fails with `refusal`.
Result<Fd> open_regular_or(const std::string& path, int flags,
                           std::string_view refusal);

// Reads `fd` to its end into one text, sized up front by the length of a
// regular file, so it is neither copied nor grown piece by piece. Errors:
// "file is larger than N MiB" past `limit` bytes, or the system's.
Result<std::string> read_to_end(int fd, std::size_t limit = kNoLimit);

// The whole regular file at `path`, at most `limit` bytes (checked before
// and while reading: the file may grow). Errors: as open_regular() and
// read_to_end().
Result<std::string> read_file(const std::string& path,
                              std::size_t limit = kNoLimit);

// Writes all of `data` to `fd`; the error is the system's.
Result<void> write_all(int fd, std::string_view data);

// Removes whatever is at `path` (a leftover file, a link, a FIFO), then
// creates a fresh file there for writing without following a link;
// something that appears in between makes the creation fail. The error is
// the system's.
Result<Fd> create_fresh(const std::string& path, mode_t mode);

// What create_directories() reports when `path` itself names something
// other than a directory.
enum class NotADirectory {
  not_a_directory,  // "Not a directory": the path must be a directory.
  file_exists,      // "File exists": what mkdir said of it.
};

// Creates `path` and its missing parents, prefix by prefix as the text is
// written (0777 less the umask). An existing directory, or the empty path,
// is no error; the error is the system's.
Result<void> create_directories(
    const std::string& path,
    NotADirectory taken = NotADirectory::not_a_directory);

}  // namespace tarnvik::fs
