/*
 * Renders the outcome of a run as Prometheus text and replaces the status file with it. Two values
 * outlive a single run, the time of the last success and the run counts per outcome, and the file
 * itself is their only store here: the old text is parsed first, the new run is added, and the
 * whole file is rendered again. Reading must therefore come before writing, and the parsers must
 * accept what the renderer emits.
 */
#include "status_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "util/fs.hpp"
#include "version.hpp"

namespace tarnvik::status_file {
namespace {

constexpr std::string_view kLastSuccess =
    "tarnvik_last_success_timestamp_seconds";
// run_counts writes a sample with these two pieces and runs_in splits it with the same two, so
// both sides change together. They reach fmt as arguments, never as format text, because their
// single braces would be taken for replacement fields.
constexpr std::string_view kRunsPrefix = "tarnvik_runs_total{outcome=\"";
constexpr std::string_view kRunsValueStart = "\"} ";
// The file holds a few lines; anything larger is not one of ours.
constexpr std::size_t kMaxPreviousSize = std::size_t{1} << 20;

double seconds_since_epoch(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

void metric(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
  // The samples of the metric must follow directly, as the text format groups them under these
  // lines. The help text goes in unescaped, so it must hold no line feed or backslash.
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Millisecond resolution is what the clock reading is worth here.
std::string number(double value) {
  // Fixed notation keeps a large timestamp free of an exponent: 1700000000.25 becomes
  // 1700000000.250, which last_success_in reads back whole.
  return fmt::format("{:.3f}", value);
}

// The enum convention: one series per step, 1 on the one that failed.
void failed_steps(std::string& out, std::optional<run_step::Step> failed) {
  metric(out, "tarnvik_last_run_failed_step", "gauge",
         "The step the last run failed at (1), one series per step; all 0 "
         "after a success.");
  for (run_step::Step step : run_step::kSteps) {
    // An empty optional equals no step, so a run without a failed step writes 0 in every series.
    // With Step::copy failed, the copy series alone gets 1. The doubled braces come out as single
    // ones.
    out += fmt::format("tarnvik_last_run_failed_step{{step=\"{}\"}} {}\n",
                       run_step::name(step), failed == step ? 1 : 0);
  }
}

void run_counts(std::string& out, const RunCounts& runs) {
  metric(out, "tarnvik_runs_total", "counter",
         "Runs by how they ended, counted on from the previous status file.");
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    out += fmt::format("{}{}{}{}\n", kRunsPrefix, outcome_name(kOutcomes[i]),
                       kRunsValueStart, runs[i]);
  }
}

std::size_t index_of(Outcome outcome) {
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    if (kOutcomes[i] == outcome) {
      return i;
    }
  }
  // An outcome missing from kOutcomes is counted under the first entry, which keeps the index
  // within the counts.
  return 0;
}

std::optional<std::size_t> outcome_index(std::string_view name) {
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    if (outcome_name(kOutcomes[i]) == name) {
      return i;
    }
  }
  return std::nullopt;
}

// Hands each line to `take` without its line feed, until `take` says stop.
template <typename Take>
void each_line(std::string_view text, Take take) {
  // A last line without a line feed is still handed over, and a final line feed adds no empty
  // line: "a\nb" and "a\nb\n" both give two lines. Empty lines in between are passed on as empty
  // views.
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (!take(text.substr(from, end - from))) {
      return;
    }
    from = end + 1;
  }
}

}  // namespace

// These words are also the keys by which the next run finds its old counts. Renaming one makes
// outcome_index miss it in an existing file, and that counter starts again.
std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::deployed:
      return "deployed";
    case Outcome::unchanged:
      return "unchanged";
    case Outcome::failed:
      return "failed";
    case Outcome::stopped:
      return "stopped";
    case Outcome::aborted:
      return "aborted";
  }
  return "failed";
}

std::string render(const RunStatus& status, std::optional<double> last_success,
                   const RunCounts& runs) {
  std::string out;
  metric(out, "tarnvik_last_run_timestamp_seconds", "gauge",
         "When the last run ended, in seconds since the epoch.");
  out += "tarnvik_last_run_timestamp_seconds " +
         number(seconds_since_epoch(status.finished)) + "\n";
  metric(out, "tarnvik_last_run_success", "gauge",
         "Whether the last run succeeded (1) or failed (0).");
  out += fmt::format("tarnvik_last_run_success {}\n",
                     status.exit_status == 0 ? 1 : 0);
  metric(out, "tarnvik_last_run_exit_status", "gauge",
         "The exit status of the last run.");
  out += fmt::format("tarnvik_last_run_exit_status {}\n", status.exit_status);
  // Without a known success the metric is left out altogether, since a 0 would read as a success
  // in 1970.
  if (last_success) {
    metric(out, kLastSuccess, "gauge",
           "When the last successful run ended, in seconds since the epoch.");
    out += std::string(kLastSuccess) + " " + number(*last_success) + "\n";
  }
  if (status.rules) {
    metric(out, "tarnvik_rules", "gauge",
           "The rules alerts.yml holds after the last run.");
    out += fmt::format("tarnvik_rules {}\n", *status.rules);
  }
  metric(out, "tarnvik_last_run_rule_changes", "gauge",
         "Rules the last run added, removed and changed.");
  out += fmt::format(
      "tarnvik_last_run_rule_changes{{kind=\"added\"}} {}\n"
      "tarnvik_last_run_rule_changes{{kind=\"removed\"}} {}\n"
      "tarnvik_last_run_rule_changes{{kind=\"changed\"}} {}\n",
      status.added, status.removed, status.changed);
  metric(out, "tarnvik_last_run_duration_seconds", "gauge",
         "How long the last run took, in seconds.");
  out += "tarnvik_last_run_duration_seconds " +
         number(status.duration.count()) + "\n";
  failed_steps(out, status.failed_step);
  metric(out, "tarnvik_reload_pending", "gauge",
         "Whether a reload of vmalert is still owed after the last run (1) "
         "or not (0).");
  out +=
      fmt::format("tarnvik_reload_pending {}\n", status.reload_pending ? 1 : 0);
  run_counts(out, runs);
  metric(out, "tarnvik_last_run_lost_records", "gauge",
         "Records of the last run that did not reach the log file or "
         "Sentry.");
  out += fmt::format(
      "tarnvik_last_run_lost_records{{destination=\"log_file\"}} {}\n"
      "tarnvik_last_run_lost_records{{destination=\"sentry\"}} {}\n",
      status.lost_log_records, status.lost_sentry_records);
  // The version is ours, so it never needs escaping as a label value.
  metric(out, "tarnvik_build_info", "gauge",
         "The version of tarnvik that wrote this file, as a label; always 1.");
  out += fmt::format("tarnvik_build_info{{version=\"{}\"}} 1\n",
                     version::kVersion);
  return out;
}

std::optional<double> last_success_in(std::string_view text) {
  std::optional<double> found;
  each_line(text, [&found](std::string_view line) {
    // The size test comes before the index, which would otherwise run past a line holding the bare
    // name. The space rules out a longer metric name that merely starts the same way.
    if (!line.starts_with(kLastSuccess) || line.size() <= kLastSuccess.size() ||
        line[kLastSuccess.size()] != ' ') {
      return true;
    }
    std::string_view value = line.substr(kLastSuccess.size() + 1);
    double parsed = 0;
    auto [rest, error] =
        std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The number must fill the rest of the line, so "12.5x" is passed over and the search goes on.
    // The first line that parses wins.
    if (error == std::errc() && rest == value.data() + value.size()) {
      found = parsed;
      return false;
    }
    return true;
  });
  return found;
}

Result<RunCounts> runs_in(std::string_view text) {
  RunCounts runs{};
  // Views into `text`, which outlives the scan; the message below copies the line.
  std::optional<std::string_view> fault;
  each_line(text, [&runs, &fault](std::string_view line) {
    if (!line.starts_with(kRunsPrefix)) {
      return true;
    }
    std::string_view rest = line.substr(kRunsPrefix.size());
    // For a line ending in outcome="failed"} 7, `rest` is failed"} 7, `close` is 6 and the value
    // starts three characters later, at the 7.
    std::size_t close = rest.find(kRunsValueStart);
    if (close == std::string_view::npos) {
      fault = line;
      return false;
    }
    std::string_view value = rest.substr(close + kRunsValueStart.size());
    std::uint64_t count = 0;
    auto [stop, error] =
        std::from_chars(value.data(), value.data() + value.size(), count);
    // A sign, a fraction or an overflow ends the scan with a fault: "3.0" stops at the point,
    // before the end of the value. One bad line rejects all counts, not just its own.
    if (value.empty() || error != std::errc() ||
        stop != value.data() + value.size()) {
      fault = line;
      return false;
    }
    // A well-formed count under an unknown outcome is dropped without a fault. If an outcome
    // appears twice, the later line stands.
    if (std::optional<std::size_t> index =
            outcome_index(rest.substr(0, close))) {
      runs[*index] = count;
    }
    return true;
  });
  if (fault) {
    return fail("its line \"" + std::string(*fault) + "\" is not a count");
  }
  return runs;
}

Previous read_previous(const std::string& path) {
  Previous previous;
  struct stat info {};
  // Only a path with nothing at it counts as a first run. Since lstat does not follow links, a
  // dangling link is not taken for an absent file; it goes on to read_file, as does any other
  // lstat error.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return previous;
  }
  Result<std::string> text = fs::read_file(path, kMaxPreviousSize);
  if (!text) {
    previous.unreadable = std::move(text).error();
    return previous;
  }
  // Stored before the counts are checked, so a damaged count line does not cost the time of the
  // last success.
  previous.last_success = last_success_in(*text);
  Result<RunCounts> runs = runs_in(*text);
  if (!runs) {
    previous.unreadable = std::move(runs).error();
    return previous;
  }
  previous.runs = *runs;
  return previous;
}

Result<void> write_status_file(const std::string& path, const RunStatus& status,
                               const Previous& previous) {
  std::optional<double> last_success = previous.last_success;
  // The same test as for tarnvik_last_run_success. Any other exit status carries the earlier time
  // over unchanged, so the age of the last success keeps growing through failures.
  if (status.exit_status == 0) {
    last_success = seconds_since_epoch(status.finished);
  }
  RunCounts runs = previous.runs;
  // Adds this run to a copy of the old counts: 4 deployed runs before and one more now are written
  // as 5, the other outcomes as they were.
  ++runs[index_of(status.outcome)];
  const std::string text = render(status, last_success, runs);
  // A link or FIFO planted at the temporary name is replaced, not used. Not
  // synced: the next run writes the file anew. Readable by all whatever the
  // umask: node_exporter reads it as another user, and it holds no secret.
  Result<void> written = fs::write_atomically(
      path + ".tmp", path, 0644, fs::Sync::none, [&text](int fd) {
        // A mode given at creation is cut by the umask, 0644 under 077 becoming 0600; fchmod is
        // not. If it fails, the write is reported as failed.
        if (::fchmod(fd, 0644) != 0) {
          return Result<void>(system_error(errno));
        }
        return fs::write_all(fd, text);
      });
  if (!written) {
    return fail("Failed to write the status file " + path,
                std::move(written).error());
  }
  return {};
}

Result<void> write_status_file(const std::string& path,
                               const RunStatus& status) {
  return write_status_file(path, status, read_previous(path));
}

}  // namespace tarnvik::status_file
