#include "util/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "util/signals.hpp"

namespace tarnvik::process {
namespace {

// "exit N" or "signal N", from a status as waitpid reports it.
std::string status_name(int status) {
  if (WIFEXITED(status)) {
    return "exit " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status));
  }
  return "wait status " + std::to_string(status);
}

// Exit status 0 and nothing printed; otherwise what the run gave instead.
testing::AssertionResult silent_exit(const Result<Captured>& got) {
  if (!got) {
    return testing::AssertionFailure() << got.error().message();
  }
  if (got->timed_out || status_name(got->status) != "exit 0" ||
      got->out_size != 0 || got->err_size != 0) {
    return testing::AssertionFailure()
           << status_name(got->status) << (got->timed_out ? ", timed out" : "")
           << ", stdout \"" << got->out << "\", stderr \"" << got->err << "\"";
  }
  return testing::AssertionSuccess();
}

TEST(RunShell, CapturesTheStatusAndEachStreamApart) {
  struct Case {
    const char* command;
    const char* status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"true",                               "exit 0",   "",            ""   },
      {"cat",                                "exit 0",   "",            ""   }, // Standard input is empty.
      {"readlink /proc/self/fd/0",           "exit 0",   "/dev/null\n", ""   },
      {"exit 3",                             "exit 3",   "",            ""   },
      {"printf out; printf err >&2; exit 1", "exit 1",   "out",         "err"},
      {"kill -9 $$",                         "signal 9", "",            ""   },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result<Captured> got = run_shell(c.command, {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(status_name(got->status), c.status);
    EXPECT_EQ(got->out, c.out);
    EXPECT_EQ(got->err, c.err);
    EXPECT_EQ(got->out_size, got->out.size());
    EXPECT_EQ(got->err_size, got->err.size());
    EXPECT_FALSE(got->timed_out);
  }
}

// Several MiB on both streams: a runner that read them one after the other
// would stall once the other pipe fills up. Each keeps its first MiB and
// counts all that was printed.
TEST(RunShell, ReadsChattyOutputOnBothStreamsToTheEndAndKeepsTheFirstMiB) {
  const std::size_t size = 3u << 20;
  std::string command = "head -c " + std::to_string(size) +
                        " /dev/zero | tr '\\0' e >&2; " + "head -c " +
                        std::to_string(size) + " /dev/zero | tr '\\0' o";
  Result<Captured> got = run_shell(command, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(status_name(got->status), "exit 0");
  EXPECT_EQ(got->out_size, size);
  EXPECT_EQ(got->err_size, size);
  EXPECT_EQ(got->out, std::string(kKeptOutput, 'o'));
  EXPECT_EQ(got->err, std::string(kKeptOutput, 'e'));
}

// Pieces of 3,000 bytes, each in a pipe page of its own, never end at the
// first MiB: what is kept must be cut inside a piece, not after it.
TEST(RunShell, KeepsExactlyTheFirstMiBWhereverAReadEnds) {
  struct Case {
    const char* command;
    bool on_stderr;
  };
  const Case cases[] = {
      {"dd if=/dev/zero bs=3000 count=400 status=none",     false},
      {"dd if=/dev/zero bs=3000 count=400 status=none >&2", true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result<Captured> got = run_shell(c.command, {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(status_name(got->status), "exit 0");
    const std::string& kept = c.on_stderr ? got->err : got->out;
    EXPECT_EQ(c.on_stderr ? got->err_size : got->out_size, 1200000u);
    EXPECT_EQ(kept.size(), kKeptOutput);
    EXPECT_EQ(kept.find_first_not_of('\0'), std::string::npos);
  }
}

// Only the exact name is left out; a longer name with the same start and
// the rest of the environment go through.
TEST(RunShell, LeavesTheHiddenVariableOutOfTheEnvironment) {
  ::setenv("TARNVIK_HIDDEN", "x", 1);
  ::setenv("TARNVIK_HIDDEN_NOT", "y", 1);
  struct Case {
    const char* hidden;
    const char* command;
  };
  const Case cases[] = {
      {"TARNVIK_HIDDEN=",
       "test -z \"${TARNVIK_HIDDEN+set}\" && test \"$TARNVIK_HIDDEN_NOT\" = y"},
      {"",                "test \"$TARNVIK_HIDDEN\" = x"                      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ShellOptions options;
    options.hidden_variable = c.hidden;
    EXPECT_TRUE(silent_exit(run_shell(c.command, options)));
  }
  ::unsetenv("TARNVIK_HIDDEN");
  ::unsetenv("TARNVIK_HIDDEN_NOT");
}

// A descriptor of ours without close-on-exec (a library's socket, say)
// still stays out of the command.
TEST(RunShell, CommandsInheritOnlyTheStandardStreams) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  Result<Captured> got =
      run_shell("test ! -e /dev/fd/" + std::to_string(fd), {});
  ::close(fd);
  EXPECT_TRUE(silent_exit(got));
  // The check itself sees a descriptor that is there.
  EXPECT_FALSE(silent_exit(run_shell("test ! -e /dev/fd/2", {})));
}

TEST(RunShell, FailsWithTheSystemErrorWhenShCannotStart) {
  const std::string path =
      std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", "/nonexistent-h5", 1);
  Result<Captured> got = run_shell("true", {});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(),
            std::vector<std::string>{system_error_text(ENOENT)});
}

// Whether `pid` is gone (or a zombie waiting for init) within a few
// seconds: a process closes its descriptors a moment before it is gone.
bool ends_soon(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    std::string stat = test::file_exists(path) ? test::read_file(path) : "";
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() ||
        stat[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ShellOptions limited_to(std::chrono::seconds timeout) {
  ShellOptions options;
  options.timeout = timeout;
  return options;
}

// Past its limit a command's whole group ends: TERM first, KILL 5 s later
// for what ignores TERM; a child still holding the output open goes too.
// A child in a session of its own that holds the output (for 20 s) is out
// of reach: once the grace has passed it is no longer waited for.
TEST(RunShell, EndsTheWholeGroupPastTheTimeLimit) {
  using std::chrono::seconds;
  test::TempDir dir;
  const std::string pid_file = dir / "child.pid";
  struct Case {
    std::string command;
    seconds at_least;
    seconds within;
    bool left_the_group;  // Out of our reach: it keeps running.
  };
  const Case cases[] = {
      {"sleep 60 & echo $! > " + pid_file + "; wait",               seconds(1), seconds(4),
       false                                                                                     },
 // sh is gone at once; its child keeps the pipes.
      {"sleep 60 & echo $! > " + pid_file,                          seconds(1), seconds(4), false},
      {"trap '' TERM; sleep 60 & echo $! > " + pid_file + "; wait", seconds(6),
       seconds(10),                                                                         false},
      {"setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 20'",  seconds(6),
       seconds(15),                                                                         true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto start = std::chrono::steady_clock::now();
    Result<Captured> got = run_shell(c.command, limited_to(seconds(1)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->timed_out);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.within);
    pid_t child = std::atoi(test::read_file(pid_file).c_str());
    ASSERT_GT(child, 0);
    if (c.left_the_group) {
      // Still running, so the run did not wait for it; ours to end now.
      EXPECT_EQ(::kill(child, SIGKILL), 0);
    }
    EXPECT_TRUE(ends_soon(child));
  }
  // Without a limit, and within one, a command takes the time it takes.
  EXPECT_TRUE(silent_exit(run_shell("sleep 1", {})));
  EXPECT_TRUE(silent_exit(run_shell("sleep 1", limited_to(seconds(5)))));
}

// A stop signal to this process (here sent by the command itself, to its
// parent) ends the command's whole group, TERM first and KILL 5 s later;
// once a stop is requested no command starts. In a child, as the handlers
// stay for the process's life.
TEST(RunShell, AStopSignalEndsTheGroupAndNoCommandStartsAfterIt) {
  test::TempDir dir;
  const std::string pid_file = dir / "child.pid";
  const std::string late = dir / "late";
  struct Case {
    std::string command;
    bool term_ignored;  // Only KILL, after the grace, ends it.
  };
  const Case cases[] = {
      {"sleep 60 & echo $! > " + pid_file + "; kill -TERM $PPID; wait", false},
      {"trap '' TERM; sleep 60 & echo $! > " + pid_file +
           "; kill -INT $PPID; wait",                            true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    test::ChildResult child = test::run_in_child([&] {
      if (!signals::install()) {
        std::exit(10);
      }
      auto start = std::chrono::steady_clock::now();
      Result<Captured> got = run_shell(c.command, {});
      auto took = std::chrono::steady_clock::now() - start;
      if (!got || !got->stopped || got->timed_out) {
        std::exit(11);
      }
      if ((took >= kKillGrace) != c.term_ignored) {
        std::exit(12);
      }
      Result<Captured> after = run_shell("touch " + late, {});
      std::exit(after && after->stopped ? 0 : 13);
    });
    EXPECT_EQ(child.exit_status, 0) << child.err;
    pid_t sleeper = std::atoi(test::read_file(pid_file).c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(ends_soon(sleeper));
    EXPECT_FALSE(test::file_exists(late));
  }
}

// A stop asked before the command: nothing starts, and the result says why.
// A command that did start would be ended by the stop: TERM would show in
// its status, and a trace of it in its output.
TEST(RunShell, StartsNothingOnceAStopIsAsked) {
  test::TempDir dir;
  const std::string ran = dir / "ran";
  test::ChildResult child = test::run_in_child([&] {
    if (!signals::install() || ::raise(SIGTERM) != 0) {
      std::exit(10);
    }
    Result<Captured> got = run_shell("touch " + ran + "; echo started", {});
    if (!got) {
      std::exit(11);
    }
    std::printf("%s %s %s", got->stopped ? "stopped" : "not stopped",
                status_name(got->status).c_str(), got->out.c_str());
  });
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(child.out, "stopped exit 0 ");
  EXPECT_FALSE(test::file_exists(ran));
}

// Each command leads a group of its own and starts with SIGPIPE at its
// default, even though this process ignores it.
TEST(RunShell, CommandsStartInTheirOwnGroupWithDefaultSignals) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // dash's $$ is its pid; field 5 of its stat is its group.
  Result<Captured> leads =
      run_shell("test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$", {});
  // yes, ended by SIGPIPE, prints nothing; ignoring it, yes complains.
  Result<Captured> piped = run_shell("yes | head -c 1 >/dev/null", {});
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(silent_exit(leads));
  EXPECT_TRUE(silent_exit(piped));
}

}  // namespace
}  // namespace tarnvik::process
