// One step of a run on the files of the alert directory, for the tests that
// watch its system calls under strace:
//
//   tarnvik_test_file_steps write TEMPORARY TARGET none|contents
//   tarnvik_test_file_steps backup ALERT_DIR BACKUP_DIR STAMP
//   tarnvik_test_file_steps replace NEW_PATH ALERT_DIR
//
// "write" writes a short text atomically through TEMPORARY onto TARGET,
// synced as the last word asks. Exits 0 once the step succeeded, else 1
// with the error on standard error.

#include <cstdio>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace {

using tarnvik::Result;

Result<void> run_step(const std::vector<std::string>& args) {
  namespace fs = tarnvik::fs;
  if (args.size() == 4 && args[0] == "write") {
    fs::Sync sync = args[3] == "contents" ? fs::Sync::contents : fs::Sync::none;
    return fs::write_atomically(args[1], args[2], 0644, sync, [](int fd) {
      return fs::write_all(fd, "written whole\n");
    });
  }
  if (args.size() == 4 && args[0] == "backup") {
    return tarnvik::file_io::backup_file(args[1], args[2], args[3]);
  }
  if (args.size() == 3 && args[0] == "replace") {
    return tarnvik::file_io::replace_old_config(args[1], args[2]);
  }
  return tarnvik::fail("usage: write|backup|replace ARGS...");
}

}  // namespace

int main(int argc, char** argv) {
  Result<void> done = run_step(std::vector<std::string>(argv + 1, argv + argc));
  if (!done) {
    std::fputs(tarnvik::render_report(done.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
