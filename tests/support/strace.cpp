/*
 * Runs commands under strace to record their file syncs and renames, to make a close fail, or to
 * kill them at a rename. The first two are run here, while killed_at_first_rename only builds the
 * command line for the caller to start. The search functions return indexes into the list
 * sync_and_rename_calls gives, so comparing two indexes tells which call came first. A call not
 * found gives -1, which is below every index, so rule it out before comparing.
 */
#include "support/strace.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/e2e.hpp"
#include "support/files.hpp"

namespace tarnvik::test {
namespace {

bool starts_with_any(const std::string& line,
                     std::initializer_list<const char*> calls) {
  for (const char* call : calls) {
    // The bracket makes the name match as a whole: "rename" does not match a line that starts with
    // "renameat(".
    if (line.starts_with(std::string(call) + "(")) {
      return true;
    }
  }
  return false;
}

// LeakSanitizer cannot run under a tracer; the sanitizer build would fail
// at exit.
std::vector<std::string> without_leak_check(std::vector<std::string> env) {
  // The old entry goes first, so the variable is not in the list twice. Other options it held are
  // dropped with it.
  std::erase_if(env, [](const std::string& variable) {
    return variable.starts_with("ASAN_OPTIONS=");
  });
  env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  return env;
}

}  // namespace

std::vector<std::string> sync_and_rename_calls(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::string& cwd) {
  TempDir dir;
  const std::string log = dir / "strace.log";
  // -y shows a descriptor with its path, -s 100000 strings whole.
  std::vector<std::string> command = {"/usr/bin/strace", "-qq", "-y", "-s",
                                      "100000",          "-o",  log,  "-e",
                                      "signal=none",     "-e"};
  command.push_back(
      "trace=fsync,fdatasync,sync_file_range,rename,renameat,renameat2");
  command.push_back("--");
  command.insert(command.end(), argv.begin(), argv.end());
  e2e::Outcome outcome =
      e2e::run_process(command, without_leak_check(env), cwd);
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.out << outcome.err;
  std::vector<std::string> calls;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    calls.push_back(line);
  }
  return calls;
}

e2e::Outcome run_with_failing_close(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env,
                                    const std::string& cwd,
                                    const std::string& path) {
  // -P picks the calls on that file, descriptors included; the injected
  // error stands in for the close itself.
  std::vector<std::string> command = {"/usr/bin/strace",
                                      "-qq",
                                      "-o",
                                      "/dev/null",
                                      "-P",
                                      path,
                                      "-e",
                                      "trace=close",
                                      "-e",
                                      "inject=close:error=EIO",
                                      "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return e2e::run_process(command, without_leak_check(env), cwd);
}

// The count in when=1 is meant for renames that name `path`, which -P selects. The environment is
// left to the caller; without_leak_check is not applied here.
std::vector<std::string> killed_at_first_rename(
    const std::vector<std::string>& argv, const std::string& path) {
  std::vector<std::string> command = {
      "/usr/bin/strace",
      "-qq",
      "-o",
      "/dev/null",
      "-P",
      path,
      "-e",
      "trace=rename,renameat,renameat2",
      "-e",
      "inject=rename,renameat,renameat2:signal=KILL:when=1",
      "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

int first_sync_of(const std::vector<std::string>& calls,
                  const std::string& path) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // With -y a line reads `fsync(3</tmp/a>) = 0`, so `path` has to be the full path. The angle
    // brackets keep "/tmp/a" from matching "/tmp/a.new". The call's result is not looked at.
    if (starts_with_any(calls[i], {"fsync", "fdatasync"}) &&
        calls[i].find("<" + path + ">)") != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int first_writeback_of(const std::vector<std::string>& calls,
                       const std::string& path) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // More arguments follow the descriptor in this call, hence a comma where first_sync_of expects
    // the closing bracket.
    if (starts_with_any(calls[i], {"sync_file_range"}) &&
        calls[i].find("<" + path + ">,") != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int first_rename_of(const std::vector<std::string>& calls,
                    const std::string& from, const std::string& to) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& line = calls[i];
    // The search for `to` starts where `from` was found, so `rename("/a", "/b")` matches "/a" to
    // "/b" but not the reverse. Both names have to be spelled as the program passed them.
    std::size_t at = line.find("\"" + from + "\"");
    if (starts_with_any(line, {"rename", "renameat", "renameat2"}) &&
        at != std::string::npos &&
        line.find("\"" + to + "\"", at) != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace tarnvik::test
