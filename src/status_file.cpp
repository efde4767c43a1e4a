/*
 * Turns the outcome of a run into metrics text and puts it in place on disk. write_status_file
 * settles the time of the last success, has render build the whole text in memory, and hands that
 * to the atomic write. The time comes from the run itself when it succeeded, else from the file
 * about to be replaced, which last_success_in searches. That file is the one place where the value
 * survives between runs, so it must be read before it is overwritten.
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

// Shared by render and last_success_in, so the name written is the name searched for in the next
// run.
constexpr std::string_view kLastSuccess =
    "tarnvik_last_success_timestamp_seconds";
// The file holds a few lines; anything larger is not one of ours.
constexpr std::size_t kMaxPreviousSize = std::size_t{1} << 20;

double seconds_since_epoch(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

void metric(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Millisecond resolution is what the clock reading is worth here.
std::string number(double value) {
  // Fixed notation: 1700000000.1234 becomes "1700000000.123". Read back and written again by later
  // failed runs, it stays the same.
  return fmt::format("{:.3f}", value);
}

// An error of the read counts as no earlier file, so a failed first run can still write its
// status.
std::optional<std::string> read_small_file(const std::string& path) {
  Result<std::string> text = fs::read_file(path, kMaxPreviousSize);
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

std::string render(const RunStatus& status,
                   std::optional<double> last_success) {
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
  // Left out rather than written as 0, which a reader would take for a success in 1970.
  if (last_success) {
    metric(out, kLastSuccess, "gauge",
           "When the last successful run ended, in seconds since the epoch.");
    out += std::string(kLastSuccess) + " " + number(*last_success) + "\n";
  }
  // Absent differs from 0: an unreadable rules file gives no sample, an empty one gives 0.
  if (status.rules) {
    metric(out, "tarnvik_rules", "gauge",
           "The rules alerts.yml holds after the last run.");
    out += fmt::format("tarnvik_rules {}\n", *status.rules);
  }
  metric(out, "tarnvik_last_run_rule_changes", "gauge",
         "Rules the last run added, removed and changed.");
  // Doubled braces are fmt's escape for one: three added rules give
  // tarnvik_last_run_rule_changes{kind="added"} 3.
  out += fmt::format(
      "tarnvik_last_run_rule_changes{{kind=\"added\"}} {}\n"
      "tarnvik_last_run_rule_changes{{kind=\"removed\"}} {}\n"
      "tarnvik_last_run_rule_changes{{kind=\"changed\"}} {}\n",
      status.added, status.removed, status.changed);
  metric(out, "tarnvik_last_run_duration_seconds", "gauge",
         "How long the last run took, in seconds.");
  out += "tarnvik_last_run_duration_seconds " +
         number(status.duration.count()) + "\n";
  // The version is ours, so it never needs escaping as a label value.
  metric(out, "tarnvik_build_info", "gauge",
         "The version of tarnvik that wrote this file, as a label; always 1.");
  out += fmt::format("tarnvik_build_info{{version=\"{}\"}} 1\n",
                     version::kVersion);
  return out;
}

std::optional<double> last_success_in(std::string_view text) {
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    // A last line without a line feed still counts; `from` then lands past the end and stops the
    // loop.
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    // The space must follow at once, so a longer name with the same beginning does not match. The
    // size test comes first because it guards the index. "# HELP" and "# TYPE" lines fail on their
    // first character.
    if (!line.starts_with(kLastSuccess) || line.size() <= kLastSuccess.size() ||
        line[kLastSuccess.size()] != ' ') {
      continue;
    }
    std::string_view value = line.substr(kLastSuccess.size() + 1);
    double parsed = 0;
    auto [rest, error] =
        std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The number must fill the rest of the line: "12.500" is taken, "12.500 7" is passed over and
    // the search goes on.
    if (error == std::errc() && rest == value.data() + value.size()) {
      return parsed;
    }
  }
  return std::nullopt;
}

Result<void> write_status_file(const std::string& path,
                               const RunStatus& status) {
  std::optional<double> last_success;
  if (status.exit_status == 0) {
    last_success = seconds_since_epoch(status.finished);
  } else if (std::optional<std::string> previous = read_small_file(path)) {
    last_success = last_success_in(*previous);
  }
  const std::string text = render(status, last_success);
  // A link or FIFO planted at the temporary name is replaced, not used. Not
  // synced: the next run writes the file anew. Readable by all whatever the
  // umask: node_exporter reads it as another user, and it holds no secret.
  Result<void> written = fs::write_atomically(
      path + ".tmp", path, 0644, fs::Sync::none, [&text](int fd) {
        // The error is wrapped in Result<void> because both returns of the lambda must deduce the
        // same type.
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

}  // namespace tarnvik::status_file
