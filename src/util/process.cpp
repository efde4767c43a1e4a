#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <utility>
#include <vector>

#include "util/fs.hpp"
#include "util/signals.hpp"

extern char** environ;  // NOLINT(readability-identifier-naming)

namespace tarnvik::process {
namespace {

struct Pipe {
  fs::Fd read;
  fs::Fd write;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

using Clock = std::chrono::steady_clock;

// Both ends close on exec, so no other child inherits them; the child's
// copies on 1 and 2 come from dup2, which clears the flag.
Result<void> open_pipe(Pipe& pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return system_error(errno);
  }
  pipe.read.reset(ends[0]);
  pipe.write.reset(ends[1]);
  return {};
}

Result<void> wait_for(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return system_error(errno);
    }
  }
  return {};
}

// A posix_spawn call's result, which is an error number itself.
Result<void> spawn_result(int error) {
  if (error != 0) {
    return system_error(error);
  }
  return {};
}

// The command's time limit, then the grace between TERM and KILL.
class Deadline {
 public:
  Deadline(pid_t group, std::chrono::seconds timeout)
      : group_(group), limited_(timeout.count() > 0) {
    if (limited_) {
      at_ = Clock::now() + timeout;
    }
  }
  bool limited() const { return limited_; }
  bool killed() const { return stage_ == Stage::killed; }
  bool timed_out() const { return stage_ != Stage::running && !stopped_; }
  bool stopped() const { return stopped_; }

  // Milliseconds to the next step, for poll(); -1 without a limit.
  int wait_ms() const {
    if (!limited_ || killed()) {
      return -1;
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<int>::max()));
  }

  // A stop signal came: TERM now and KILL kKillGrace later, as past the
  // time limit, whether or not there is one.
  void stop() {
    if (stage_ != Stage::running) {
      return;
    }
    ::kill(-group_, SIGTERM);
    stage_ = Stage::terminated;
    stopped_ = true;
    limited_ = true;
    at_ = Clock::now() + kKillGrace;
  }

  // Signals the group once the current step's time is up.
  void check() {
    if (!limited_ || killed() || Clock::now() < at_) {
      return;
    }
    if (stage_ == Stage::running) {
      ::kill(-group_, SIGTERM);
      stage_ = Stage::terminated;
      at_ = Clock::now() + kKillGrace;
    } else {
      ::kill(-group_, SIGKILL);
      stage_ = Stage::killed;
    }
  }

 private:
  enum class Stage { running, terminated, killed };
  pid_t group_;
  bool limited_;
  Clock::time_point at_{};
  Stage stage_ = Stage::running;
  bool stopped_ = false;
};

// Whether a stop was requested, as `fd` (stop_fd(), -1 for none) tells.
bool stop_seen(const pollfd& fd) {
  return fd.fd >= 0 && (fd.revents & POLLIN) != 0;
}

void keep(std::string& sink, std::size_t& size, std::string_view data) {
  size += data.size();
  if (sink.size() < kKeptOutput) {
    sink.append(data.substr(0, kKeptOutput - sink.size()));
  }
}

// Reads both streams to their end at once, so a command that fills one pipe
// while we wait on the other cannot stall. Past the time limit the group is
// ended; once it has been killed, what still holds the pipes open (a
// process that left the group) is no longer waited for.
Result<void> drain(const fs::Fd& out, const fs::Fd& err, Captured& captured,
                   Deadline& deadline) {
  pollfd fds[3] = {
      {out.get(),          POLLIN, 0},
      {err.get(),          POLLIN, 0},
      {signals::stop_fd(), POLLIN, 0},
  };
  std::string* sinks[2] = {&captured.out, &captured.err};
  std::size_t* sizes[2] = {&captured.out_size, &captured.err_size};
  int open = 2;
  std::vector<char> buffer(std::size_t{64} << 10);
  while (open > 0 && !deadline.killed()) {
    int ready = ::poll(fds, 3, deadline.wait_ms());
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_error(errno);
    }
    if (stop_seen(fds[2])) {
      // It stays readable: look no more.
      fds[2].fd = -1;
      --ready;
      deadline.stop();
    }
    deadline.check();
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        keep(*sinks[i], *sizes[i],
             std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      } else if (got == 0) {
        fds[i].fd = -1;
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        return system_error(errno);
      }
    }
  }
  return {};
}

// Waits for sh itself, which may outlive its output; past the time limit
// or on a stop request its group is ended as in drain().
Result<void> reap(pid_t pid, Captured& captured, Deadline& deadline) {
  // Readable once sh has ended, so that its end is seen at once: sh closes
  // its output a moment before it can be reaped. Without one (an older
  // kernel), sh is looked at every 20 ms.
  // Through syscall(2): glibc's header declares pidfd_open without C
  // linkage for C++.
  const fs::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  pollfd fds[2] = {
      {signals::stop_fd(), POLLIN, 0},
      {ended.get(),        POLLIN, 0},
  };
  pollfd& stop = fds[0];
  while ((deadline.limited() || stop.fd >= 0) && !deadline.killed()) {
    pid_t done = ::waitpid(pid, &captured.status, WNOHANG);
    if (done == pid) {
      return {};
    }
    if (done < 0 && errno != EINTR) {
      return system_error(errno);
    }
    int wait_ms = ended.valid()        ? deadline.wait_ms()
                  : deadline.limited() ? std::min(20, deadline.wait_ms())
                                       : 20;
    if (::poll(fds, 2, wait_ms) > 0 && stop_seen(stop)) {
      stop.fd = -1;
      deadline.stop();
    }
    deadline.check();
  }
  return wait_for(pid, captured.status);
}

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) {
      ::posix_spawnattr_destroy(&attributes_);
    }
  }
  // A group of its own, so a time-out can end everything the command
  // started; and signal dispositions as a fresh process has them, since we
  // ignore SIGPIPE and an ignored signal stays ignored across exec.
  Result<void> set_up() {
    if (!ok_) {
      return system_error(ENOMEM);
    }
    sigset_t defaults;
    sigset_t none;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&none);
    int e = ::posix_spawnattr_setpgroup(&attributes_, 0);
    if (e == 0) {
      e = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    }
    if (e == 0) {
      e = ::posix_spawnattr_setsigmask(&attributes_, &none);
    }
    if (e == 0) {
      e = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP |
                                                       POSIX_SPAWN_SETSIGDEF |
                                                       POSIX_SPAWN_SETSIGMASK);
    }
    return spawn_result(e);
  }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// Our environment without the hidden variable.
std::vector<char*> child_environment(std::string_view hidden) {
  std::vector<char*> env;
  for (char** var = environ; *var != nullptr; ++var) {
    if (hidden.empty() || !std::string_view(*var).starts_with(hidden)) {
      env.push_back(*var);
    }
  }
  env.push_back(nullptr);
  return env;
}

Result<void> add_file_actions(FileActions& actions, const Pipe& out,
                              const Pipe& err) {
  if (!actions.ok()) {
    return system_error(ENOMEM);
  }
  int e = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null",
                                             O_RDONLY, 0);
  if (e == 0) {
    e = ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
  }
  if (e == 0) {
    e = ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
  }
  if (e == 0) {
    // Nothing of ours beyond the three standard streams reaches the
    // command (the log file, sockets of the service client).
    e = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  }
  return spawn_result(e);
}

}  // namespace

Result<Captured> run_shell(const std::string& line,
                           const ShellOptions& options) {
  if (signals::stop_requested()) {
    // The run is stopping: no new command.
    Captured refused;
    refused.stopped = true;
    return refused;
  }
  Pipe out;
  Pipe err;
  Result<void> ready = open_pipe(out);
  if (ready) {
    ready = open_pipe(err);
  }
  FileActions actions;
  if (ready) {
    ready = add_file_actions(actions, out, err);
  }
  SpawnAttributes attributes;
  if (ready) {
    ready = attributes.set_up();
  }
  if (!ready) {
    return std::unexpected(std::move(ready).error());
  }
  std::string program = "sh";
  std::string flag = "-c";
  std::string command = line;
  char* argv[] = {program.data(), flag.data(), command.data(), nullptr};
  std::vector<char*> env = child_environment(options.hidden_variable);
  pid_t pid = 0;
  Result<void> spawned = spawn_result(::posix_spawnp(
      &pid, "sh", actions.get(), attributes.get(), argv, env.data()));
  if (!spawned) {
    return std::unexpected(std::move(spawned).error());
  }
  // Our copies of the write ends must go, or the reads never see the end.
  out.write.reset();
  err.write.reset();

  Captured captured;
  // A second stop signal kills the group before the process ends.
  signals::TrackedGroup tracked(pid);
  Deadline deadline(pid, options.timeout);
  Result<void> drained = drain(out.read, err.read, captured, deadline);
  out.read.reset();
  err.read.reset();
  Result<void> waited = reap(pid, captured, deadline);
  captured.timed_out = deadline.timed_out();
  captured.stopped = deadline.stopped();
  if (!drained) {
    return std::unexpected(std::move(drained).error());
  }
  if (!waited) {
    return std::unexpected(std::move(waited).error());
  }
  return captured;
}

}  // namespace tarnvik::process
