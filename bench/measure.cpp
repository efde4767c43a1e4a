// Runs one command and prints what it cost, from wait4(2):
//
//   tarnvik_measure LOG -- COMMAND [ARGS...]
//
// prints "WALL_MS CPU_MS MAXRSS_KIB STATUS" on standard output; the
// command's standard output and error go to LOG.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double milliseconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e3 +
         static_cast<double>(time.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fputs("usage: tarnvik_measure LOG -- COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  int log = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    std::perror(argv[1]);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) {
    std::perror("wait4");
    return 1;
  }
  std::chrono::duration<double, std::milli> wall =
      std::chrono::steady_clock::now() - start;
  double cpu = milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.1f %.1f %ld %d\n", wall.count(), cpu, usage.ru_maxrss, code);
  return 0;
}
