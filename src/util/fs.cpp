#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace tarnvik::fs {
namespace {

// open_regular() with the texts for what it refuses: `not_regular` for
// anything but a regular file or a directory, `directory` for a directory
// (the system's text when empty).
Result<Fd> open_checked(const std::string& path, int flags, mode_t mode,
                        std::string_view not_regular,
                        std::string_view directory) {
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    // A write-only open of a FIFO without a reader, a device without its
    // driver and a socket all fail this way: none is a regular file.
    if (errno == ENXIO) {
      return fail(std::string(not_regular));
    }
    return system_error(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return system_error(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    if (directory.empty()) {
      return system_error(EISDIR);
    }
    return fail(std::string(directory));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(std::string(not_regular));
  }
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return system_error(errno);
  }
  return fd;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::unexpected<Error> too_large(std::size_t limit) {
  return fail("file is larger than " + std::to_string(limit >> 20) + " MiB");
}

// Puts the content of the file at `path` on disk.
Result<void> sync_file(const std::string& path) {
  // Not followed and never blocking: a file swapped for a link or a FIFO
  // since it was written must not be moved into place.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return system_error(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return system_error(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return {};  // Nothing to sync; the rename reports the mismatch.
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(std::string(kNotRegular));
  }
  // EINVAL and EROFS: a file system that has nothing to sync.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    return system_error(errno);
  }
  return fd.close();
}

// The kernel copies without passing the bytes through this process; where
// it cannot (another file system on an older kernel, a file system without
// support), read and write carry on from where it stopped.
Result<void> copy_content(int from, int to) {
  constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;
  for (;;) {
    ssize_t copied =
        ::copy_file_range(from, nullptr, to, nullptr, kMostAtOnce, 0);
    if (copied > 0) {
      continue;
    }
    if (copied == 0) {
      return {};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL &&
        errno != EOPNOTSUPP && errno != EPERM && errno != ETXTBSY) {
      return system_error(errno);
    }
    break;
  }
  return read_pieces(
      from, [to](std::string_view piece) { return write_all(to, piece); });
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

Result<void> Fd::close() {
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    return system_error(errno);
  }
  return {};
}

Result<Fd> open_regular(const std::string& path, int flags, mode_t mode) {
  return open_checked(path, flags, mode, kNotRegular, "");
}

Result<Fd> open_own(const std::string& path, int flags, mode_t mode) {
  Result<Fd> fd = open_regular(path, flags, mode);
  if (!fd) {
    return fd;
  }
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) {
    return system_error(errno);
  }
  if (info.st_nlink > 1) {
    return fail(std::string(kMoreThanOneLink));
  }
  return fd;
}

Result<Fd> open_regular_or(const std::string& path, int flags,
                           std::string_view refusal) {
  return open_checked(path, flags, 0, refusal, refusal);
}

Result<std::string> read_to_end(int fd, std::size_t limit) {
  constexpr std::size_t kFirstPiece = std::size_t{1} << 20;
  struct stat info {};
  std::size_t size = kFirstPiece;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Refused before anything is allocated; the size is checked again
    // while reading, as the file may still grow.
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
      return too_large(limit);
    }
    // One byte more, so that the end shows without growing.
    size = static_cast<std::size_t>(info.st_size) + 1;
  }
  std::string text;
  std::size_t used = 0;
  int error = 0;
  for (;;) {
    if (used == text.size()) {
      // Room without filling it first: read() fills it.
      text.resize_and_overwrite(std::max(size, 2 * used),
                                [](char*, std::size_t n) { return n; });
    }
    ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      error = got < 0 ? errno : 0;
      break;
    }
    used += static_cast<std::size_t>(got);
    if (used > limit) {
      return too_large(limit);
    }
  }
  if (error != 0) {
    return system_error(error);
  }
  text.resize(used);
  return text;
}

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  Result<Fd> fd = open_regular(path, O_RDONLY);
  if (!fd) {
    return std::unexpected(std::move(fd).error());
  }
  return read_to_end(fd->get(), limit);
}

Result<Fd> create_fresh(const std::string& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return system_error(errno);
  }
  if (create_fresh_gap != nullptr) {
    create_fresh_gap(path);
  }
  Fd fd(::open(path.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return system_error(errno);
  }
  return fd;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      return system_error(errno);
    }
    if (put == 0) {
      return system_error(EIO);  // No progress: give up, never spin.
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Result<void> read_pieces(
    int fd, const std::function<Result<void>(std::string_view)>& take) {
  // Large pieces keep the system calls few on files of many megabytes.
  constexpr std::size_t kPieceSize = std::size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kPieceSize]);
  for (;;) {
    ssize_t got = ::read(fd, buffer.get(), kPieceSize);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_error(errno);
    }
    if (got == 0) {
      return {};
    }
    Result<void> taken =
        take(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    if (!taken) {
      return taken;
    }
  }
}

Result<void> write_fresh(const std::string& path, mode_t mode,
                         const Fill& fill) {
  Result<Fd> fd = write_fresh_open(path, mode, fill);
  if (!fd) {
    return std::unexpected(std::move(fd).error());
  }
  return fd->close();
}

Result<Fd> write_fresh_open(const std::string& path, mode_t mode,
                            const Fill& fill) {
  Result<Fd> fd = create_fresh(path, mode);
  if (!fd) {
    return fd;
  }
  Result<void> written = fill(fd->get());
  if (!written) {
    return std::unexpected(std::move(written).error());
  }
  return fd;
}

Result<void> sync(const Fd& fd) {
  // EINVAL and EROFS: a file system that has nothing to sync.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    return system_error(errno);
  }
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  // Whatever it reports, sync() stays the promise.
  static_cast<void>(::sync_file_range(fd, static_cast<off64_t>(offset),
                                      static_cast<off64_t>(length),
                                      SYNC_FILE_RANGE_WRITE));
}

Result<bool> names_file(const Fd& fd, const std::string& path) {
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) {
    return system_error(errno);
  }
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    return system_error(errno);
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<void> rename_into_place(const std::string& path,
                               const std::string& target, Sync sync) {
  if (sync == Sync::contents) {
    Result<void> synced = sync_file(path);
    if (!synced) {
      return synced;
    }
  }
  // No deletion first: rename(2) swaps the name in one step.
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return system_error(errno);
  }
  return {};
}

Result<void> write_atomically(const std::string& temporary,
                              const std::string& target, mode_t mode, Sync sync,
                              const Fill& fill) {
  Result<void> written = write_fresh(temporary, mode, fill);
  if (written) {
    written = rename_into_place(temporary, target, sync);
  }
  if (!written) {
    ::unlink(temporary.c_str());
  }
  return written;
}

Result<void> copy_file(const std::string& from, const std::string& to,
                       const std::string& temporary, Sync sync) {
  // A leftover of an interrupted copy goes even when the source fails.
  Result<Fd> source = open_regular_or(from, O_RDONLY, kNotRegularSource);
  if (!source) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(source).error());
  }
  struct stat info {};
  if (::fstat(source->get(), &info) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return system_error(error);
  }
  const mode_t mode = info.st_mode & 07777;
  Fill copy = [&source, mode](int fd) -> Result<void> {
    // The umask narrowed the bits open() gave; set the source's exactly.
    if (::fchmod(fd, mode) != 0) {
      return system_error(errno);
    }
    return copy_content(source->get(), fd);
  };
  return write_atomically(temporary, to, mode, sync, copy);
}

Result<std::string> write_unique(const std::string& prefix, const Fill& fill) {
  std::string path = prefix + "XXXXXX";
  // mkstemp creates the file with mode 0600 whatever the umask.
  Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return system_error(errno);
  }
  Result<void> written = fill(fd.get());
  if (written) {
    written = fd.close();
  }
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(written).error());
  }
  return path;
}

TemporaryFile::~TemporaryFile() {
  ::unlink(path_.c_str());
}

Result<void> create_directories(const std::string& path, NotADirectory taken) {
  if (path.empty()) {
    return {};
  }
  int last_error = 0;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    std::string prefix = path.substr(0, slash);
    last_error = 0;
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0) {
      last_error = errno;
      // EEXIST also covers a file of that name; other errors (EACCES,
      // EROFS) may come for a directory that exists all the same.
      if (last_error != EEXIST && !is_directory(prefix)) {
        return system_error(last_error);
      }
    }
    pos = slash + 1;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return system_error(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    bool exists = taken == NotADirectory::file_exists && last_error == EEXIST;
    return system_error(exists ? EEXIST : ENOTDIR);
  }
  return {};
}

}  // namespace tarnvik::fs
