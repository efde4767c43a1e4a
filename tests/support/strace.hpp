#pragma once

#include <string>
#include <vector>

// Watching a real process's system calls with strace (Debian's strace).
namespace tarnvik::test {

// Runs `argv` (argv[0] is the program's path) under strace, tracing the
// calls that sync or rename a file, and returns those calls as strace
// writes them, one per line: strings whole, a descriptor with its path
// ("fsync(3</tmp/x>) = 0"). Fails the test when the program does not exit
// with status 0.
std::vector<std::string> sync_and_rename_calls(
    const std::vector<std::string>& argv);

// The index in `calls` of the first fsync(2) or fdatasync(2) of the file
// at `path` (its real path), or -1.
int first_sync_of(const std::vector<std::string>& calls,
                  const std::string& path);

// The index in `calls` of the first rename of `from` onto `to`, whichever
// of rename(2), renameat(2) and renameat2(2) made it, or -1.
int first_rename_of(const std::vector<std::string>& calls,
                    const std::string& from, const std::string& to);

}  // namespace tarnvik::test
