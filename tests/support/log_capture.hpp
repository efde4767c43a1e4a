#pragma once

#include <string>
#include <vector>

#include "util/log.hpp"

namespace tarnvik::test {

// Collects the records logged while it lives, at every level, as lines
// "LEVEL target: message". The first LogCapture installs a collecting logger
// for the rest of the test process (and opens the threshold to trace), so a
// test that needs the real logger set-up must run it in a child process.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines at one level only.
  std::vector<std::string> lines(log::Level level) const;
};

// Whether this test process has a logger installed (the first LogCapture
// installs one for good). A forked child inherits it, so a test of the real
// set-up is only meaningful while this is false: a fresh process, as each
// test under ctest. Asked in a child, so this process stays as it is.
bool logger_installed();

// Sets up logging from the environment settings, as a run does.
void setup_logging_from_env(bool quiet = false);

}  // namespace tarnvik::test
