#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

// A run's outcome as metrics in the Prometheus text exposition format, for
// node_exporter's textfile collector.
namespace tarnvik::status_file {

struct RunStatus {
  std::chrono::system_clock::time_point finished;
  std::chrono::duration<double> duration{0};
  int exit_status = 0;
  // The rules alerts.yml holds after the run; absent when it is unreadable.
  std::optional<std::size_t> rules;
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t changed = 0;
};

// The exposition text: "# HELP" and "# TYPE" for each metric, then its
// samples, ending with tarnvik_build_info{version="..."} 1. `last_success`
// (seconds since the epoch) is left out when absent.
std::string render(const RunStatus& status, std::optional<double> last_success);

// The value of tarnvik_last_success_timestamp_seconds in an earlier file's
// text, if it holds one.
std::optional<double> last_success_in(std::string_view text);

// Writes render() to `path` + ".tmp" and renames it onto `path`, so a reader
// never sees half a file. The last success is this run's time when it
// succeeded, else the one the previous file holds. Errors are the system's,
// below "Failed to write the status file <path>".
Result<void> write_status_file(const std::string& path,
                               const RunStatus& status);

}  // namespace tarnvik::status_file
