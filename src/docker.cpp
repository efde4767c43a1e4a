#include "docker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
  std::size_t out_size = 0;  // Bytes printed, of which `out` keeps the first.
  std::size_t err_size = 0;
  bool timed_out = false;
};

// A command's outcome: what it printed, or the errno that kept it from
// running (or from being waited for).
using RunOutcome = std::expected<Captured, int>;

using Clock = std::chrono::steady_clock;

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
  bool timed_out() const { return stage_ != Stage::running; }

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
};

void keep(std::string& sink, std::size_t& size, const char* data,
          std::size_t length) {
  size += length;
  if (sink.size() < kKeptOutput) {
    sink.append(data, std::min(length, kKeptOutput - sink.size()));
  }
}

// Reads both streams to their end at once, so a command that fills one pipe
// while we wait on the other cannot stall. Past the time limit the group is
// ended; once it has been killed, what still holds the pipes open (a
// process that left the group) is no longer waited for.
int drain(Fd& out, Fd& err, Captured& captured, Deadline& deadline) {
  pollfd fds[2] = {
      {out.get(), POLLIN, 0},
      {err.get(), POLLIN, 0}
  };
  std::string* sinks[2] = {&captured.out, &captured.err};
  std::size_t* sizes[2] = {&captured.out_size, &captured.err_size};
  int open = 2;
  std::vector<char> buffer(std::size_t{64} << 10);
  while (open > 0 && !deadline.killed()) {
    int ready = ::poll(fds, 2, deadline.wait_ms());
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    deadline.check();
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        keep(*sinks[i], *sizes[i], buffer.data(),
             static_cast<std::size_t>(got));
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

// Waits for sh itself, which may outlive its output; past the time limit
// its group is ended as in drain().
int reap(pid_t pid, Captured& captured, Deadline& deadline) {
  using namespace std::chrono_literals;
  while (deadline.limited() && !deadline.killed()) {
    pid_t done = ::waitpid(pid, &captured.status, WNOHANG);
    if (done == pid) {
      return 0;
    }
    if (done < 0 && errno != EINTR) {
      return errno;
    }
    std::this_thread::sleep_for(
        std::min(20ms, std::chrono::milliseconds(deadline.wait_ms())));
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
  int set_up() {
    if (!ok_) {
      return ENOMEM;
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
    return e;
  }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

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

int add_file_actions(FileActions& actions, const Pipe& out, const Pipe& err) {
  if (!actions.ok()) {
    return ENOMEM;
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
  return e;
}

RunOutcome run_sh(const std::string& line, std::chrono::seconds timeout) {
  Pipe out;
  Pipe err;
  if (int e = open_pipe(out); e != 0) {
    return std::unexpected(e);
  }
  if (int e = open_pipe(err); e != 0) {
    return std::unexpected(e);
  }
  FileActions actions;
  if (int e = add_file_actions(actions, out, err); e != 0) {
    return std::unexpected(e);
  }
  SpawnAttributes attributes;
  if (int e = attributes.set_up(); e != 0) {
    return std::unexpected(e);
  }
  std::string program = "sh";
  std::string flag = "-c";
  std::string command = line;
  char* argv[] = {program.data(), flag.data(), command.data(), nullptr};
  std::vector<char*> env = child_environment();
  pid_t pid = 0;
  int e = ::posix_spawnp(&pid, "sh", actions.get(), attributes.get(), argv,
                         env.data());
  if (e != 0) {
    return std::unexpected(e);
  }
  // Our copies of the write ends must go, or the reads never see the end.
  out.write.reset();
  err.write.reset();

  Captured captured;
  Deadline deadline(pid, timeout);
  int drained = drain(out.read, err.read, captured, deadline);
  out.read.reset();
  err.read.reset();
  int waited = reap(pid, captured, deadline);
  captured.timed_out = deadline.timed_out();
  if (drained != 0) {
    return std::unexpected(drained);
  }
  if (waited != 0) {
    return std::unexpected(waited);
  }
  return captured;
}

void redact(std::string& text, const std::string& secret, bool cut) {
  if (secret.empty()) {
    return;
  }
  constexpr std::string_view kRedacted = "[redacted]";
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
  if (!cut) {
    return;
  }
  // A cut may have split an occurrence: drop a start of the secret at the
  // very end.
  for (std::size_t n = std::min(secret.size() - 1, text.size()); n > 0; --n) {
    if (text.ends_with(std::string_view(secret).substr(0, n))) {
      text.resize(text.size() - n);
      return;
    }
  }
}

// A text in double quotes with escapes, so a dump shows every byte.
std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          result += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          result += c;
        }
    }
  }
  result += '"';
  return result;
}

std::string command_dump(const std::string& line) {
  return "Command {\n    program: \"sh\",\n    args: [\n        \"-c\",\n"
         "        " +
         quoted(line) + ",\n    ],\n}";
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

std::string stream_dump(const std::string& kept, std::size_t size) {
  std::string dump = quoted(kept);
  if (size > kKeptOutput) {
    dump += fmt::format(" (cut: {} bytes printed, the first {} kept)", size,
                        kKeptOutput);
  }
  return dump;
}

std::string output_dump(const Captured& captured) {
  return "Output {\n    status: " + status_text(captured.status) +
         ",\n    stdout: " + stream_dump(captured.out, captured.out_size) +
         ",\n    stderr: " + stream_dump(captured.err, captured.err_size) +
         ",\n}";
}

bool succeeded(const Captured& captured) {
  return !captured.timed_out && WIFEXITED(captured.status) &&
         WEXITSTATUS(captured.status) == 0 && captured.out_size == 0 &&
         captured.err_size == 0;
}

// The first `lines` lines and at most `bytes` bytes of `text`, not ending
// inside a UTF-8 sequence; true when something was cut.
bool cut_to(std::string& text, std::size_t lines, std::size_t bytes) {
  bool cut = false;
  // The line feed that ends line `lines`, if another line follows it.
  std::size_t end = std::string::npos;
  for (std::size_t n = 0, from = 0; n < lines; ++n, from = end + 1) {
    end = text.find('\n', from);
    if (end == std::string::npos) {
      break;
    }
  }
  if (end != std::string::npos) {
    text.resize(end);
    cut = true;
  }
  if (text.size() > bytes) {
    std::size_t size = bytes;
    while (size > 0 &&
           (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
      --size;
    }
    text.resize(size);
    cut = true;
  }
  return cut;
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

std::string output_cause(std::string out, const std::string& err,
                         bool already_cut) {
  if (!out.empty() && !err.empty() && !out.ends_with('\n')) {
    out += '\n';
  }
  out += err;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  if (out.empty()) {
    return "";
  }
  bool cut = cut_to(out, kCauseLines, kCauseBytes) || already_cut;
  return printable(out) + (cut ? " [...]" : "");
}

Result<void> run_command(bool use_sudo, const std::string& command,
                         const std::string& success_text,
                         const std::string& failure_text,
                         const CommandLimits& limits) {
  std::string line = use_sudo ? "sudo " + command : command;
  log::info(kLogTarget, "Running `$ {}`", line);
  RunOutcome outcome = run_sh(line, limits.timeout);
  if (!outcome) {
    return fail("Failed to run `" + line +
                "` because: " + system_error_text(outcome.error()));
  }
  Captured& captured = *outcome;
  bool out_cut = captured.out_size > captured.out.size();
  bool err_cut = captured.err_size > captured.err.size();
  redact(captured.out, limits.secret, out_cut);
  redact(captured.err, limits.secret, err_cut);
  if (!succeeded(captured)) {
    log::debug(kLogTarget, "cmd: {}", command_dump(line));
    log::debug(kLogTarget, "output: {}", output_dump(captured));
    if (captured.timed_out) {
      return fail(failure_text,
                  Error(fmt::format("`$ {}` did not finish within {} s", line,
                                    limits.timeout.count())));
    }
    std::string cause =
        output_cause(captured.out, captured.err, out_cut || err_cut);
    if (cause.empty()) {
      return fail(failure_text);
    }
    return fail(failure_text, Error(std::move(cause)));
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
