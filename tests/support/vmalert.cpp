#include "support/vmalert.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace tarnvik::test {

VmalertRun vmalert_dry_run(const std::string& rule_file) {
  VmalertRun run;
  int fds[2];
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
    run.status = 128 + WTERMSIG(wait_status);
  }
  return run;
}

}  // namespace tarnvik::test
