#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

// Descriptors, reads, writes, atomic replacement, copies, temporary files
// and directory creation, for every file the tool reads, writes or appends
// to. Opening refuses a FIFO, a device or a directory planted at a path, so
// none can block or feed a run.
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

// The error of open_own() for a regular file that has other names too.
inline constexpr std::string_view kMoreThanOneLink =
    "the file has more than one link";

// As open_regular(), but a file with more than one link (a hard link to a
// file elsewhere, planted at the path) fails with kMoreThanOneLink.
Result<Fd> open_own(const std::string& path, int flags, mode_t mode = 0);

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

// For tests only: when set, create_fresh() calls it with the path between
// the removal and the creation, so a test can plant something there in
// that moment. Null in the tool.
inline void (*create_fresh_gap)(const std::string& path) = nullptr;

// Reads `fd` to its end in pieces of at most 1 MiB, handing each to `take`
// as it comes. The first error, `take`'s or the system's, stops it.
Result<void> read_pieces(
    int fd, const std::function<Result<void>(std::string_view)>& take);

// Writes a new file's content through its descriptor; an error stops the
// writing.
using Fill = std::function<Result<void>(int fd)>;

// How much of a new file is on disk before it takes its final name.
enum class Sync {
  none,      // Nothing forced: after a crash the name may hold less.
  contents,  // fsync(2) first: after a crash the name holds all of it.
};

// Creates a fresh file at `path` as create_fresh() does, has `fill` write
// it and closes it. A failure leaves the file as far as it got. Errors:
// `fill`'s, else the system's.
Result<void> write_fresh(const std::string& path, mode_t mode,
                         const Fill& fill);

// As write_fresh(), but the file stays open: while its descriptor is held,
// its device and inode name it and no other file (see names_file()).
Result<Fd> write_fresh_open(const std::string& path, mode_t mode,
                            const Fill& fill);

// Puts the content of the file open at `fd` on disk; the error is the
// system's.
Result<void> sync(const Fd& fd);

// Starts writing `length` bytes from `offset` of the file open at `fd` to
// disk (0: all from `offset` on) and returns without waiting, so that a
// later sync() finds less to do. A hint only: it promises nothing, and a
// file system that cannot take it is no error.
void start_writeback(int fd, std::uint64_t offset = 0,
                     std::uint64_t length = 0);

// Whether `path` (not followed) names the file open at `fd`: the same
// device and inode. A missing path is false; other errors are the system's.
Result<bool> names_file(const Fd& fd, const std::string& path);

// Moves the file at `path`, written earlier, onto `target` in one
// rename(2), so `target` is at every moment the old file or the new one.
// Sync::contents syncs it first, and refuses a link or anything else put
// at `path` since (the system's "Too many levels of symbolic links",
// kNotRegular). Errors are the system's.
Result<void> rename_into_place(const std::string& path,
                               const std::string& target, Sync sync);

// The atomic write: write_fresh() at `temporary`, then rename_into_place()
// onto `target`. On a failure `target` is untouched and nothing is left at
// `temporary`. Errors: as those two.
Result<void> write_atomically(const std::string& temporary,
                              const std::string& target, mode_t mode, Sync sync,
                              const Fill& fill);

// The error of copy_file() for a source that is not a regular file.
inline constexpr std::string_view kNotRegularSource =
    "the source path is neither a regular file nor a symlink to a regular "
    "file";

// Copies the regular file at `from` (a link to one is followed) onto `to`
// with its permission bits exactly, as write_atomically() writes through
// `temporary`. Errors: kNotRegularSource, else the system's; on a failure
// `to` is untouched and nothing is left at `temporary`.
Result<void> copy_file(const std::string& from, const std::string& to,
                       const std::string& temporary, Sync sync);

// Creates a file of mode 0600, whatever the umask, named `prefix` and six
// random characters, has `fill` write it and closes it; returns its path.
// On a failure nothing is left behind. Errors: `fill`'s, else the system's.
Result<std::string> write_unique(const std::string& prefix, const Fill& fill);

// Owns a file by its path and removes it when it goes (a link, not what it
// points to); one already gone is no error.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
