#include "run_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tarnvik::run_state {
namespace {

constexpr std::chrono::milliseconds kRetryEvery{100};

// 0 when locked, EWOULDBLOCK when another holder has it, else the error.
int try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

RunLock::~RunLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<std::optional<RunLock>> acquire_lock(const std::string& path,
                                            std::chrono::milliseconds timeout) {
  // Read-only is enough for flock, so a lock file another user created
  // still serves.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(system_error_text(errno));
  }
  RunLock lock(fd);
  auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int e = try_lock(fd);
    if (e == 0) {
      return std::optional<RunLock>(std::move(lock));
    }
    if (e != EWOULDBLOCK) {
      return fail(system_error_text(e));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= give_up) {
      return std::optional<RunLock>();
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(kRetryEvery, give_up - now));
  }
}

Result<void> write_marker(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(system_error_text(errno));
  }
  ::close(fd);
  return {};
}

bool marker_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> remove_marker(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(system_error_text(errno));
  }
  return {};
}

}  // namespace tarnvik::run_state
