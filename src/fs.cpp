#include "fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error.hpp"

namespace tarnvik::fs {

std::expected<int, int> open_regular(const std::string& path, int flags,
                                     mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    int error = errno;
    // A write-only open of a FIFO without a reader, a device without its
    // driver and a socket all fail this way: none is a regular file.
    return std::unexpected(error == ENXIO ? kNotRegular : error);
  }
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    error = kNotRegular;
  } else {
    int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      error = errno;
    }
  }
  if (error != 0) {
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::string open_error_text(int error) {
  return error == kNotRegular ? "not a regular file" : system_error_text(error);
}

}  // namespace tarnvik::fs
