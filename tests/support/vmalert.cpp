/*
 * Starts vmalert in two ways: vmalert_dry_run() runs it over a rule file and collects output and
 * exit status, while LiveVmalert keeps it running against an RpcServer that is both its datasource
 * and its notifier. The live constructor spawns the process and polls until it finds a port; only
 * then does it set port_, on which url() builds. The destructor ends the process through stop(),
 * which resets pid_ so that further calls do nothing.
 */
#include "support/vmalert.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/rpc_server.hpp"

extern char** environ;

namespace tarnvik::test {

VmalertRun vmalert_dry_run(const std::string& rule_file) {
  VmalertRun run;
  int fds[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; the duplicates at 1 and 2 do not
  // carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.output = "pipe failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // One pipe for both streams, so the output keeps its order.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  std::string rule_arg = rule_file;
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/vmalert"),
                             const_cast<char*>("-dryRun"),
                             const_cast<char*>("-rule"),
                             rule_arg.data(),
                             const_cast<char*>("-loggerLevel=ERROR"),
                             nullptr};
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    run.output = "cannot start /usr/bin/vmalert";
    return run;
  }

  char buffer[4096];
  // The parent has closed its write end, without which read() would never report the end. Reading
  // everything before waitpid() keeps a child with much output from blocking on a full pipe.
  for (;;) {
    ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      return run;
    }
  }
  if (WIFEXITED(wait_status)) {
    run.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    // Follows the shell's convention for death by signal: SIGKILL, number 9, gives 137.
    run.status = 128 + WTERMSIG(wait_status);
  }
  return run;
}

namespace {

// The socket inodes among the open descriptors of `pid`.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* handle = ::opendir(dir.c_str());
  // A process that is already gone gives an empty set, so listening_port() returns 0 and the
  // constructor's loop polls again.
  if (handle == nullptr) {
    return inodes;
  }
  while (dirent* entry = ::readdir(handle)) {
    char target[256];
    std::string link = dir + "/" + entry->d_name;
    ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) {
      continue;
    }
    std::string text(target, static_cast<std::size_t>(size));
    if (text.starts_with("socket:[") && text.ends_with("]")) {
      // Cuts off the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
      // characters, so 5 are taken from index 8.
      inodes.insert(text.substr(8, text.size() - 9));
    }
  }
  ::closedir(handle);
  return inodes;
}

// The port `pid` listens on over IPv4, or 0 while it listens on none: a
// listening entry of /proc/net/tcp whose inode the process holds.
int listening_port(pid_t pid) {
  std::set<std::string> inodes = socket_inodes(pid);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // The heading.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid,
        timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >>
        retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.contains(inode)) {
      // The field holds address and port in hexadecimal: 0100007F:1F90 gives 0x1F90, which is
      // 8080.
      return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  return 0;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

LiveVmalert::LiveVmalert(const std::string& rule_glob,
                         const std::string& log_file, int port,
                         const std::vector<std::string>& flags)
    : peer_(std::make_unique<RpcServer>()) {
  // An empty vector is a successful query result without any series. It is set before the spawn
  // because peer_ answers 500 until it has a script.
  peer_->answer(ScriptedAnswer{
      200, R"({"status":"success","data":{"resultType":"vector","result":[]}})",
      std::chrono::milliseconds(0)});
  int log =
      ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // If the log could not be opened, the child inherits this process's output streams instead.
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
  }
  std::vector<std::string> args = {
      "/usr/bin/vmalert",
      "-rule=" + rule_glob,
      "-datasource.url=" + peer_->url(""),
      "-notifier.url=" + peer_->url(""),
      "-evaluationInterval=1s",
      "-httpListenAddr=127.0.0.1:" + std::to_string(port),
  };
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop and unchanged
  // until the spawn.
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  int spawned =
      posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (log >= 0) {
    ::close(log);
  }
  if (spawned != 0) {
    // A failed spawn leaves the pid unspecified; -1 makes stop() return at once.
    pid_ = -1;
    ADD_FAILURE() << "cannot start /usr/bin/vmalert";
    return;
  }
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    // A given port is probed by connecting to it. With port 0 the kernel chooses one, so the
    // number has to be looked up among the process's sockets.
    int found = port != 0 ? (accepts(port) ? port : 0) : listening_port(pid_);
    if (found != 0) {
      port_ = found;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "vmalert did not start listening; see " << log_file;
}

LiveVmalert::~LiveVmalert() {
  stop();
}

std::string LiveVmalert::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LiveVmalert::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  // SIGTERM allows an orderly shutdown, and this wait has no time limit, so stop() takes as long
  // as the process needs to end.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tarnvik::test
