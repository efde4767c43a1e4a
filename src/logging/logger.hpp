#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Installs the terminal, daily file and Sentry destinations of the logging
// facade (log.hpp).
namespace tarnvik::logger {

inline constexpr std::string_view kLogTarget = "tarnvik::logger";
// Info records of this target reach the terminal under `quiet` too: the one
// line a deployment leaves.
inline constexpr std::string_view kSummaryTarget = "tarnvik::summary";

// What the logger is built from, as the driver read it.
struct Settings {
  std::string log_file_dir;
  std::string sentry_link;  // Empty: no Sentry.
  bool quiet = false;
  bool records_to_stderr = false;
  // Redacted from every record, as redacted() does (the credentials).
  std::vector<std::string> secrets;
  // Tagged on every Sentry event; empty: no tag.
  std::string alert_dir;
  // With an interval, an event sent from `alert_dir` within it is held
  // back, as the state in `repeat_state` (a file path) tells.
  std::chrono::seconds repeat_interval{0};
  std::string repeat_state = {};
  // Tagged on every Sentry event as dry_run "true" or "false".
  bool dry_run = false;
};

// Builds and installs the combined logger, then logs "Logger Initiated" and
// "Logging to {}". Problems go to standard error and the run goes on; an
// invalid Sentry DSN ends the process through fatal(). Once installed, the
// logger is flushed when the process exits (at most 2 seconds for Sentry).
// With `quiet` the terminal shows only warnings and errors; with
// `records_to_stderr` every terminal record goes to standard error.
void setup_logging(const Settings& settings);

// Records the log file and Sentry did not take so far in this process.
struct Losses {
  std::size_t log_file = 0;
  std::size_t sentry = 0;
};

// Flushes the installed logger (Sentry waits at most 2 seconds for its
// queue, and the loss warnings go out), then counts what was lost. All 0
// before setup_logging().
Losses flush_and_count_losses();

}  // namespace tarnvik::logger
