#include "util/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "util/exit_status.hpp"

namespace tarnvik::signals {
namespace {

// What the handler touches: lock-free atomics and two descriptors, nothing
// that allocates or locks.
std::atomic<int> received{0};
std::atomic<pid_t> tracked_group{0};
std::atomic<int> read_end{-1};
std::atomic<int> write_end{-1};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void on_signal(int signal) {
  int none = 0;
  if (received.compare_exchange_strong(none, signal)) {
    int saved = errno;
    char byte = 1;
    // A full pipe is readable already, which is all the byte is for.
    ssize_t ignored = ::write(write_end.load(), &byte, 1);
    static_cast<void>(ignored);
    errno = saved;
    return;
  }
  pid_t group = tracked_group.load();
  if (group > 0) {
    ::kill(-group, SIGKILL);
  }
  ::_exit(exit_status::stopped_by(signal));
}

}  // namespace

Result<void> install() {
  if (read_end.load() >= 0) {
    return {};
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return system_error(errno);
  }
  read_end.store(ends[0]);
  write_end.store(ends[1]);
  struct sigaction action {};
  action.sa_handler = &on_signal;
  // The waits poll stop_fd() or check between tries; the system calls
  // around them need not see EINTR.
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) {
    ::sigaddset(&action.sa_mask, signal);
  }
  for (int signal : kStopSignals) {
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) != 0) {
      return system_error(errno);
    }
    if (before.sa_handler == SIG_IGN) {
      continue;  // Whoever started us wants it ignored (nohup).
    }
    if (::sigaction(signal, &action, nullptr) != 0) {
      return system_error(errno);
    }
  }
  return {};
}

int stop_signal() {
  return received.load();
}

int stop_fd() {
  return read_end.load();
}

std::string signal_name(int signal) {
  const char* name = ::sigabbrev_np(signal);
  if (name == nullptr) {
    return "signal " + std::to_string(signal);
  }
  return std::string("SIG") + name;
}

TrackedGroup::TrackedGroup(pid_t group) {
  tracked_group.store(group);
}

TrackedGroup::~TrackedGroup() {
  tracked_group.store(0);
}

}  // namespace tarnvik::signals
