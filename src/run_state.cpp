#include "run_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/signals.hpp"

namespace tarnvik::run_state {
namespace {

constexpr std::chrono::milliseconds kRetryEvery{100};

// True when locked, false while another holder has it.
Result<bool> try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (errno == EWOULDBLOCK) {
      return false;
    }
    if (errno != EINTR) {
      return system_error(errno);
    }
  }
}

}  // namespace

Result<std::optional<RunLock>> acquire_lock(const std::string& path,
                                            std::chrono::milliseconds timeout) {
  // Read-only is enough for flock, so a lock file another user created
  // still serves. A planted link is not followed and a FIFO does not block.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  fs::Fd fd(::open(path.c_str(), kFlags | O_CREAT, 0666));
  if (!fd.valid() && errno == EACCES) {
    // In a sticky directory such as /run/lock, fs.protected_regular refuses
    // O_CREAT on another user's file even when it would only be opened.
    fd = fs::Fd(::open(path.c_str(), kFlags));
  }
  if (!fd.valid()) {
    return system_error(errno);
  }
  // Every run must lock the one file: a FIFO or a device opened here may be
  // shared with who knows what.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return system_error(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(std::string(fs::kNotRegular));
  }
  auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Result<bool> locked = try_lock(fd.get());
    if (!locked) {
      return std::unexpected(std::move(locked).error());
    }
    if (*locked) {
      return std::optional<RunLock>(RunLock(std::move(fd)));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= give_up || signals::stop_requested()) {
      return std::optional<RunLock>();
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(kRetryEvery, give_up - now));
  }
}

std::optional<std::string> not_a_file(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  switch (info.st_mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "something other than a regular file";
  }
}

Result<LockProbe> probe_lock(const std::string& path) {
  fs::Fd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return LockProbe::absent;
    }
    return system_error(errno);
  }
  Result<bool> locked = try_lock(fd.get());
  if (!locked) {
    return std::unexpected(std::move(locked).error());
  }
  // Closing the descriptor releases it.
  return *locked ? LockProbe::free : LockProbe::held;
}

Result<void> write_marker(const std::string& path) {
  // Whatever was planted there (a link, a FIFO) is replaced: the marker
  // says all it says by being there, and no write may follow a link.
  Result<fs::Fd> created = fs::create_fresh(path, 0666);
  if (!created) {
    return std::unexpected(std::move(created).error());
  }
  return {};
}

bool marker_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<bool> reload_owed(const std::string& path) {
  if (std::optional<std::string> planted = not_a_file(path)) {
    return fail(path + " is " + *planted + ", not a regular file");
  }
  return marker_exists(path);
}

Result<void> remove_marker(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return system_error(errno);
  }
  return {};
}

}  // namespace tarnvik::run_state
