/*
 * Forks a child to run a test body and collects its exit status, output and peak memory. The
 * child's streams go to files in a temporary directory, not pipes, so the parent can run its own
 * callback and wait without having to drain anything; it reads the files once the child has ended.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/files.hpp"

namespace tarnvik::test {
namespace {

// Each thread has one entry in this directory. An error ends the loop instead of throwing, and an
// unreadable directory counts as 0, which the caller does not accept as settled.
std::size_t thread_count() {
  std::error_code ignored;
  std::size_t count = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/self/task", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++count;
  }
  return count;
}

// A joined thread can still be listed for a moment while the kernel
// finishes its exit, so give the count a short while to settle.
bool settles_to_one_thread() {
  // 200 tries of 5 ms give up after about a second.
  for (int tries = 0; tries < 200; ++tries) {
    if (thread_count() == 1) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

ChildResult run_in_child(const std::function<void()>& body,
                         const std::function<void()>& in_parent) {
  ChildResult result;
  if (!settles_to_one_thread()) {
    ADD_FAILURE() << "run_in_child needs a single-threaded process";
    return result;
  }
  TempDir capture;
  std::string out_path = capture / "out";
  std::string err_path = capture / "err";
  // Text still buffered at the fork would be copied into the child and written again, into the
  // captured output, when it exits.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    body();
    std::exit(0);
  }
  if (in_parent) {
    in_parent();
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  }
  result.max_rss_kib = usage.ru_maxrss;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace tarnvik::test
