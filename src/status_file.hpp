#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run_step.hpp"
#include "util/error.hpp"

// A run's outcome as metrics in the Prometheus text exposition format, for
// node_exporter's textfile collector.
namespace tarnvik::status_file {

// How a run ended, for tarnvik_runs_total{outcome="..."}.
enum class Outcome { deployed, unchanged, failed, stopped, aborted };

inline constexpr std::array kOutcomes = {
    Outcome::deployed, Outcome::unchanged, Outcome::failed,
    Outcome::stopped,  Outcome::aborted,
};

// "deployed", "unchanged", "failed", "stopped", "aborted".
std::string_view outcome_name(Outcome outcome);

// Runs by outcome, in the order of kOutcomes.
using RunCounts = std::array<std::uint64_t, kOutcomes.size()>;

struct RunStatus {
  std::chrono::system_clock::time_point finished;
  std::chrono::duration<double> duration{0};
  int exit_status = 0;
  // The rules alerts.yml holds after the run; absent when it is unreadable.
  std::optional<std::size_t> rules;
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t changed = 0;
  Outcome outcome = Outcome::deployed;
  // The step that failed, or was under way when the run stopped or
  // aborted; absent after a success.
  std::optional<run_step::Step> failed_step;
  // Whether .reload-pending is left for the next run.
  bool reload_pending = false;
  // Records of this run that the log file and Sentry did not take.
  std::size_t lost_log_records = 0;
  std::size_t lost_sentry_records = 0;
};

// The exposition text: "# HELP" and "# TYPE" for each metric, then its
// samples, ending with tarnvik_build_info{version="..."} 1. `last_success`
// (seconds since the epoch) is left out when absent. `runs` are the
// counters with this run counted.
std::string render(const RunStatus& status, std::optional<double> last_success,
                   const RunCounts& runs = {});

// The value of tarnvik_last_success_timestamp_seconds in an earlier file's
// text, if it holds one.
std::optional<double> last_success_in(std::string_view text);

// The tarnvik_runs_total samples of an earlier file's text (those it lacks
// are 0), or the line that is not a count. Outcomes this version does not
// know are passed over.
Result<RunCounts> runs_in(std::string_view text);

// What a status file of an earlier run carries over.
struct Previous {
  std::optional<double> last_success;
  RunCounts runs{};
  // Why the counters start again at 0 although a file is at the path: it
  // cannot be read, or its counters cannot. Absent otherwise: no file at
  // all is a first run, and says nothing.
  std::optional<Error> unreadable;
};

// Reads the status file at `path` as an earlier run left it.
Previous read_previous(const std::string& path);

// Writes render() to `path` + ".tmp" and renames it onto `path`, so a reader
// never sees half a file. The last success is this run's time when it
// succeeded, else the one `previous` holds; the counters are `previous`'s
// plus this run. Errors are the system's, below "Failed to write the status
// file <path>".
Result<void> write_status_file(const std::string& path, const RunStatus& status,
                               const Previous& previous);

// As above, with the previous file read first and what cannot be read of
// it taken as 0.
Result<void> write_status_file(const std::string& path,
                               const RunStatus& status);

}  // namespace tarnvik::status_file
