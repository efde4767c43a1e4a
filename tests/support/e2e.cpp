/*
 * Starts real processes with posix_spawn, captures what they write and reports how they ended. A
 * run goes through spawn_piped, which keeps the reading ends of two pipes, and then gather, which
 * drains them and reaps the child; Started splits these steps so that a test can act in between.
 * The helper classes own a process or a socket for their lifetime and release it in the
 * destructor. Descriptors and process ids use negative values for "none", which the cleanup code
 * relies on.
 */
#include "support/e2e.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/files.hpp"

extern char** environ;  // NOLINT(readability-identifier-naming)

namespace tarnvik::test::e2e {
namespace {

// Keeps NUL-terminated copies alive for the exec.
struct CStrings {
  // The pointers are taken only after all strings are copied, and they point into this object's
  // own storage. Changing the storage afterwards, or copying the object, would leave pointers that
  // do not belong to it.
  explicit CStrings(const std::vector<std::string>& strings)
      : storage(strings) {
    for (std::string& s : storage) {
      pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
  }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

// Close-on-exec keeps these ends out of other children; a stray writing end would hold off the end
// of file for the reader. The dup2 in spawn gives the child copies without that flag. After a
// failure both ends are -1, which close_fd ignores.
void make_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    ends[0] = ends[1] = -1;
  }
}

// Resetting the number makes a second call harmless. Closing it twice could hit another file that
// has since been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A negative `in` gives the child /dev/null, while a negative `out` or `err` leaves it this
// process's own stream. argv[0] is used as a path, without a search through PATH, so argv must not
// be empty.
pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::string>& env, const std::string& cwd, int in,
            int out, int err) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  }
  if (err >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, err, 2);
  }
  if (!cwd.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  // Started as from a shell: this process may ignore SIGPIPE (cpp-httplib
  // does), and an ignored signal stays ignored across exec. The stop
  // signals too, so a run of the tests from a background job (which
  // ignores SIGINT) sees the tool as a terminal would.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGHUP, SIGTERM}) {
    ::sigaddset(&defaults, signal);
  }
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  CStrings args(argv);
  CStrings vars(env);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message is made from `e` and not from
  // errno.
  int e = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes,
                        args.pointers.data(), vars.pointers.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(e);
    return -1;
  }
  return pid;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** var = environ; *var != nullptr; ++var) {
    env.emplace_back(*var);
  }
  return env;
}

int wait_for(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  while (::wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
  }
  return status;
}

// When a read of a child's standard output and error stops.
enum class Until {
  pipes_close,        // Both pipes are at their end.
  first_line,         // The same, but output is closed after its first line.
  process_ends_quiet  // The process has ended and its pipes hold no more.
};

// Reads the two pipes of child `pid` into `outcome` until `until`, closing
// each pipe this side is done with, then waits for the child.
void gather(pid_t pid, int (&pipes)[2], Outcome& outcome, Until until) {
  // poll skips entries with a negative descriptor, so setting fd to -1 below retires a pipe
  // without reshaping the array.
  pollfd fds[2] = {
      {pipes[0], POLLIN, 0},
      {pipes[1], POLLIN, 0}
  };
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  char buffer[8192];
  // A child the process left behind may keep a pipe open for ever: such a
  // read looks for the end of the process between reads.
  const bool watch = until == Until::process_ends_quiet;
  bool ended = false;
  rusage usage{};
  while (pid > 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    // Without `watch` the wait has no limit. With it, poll wakes every 50 ms to look at the
    // process, and after its end it only asks what is there already.
    int ready = ::poll(fds, 2, !watch ? -1 : ended ? 0 : 50);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    bool got_any = false;
    // With nothing ready the reads are skipped, but the checks on the process below still run.
    for (int i = 0; i < 2 && ready > 0; ++i) {
      // Any event leads to a read, including a hang-up without data, because it is the read
      // returning 0 that marks the end of the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        got_any = true;
      }
      // Only standard output is cut short. Standard error is still read to its end, so what the
      // process says about the closed pipe is captured.
      bool first_line_read = i == 0 && until == Until::first_line &&
                             outcome.out.find('\n') != std::string::npos;
      if (got == 0 || (got < 0 && errno != EINTR) || first_line_read) {
        fds[i].fd = -1;
        close_fd(pipes[i]);
      }
    }
    // The process may write just before it ends, so one more pass follows its end. The loop stops
    // at the first pass that brings nothing, even if a surviving child holds a pipe open.
    if (ended && !got_any) {
      break;
    }
    if (watch && !ended) {
      int status = 0;
      // A successful call reaps the child, which can happen only once; `ended` then keeps the
      // blocking wait after the loop from running.
      if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
        ended = true;
        outcome.wait_status = status;
      }
    }
  }
  if (pid > 0 && !ended) {
    outcome.wait_status = wait_for(pid, &usage);
  }
  outcome.max_rss_kib = usage.ru_maxrss;
}

// Starts `argv` with its standard output and error into pipes, whose
// reading ends land in `pipes`.
pid_t spawn_piped(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, const std::string& cwd,
                  int (&pipes)[2]) {
  int out[2];
  int err[2];
  make_pipe(out);
  make_pipe(err);
  pid_t pid = spawn(argv, env, cwd, -1, out[1], err[1]);
  // The parent has to drop its writing ends, or reads from the pipes would never reach their end,
  // even after the child is gone.
  close_fd(out[1]);
  close_fd(err[1]);
  pipes[0] = out[0];
  pipes[1] = err[0];
  return pid;
}

Outcome run_captured(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env,
                     const std::string& cwd, Until until) {
  int pipes[2];
  pid_t pid = spawn_piped(argv, env, cwd, pipes);
  Outcome outcome;
  gather(pid, pipes, outcome, until);
  close_fd(pipes[0]);
  close_fd(pipes[1]);
  return outcome;
}

}  // namespace

// A process ended by a signal has no exit code and gives -1.
int Outcome::exit_code() const {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

Outcome run_process(const std::vector<std::string>& argv,
                    const std::vector<std::string>& env,
                    const std::string& cwd) {
  return run_captured(argv, env, cwd, Until::pipes_close);
}

Outcome run_process_closing_stdout(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env,
                                   const std::string& cwd) {
  return run_captured(argv, env, cwd, Until::first_line);
}

// The pipes are not drained until wait(), so a child that fills one blocks on its write until
// then.
Started::Started(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const std::string& cwd) {
  pid_ = spawn_piped(argv, env, cwd, pipes_);
}

// A test that leaves early must not leave the process running. wait() then reaps it as well, so no
// zombie remains.
Started::~Started() {
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  close_fd(pipes_[0]);
  close_fd(pipes_[1]);
}

// Later calls return the stored outcome, since the child is already reaped and its id may belong
// to another process.
Outcome Started::wait() {
  if (waited_ || pid_ <= 0) {
    return outcome_;
  }
  gather(pid_, pipes_, outcome_, Until::process_ends_quiet);
  waited_ = true;
  return outcome_;
}

char process_state(pid_t pid) {
  std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) S ...": the state follows the last ")".
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return 'X';
  }
  // The name in parentheses may itself hold spaces and ")", hence the search from the right. In
  // "12 (a) b) S 1" the last ")" is followed by a space and then S. A missing or short text counts
  // as 'X', dead.
  return text[close + 2];
}

std::string proc_text(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  // Files under /proc do not announce their size, so the text is read in pieces until nothing more
  // comes. A file that cannot be opened gives an empty text.
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

bool process_ends_soon(pid_t pid) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    char state = process_state(pid);
    // A zombie counts as ended: it runs no more code, and only its parent can remove the entry.
    if (state == 'Z' || state == 'X') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Keeps the lines that start with a time and cuts that off: "12:00:05 done" gives "done". Other
// lines are dropped, as is a time with nothing after its space. Digits are checked but not their
// range.
std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool timed =
        line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
    for (int i : {0, 1, 3, 4, 6, 7}) {
      timed = timed && line[static_cast<std::size_t>(i)] >= '0' &&
              line[static_cast<std::size_t>(i)] <= '9';
    }
    if (timed) {
      lines.push_back(line.substr(9));
    }
  }
  return lines;
}

std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Other lines may stand between the wanted ones: {a, c} is found in a, b, c but not in c, a. A
// text wanted twice must occur twice, and an empty `want` is true.
bool in_order(const std::vector<std::string>& lines,
              const std::vector<std::string>& want) {
  std::size_t next = 0;
  for (const std::string& line : lines) {
    if (next < want.size() && line == want[next]) {
      ++next;
    }
  }
  return next == want.size();
}

// The service gets a pipe as standard input, whose writing end stays open here. If the test
// process dies without running destructors, the kernel closes that end and the service sees the
// end of its input.
AlertService::AlertService(const std::string& fixtures,
                           const std::string& record,
                           const std::string& signing_key,
                           const std::string& teamspace) {
  int in[2];
  int out[2];
  make_pipe(in);
  make_pipe(out);
  std::vector<std::string> env = current_environment();
  env.push_back("ALERT_SERVICE_SIGNING_KEY=" + signing_key);
  pid_ = spawn({TARNVIK_TEST_SERVICE, "--fixtures", fixtures, "--record",
                record, "--teamspace", teamspace, "--exit-on-stdin-eof"},
               env, "", in[0], out[1], -1);
  close_fd(in[0]);
  close_fd(out[1]);
  stdin_ = in[1];
  std::string line;
  char c = 0;
  // This blocks until the service has printed its port line. If it ends before that, the line
  // stays empty, atoi gives 0 and the failure below is reported.
  while (::read(out[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  close_fd(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    ADD_FAILURE() << "the alert service reported no port";
  }
}

AlertService::~AlertService() {
  close_fd(stdin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_for(pid_);
  }
}

std::string AlertService::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/rpc";
}

// A plain sleep process serves as the receiver of signals, and its id goes into the pid file for
// the tool under test to find.
ReloadTarget::ReloadTarget(const std::string& pid_file) {
  pid_ = spawn({"/bin/sleep", "3600"}, current_environment(), "", -1, -1, -1);
  write_file(pid_file, std::to_string(pid_) + "\n");
}

ReloadTarget::~ReloadTarget() {
  stop();
}

// SIGKILL does not change the status of a process that has already died but is not yet reaped. So
// one ended earlier by SIGHUP reports 1, while one still alive reports 9. Later calls return the
// stored signal.
int ReloadTarget::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = wait_for(pid_);
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    pid_ = -1;
  }
  return signal_;
}

// The socket is bound but never listens, so connections to the port are refused, and holding it
// keeps other programs from taking the port. Port 0 lets the kernel choose a free one, which
// getsockname then reads back.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (fd_ < 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot bind a port: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  close_fd(fd_);
}

}  // namespace tarnvik::test::e2e
