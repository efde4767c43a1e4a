#include "docker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "json_quote.hpp"
#include "log.hpp"

extern char** environ;  // NOLINT(readability-identifier-naming)

namespace tarnvik::docker {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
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

struct Captured {
  int status = 0;  // As waitpid reports it.
  std::string out;
  std::string err;
};

// A command's outcome: what it printed, or the errno that kept it from
// running (or from being waited for).
using RunOutcome = std::expected<Captured, int>;

// Both ends close on exec, so no other child inherits them; the child's
// copies on 1 and 2 come from dup2, which clears the flag.
int open_pipe(Pipe& pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return errno;
  }
  pipe.read.reset(ends[0]);
  pipe.write.reset(ends[1]);
  return 0;
}

int wait_for(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Reads both streams to their end at once, so a command that fills one pipe
// while we wait on the other cannot stall.
int drain(Fd& out, Fd& err, Captured& captured) {
  pollfd fds[2] = {
      {out.get(), POLLIN, 0},
      {err.get(), POLLIN, 0}
  };
  std::string* sinks[2] = {&captured.out, &captured.err};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        fds[i].fd = -1;
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

// Our environment without the signing key: docker, sudo and the container
// never need it, and a child's environment is readable in /proc.
std::vector<char*> child_environment() {
  constexpr std::string_view kKey = "JWT_SIGNING_KEY=";
  std::vector<char*> env;
  for (char** var = environ; *var != nullptr; ++var) {
    if (!std::string_view(*var).starts_with(kKey)) {
      env.push_back(*var);
    }
  }
  env.push_back(nullptr);
  return env;
}

RunOutcome run_sh(const std::string& line) {
  Pipe out;
  Pipe err;
  if (int e = open_pipe(out); e != 0) {
    return std::unexpected(e);
  }
  if (int e = open_pipe(err); e != 0) {
    return std::unexpected(e);
  }
  FileActions actions;
  if (!actions.ok()) {
    return std::unexpected(ENOMEM);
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
  if (e != 0) {
    return std::unexpected(e);
  }
  std::string program = "sh";
  std::string flag = "-c";
  std::string command = line;
  char* argv[] = {program.data(), flag.data(), command.data(), nullptr};
  std::vector<char*> env = child_environment();
  pid_t pid = 0;
  e = ::posix_spawnp(&pid, "sh", actions.get(), nullptr, argv, env.data());
  if (e != 0) {
    return std::unexpected(e);
  }
  // Our copies of the write ends must go, or the reads never see the end.
  out.write.reset();
  err.write.reset();

  Captured captured;
  int drained = drain(out.read, err.read, captured);
  out.read.reset();
  err.read.reset();
  int waited = wait_for(pid, captured.status);
  if (drained != 0) {
    return std::unexpected(drained);
  }
  if (waited != 0) {
    return std::unexpected(waited);
  }
  return captured;
}

std::string command_dump(const std::string& line) {
  return "Command {\n    program: \"sh\",\n    args: [\n        \"-c\",\n"
         "        " +
         json_quote::quoted(line, json_quote::Form::debug) + ",\n    ],\n}";
}

std::string status_text(int status) {
  if (WIFEXITED(status)) {
    return fmt::format("exit status: {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    return fmt::format("signal: {} (SIG{})", signal,
                       name != nullptr ? name : "?");
  }
  return fmt::format("wait status: {}", status);
}

std::string output_dump(const Captured& captured) {
  return "Output {\n    status: " + status_text(captured.status) +
         ",\n    stdout: " +
         json_quote::quoted(captured.out, json_quote::Form::debug) +
         ",\n    stderr: " +
         json_quote::quoted(captured.err, json_quote::Form::debug) + ",\n}";
}

bool succeeded(const Captured& captured) {
  return WIFEXITED(captured.status) && WEXITSTATUS(captured.status) == 0 &&
         captured.out.empty() && captured.err.empty();
}

bool plain_word(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' ||
                 c == '-';
    if (!plain) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> run_command(bool use_sudo, const std::string& command,
                         const std::string& success_text,
                         const std::string& failure_text) {
  std::string line = use_sudo ? "sudo " + command : command;
  log::info(kLogTarget, "Running `$ {}`", line);
  RunOutcome outcome = run_sh(line);
  if (!outcome) {
    return fail("Failed to run `" + line +
                "` because: " + system_error_text(outcome.error()));
  }
  if (!succeeded(*outcome)) {
    log::debug(kLogTarget, "cmd: {}", command_dump(line));
    log::debug(kLogTarget, "output: {}", output_dump(*outcome));
    return fail(failure_text);
  }
  log::info(kLogTarget, "{}", success_text);
  return {};
}

std::string shell_word(const std::string& text) {
  if (plain_word(text)) {
    return text;
  }
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string copy_command(const std::string& path) {
  return "docker cp " + shell_word(path) + " vmalert:/tmp/alerts.yml";
}

}  // namespace tarnvik::docker
