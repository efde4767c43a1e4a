#pragma once

#include <string>
#include <vector>

#include "support/e2e.hpp"

// Watching a real process's system calls with strace (Debian's strace).
namespace tarnvik::test {

// Runs `argv` (argv[0] is the program's path) under strace, with `env` in
// `cwd` (this process's when empty), tracing the calls that sync, start
// the write-back of, or rename a file, and returns those calls as strace writes
// them, one per line: strings whole, a descriptor with its path
// ("fsync(3</tmp/x>) = 0"). Fails the test when the program does not exit with
// status 0.
std::vector<std::string> sync_and_rename_calls(
    const std::vector<std::string>& argv,
    const std::vector<std::string>& env = {}, const std::string& cwd = "");

// Runs `argv` with `env` in `cwd` under strace, which makes every close(2)
// of a descriptor of the file at `path` (its real path) fail with EIO; the
// outcome is the program's.
e2e::Outcome run_with_failing_close(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env,
                                    const std::string& cwd,
                                    const std::string& path);

// `argv` as a command line under strace, which kills the program (SIGKILL)
// as it enters its first rename of `path` (as the program names it), so
// the rename is never made; strace then ends by the same signal.
std::vector<std::string> killed_at_first_rename(
    const std::vector<std::string>& argv, const std::string& path);

// The index in `calls` of the first fsync(2) or fdatasync(2) of the file
// at `path` (its real path), or -1.
int first_sync_of(const std::vector<std::string>& calls,
                  const std::string& path);

// The index in `calls` of the first sync_file_range(2) of the file at
// `path` (its real path), or -1.
int first_writeback_of(const std::vector<std::string>& calls,
                       const std::string& path);

// The index in `calls` of the first rename of `from` onto `to`, whichever
// of rename(2), renameat(2) and renameat2(2) made it, or -1.
int first_rename_of(const std::vector<std::string>& calls,
                    const std::string& from, const std::string& to);

}  // namespace tarnvik::test
