#pragma once

#include <string>

namespace tarnvik::test {

// What one run of the real vmalert printed and how it ended.
struct VmalertRun {
  // The exit status; 128 + the signal number when it died by a signal, -1
  // when it could not be started.
  int status = -1;
  std::string output;  // Standard output and standard error, interleaved.
};

// Runs `/usr/bin/vmalert -dryRun -rule FILE -loggerLevel=ERROR` as a child
// process and waits for it. A valid rule file gives status 0 and no output.
VmalertRun vmalert_dry_run(const std::string& rule_file);

}  // namespace tarnvik::test
