#include "run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "cli.hpp"
#include "config_handler.hpp"
#include "deploy.hpp"
#include "docker.hpp"
#include "env.hpp"
#include "file_io.hpp"
#include "file_names.hpp"
#include "logging/logger.hpp"
#include "rules/rule_diff.hpp"
#include "rules/types.hpp"
#include "rules/update_stamp.hpp"
#include "run_rules.hpp"
#include "run_start.hpp"
#include "run_state.hpp"
#include "run_step.hpp"
#include "splay.hpp"
#include "status_file.hpp"
#include "util/error.hpp"
#include "util/exit_status.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/utf8.hpp"

namespace tarnvik {
namespace {

using run_rules::CurrentFile;
using run_step::Step;

constexpr const char* kLogTarget = "tarnvik";

docker::Container vmalert_container(const cli::Args& args,
                                    const std::vector<std::string>& secrets) {
  return docker::Container(args.use_sudo,
                           std::chrono::seconds(args.command_timeout), secrets);
}

// What a run changed in alerts.yml (a dry run: would change), and how many
// rules it holds afterwards when the run knows, for the status file.
struct Changes {
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t changed = 0;
  std::optional<std::size_t> rules;
};

// A TMPDIR that names no directory would fail the dry run; /tmp serves,
// as it does for mkstemp's other users.
std::string temporary_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') {
    return "/tmp";
  }
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) {
    log::warn(kLogTarget, "TMPDIR {} is not a directory: using /tmp",
              printable(dir));
    return "/tmp";
  }
  return dir;
}

// A dry run writes a private file outside the alert directory, removed when
// the run ends; a real run writes new_alerts.yml.
Result<file_io::WrittenConfig> write_rules(
    const cli::Args& args, config_handler::NewConfig config,
    std::optional<fs::TemporaryFile>& private_file) {
  // Every text of a generated or merged rule set came in through the
  // service's answer, whose JSON reader checked it for UTF-8, or through
  // alerts.yml, checked as it was read, or is ASCII: the writer need not
  // check the texts again.
  utf8::Checked<types::AlertsYaml> rules =
      utf8::Checked<types::AlertsYaml>::of_checked_texts(
          types::AlertsYaml{std::move(config.groups)});
  if (args.dry_run) {
    Result<file_io::WrittenConfig> written = file_io::write_private_config(
        temporary_dir(), std::move(rules), config.stamp);
    if (!written) {
      return fail("Failed to write the dry-run rule file",
                  std::move(written).error());
    }
    private_file.emplace(written->path);
    log::info(kLogTarget, "Dry run: config written to {}", written->path);
    return written;
  }
  Result<file_io::WrittenConfig> written =
      file_io::write_new_config(args.alert_dir, std::move(rules), config.stamp);
  if (!written) {
    return written;
  }
  log::info(kLogTarget, "Config written to {}", written->path);
  return written;
}

// What the run is given besides alerts.yml as it found it.
struct Inputs {
  const cli::Args& args;
  const std::vector<std::string>& secrets;
  const config_handler::Service& service;
  const deploy::Target& target;
};

// How a run after the lock ended, for the status file and the exit status:
// what it changed (a dry run: would change), and its first failure.
struct Outcome {
  Changes changes;
  Result<void> result;
  // The step under way when it ended: the failed one after a failure.
  Step step = Step::lock;
  // Whether alerts.yml now holds new rules.
  bool deployed = false;
};

// No changes: only a reload an earlier run still owes.
Result<void> reload_owed(const Inputs& in, const docker::Container& container,
                         const CurrentFile& current, Step& step) {
  const std::string marker = file_names::reload_marker(in.args.alert_dir);
  step = Step::marker;
  Result<bool> owed = run_state::reload_owed(marker);
  if (!owed) {
    return fail("Failed to read the reload marker", std::move(owed).error());
  }
  if (!*owed) {
    return {};
  }
  if (in.args.dry_run) {
    log::info(kLogTarget,
              "Dry run: a reload is pending from an earlier run; not "
              "reloading");
    return {};
  }
  log::info(kLogTarget, "Reload pending from an earlier run: {}", marker);
  if (Result<void> fit = deploy::check_reload(in.target, container); !fit) {
    step = Step::reload;
    return fit;
  }
  deploy::Progress progress;
  Result<void> reloaded =
      deploy::reload(in.target, container, current.rules, &progress);
  step = progress.step;
  return reloaded;
}

// A dry run with nothing to deploy still answers the reader of its plan.
void print_no_changes(const cli::Args& args) {
  if (args.dry_run) {
    std::fputs("No changes\n", stdout);
    std::fflush(stdout);
  }
}

// Whether `diff` counts what the new rules change: a --hard-refresh run
// reads alerts.yml only when a diff is wanted, and a merge of several
// groups compares against a copy made only then.
bool diff_counts(const cli::Args& args,
                 const std::optional<config_handler::Touched>& touched,
                 const CurrentFile& current) {
  if (run_rules::wants_diff(args)) {
    return true;
  }
  // Only the deployment's line (under --quiet) wants the counts otherwise.
  return args.quiet && ((touched && !current.rules_copied) ||
                        (!args.hard_refresh && !current.rule_count));
}

// The one record a deployment leaves under --quiet, on the terminal too.
void log_deployed(const cli::Args& args,
                  const std::optional<rule_diff::RuleDiff>& diff,
                  std::size_t rules, const deploy::Progress& progress) {
  std::string line = "Deployed: ";
  if (diff) {
    line += std::to_string(diff->added) + " added, " +
            std::to_string(diff->removed) + " removed, " +
            std::to_string(diff->changed) + " changed; ";
  }
  line += std::to_string(rules) + (rules == 1 ? " rule; " : " rules; ");
  line += args.hot_reload ? "hot reload (HUP)" : "reload by restart (TERM)";
  if (progress.served_after) {
    line += fmt::format("; vmalert served them after {:.1f} s",
                        progress.served_after->count());
  }
  log::info(logger::kSummaryTarget, "{}", line);
}

// A dry run shows the diff, validates and stops there.
Outcome dry_run(const Inputs& in, const docker::Container& container,
                const rule_diff::RuleDiff& diff, const std::string& path,
                std::optional<std::size_t> rules) {
  // The terminal logger flushes after each record, so on a terminal the
  // diff lands between the records.
  std::fputs(redacted(rule_diff::render_diff(diff), in.secrets).c_str(),
             stdout);
  std::fflush(stdout);
  Outcome outcome{
      {diff.added,    diff.removed, diff.changed, rules},
      {      }
  };
  deploy::Progress progress;
  outcome.result =
      deploy::copy_and_validate(in.target, container, path, &progress);
  outcome.step = progress.step;
  if (outcome.result) {
    outcome.result = deploy::go_on();
  }
  if (outcome.result) {
    log::info(kLogTarget, "Dry run: nothing deployed");
  }
  return outcome;
}

// The rules vmalert must serve after the reload, checked with --verify-url
// only. The one group of a generated set is checked as it is, not copied.
const std::vector<types::Rule>& deployed_rules(
    const cli::Args& args, const std::vector<types::Alert>& groups,
    std::vector<types::Rule>& copy) {
  if (groups.size() == 1) {
    return groups.front().rules;
  }
  if (!args.verify_url.empty()) {
    copy = types::all_rules(groups);
  }
  return copy;
}

// One run after the lock, step by step; the first failure ends it. The
// changes are the old file's count until alerts.yml is replaced.
Outcome run(const Inputs& in, CurrentFile current) {
  const cli::Args& args = in.args;
  const docker::Container container = vmalert_container(args, in.secrets);
  Outcome outcome{
      {0,       0, 0, current.rule_count},
      {}
  };
  // Rendered from the parsed stamp, so the backup name is in the written
  // form whatever precision the file had.
  std::optional<std::string> old_stamp;
  if (current.config) {
    old_stamp = update_stamp::format(current.stamp);
  }

  // Ask the service: every definition, or the changes since the stamp.
  outcome.step = Step::service;
  Result<std::optional<config_handler::NewConfig>> fresh =
      run_rules::new_rules(args, in.service, current);
  if (!fresh) {
    outcome.result = std::unexpected(std::move(fresh).error());
    return outcome;
  }
  if (outcome.result = deploy::go_on(); !outcome.result) {
    return outcome;
  }
  std::optional<config_handler::NewConfig>& changed = *fresh;
  if (!changed) {
    print_no_changes(args);
    outcome.result = reload_owed(in, container, current, outcome.step);
    return outcome;
  }
  // Refuse to replace the rules by none.
  outcome.step = Step::guard;
  if (outcome.result = run_rules::guard_empty(args, changed->groups, current);
      !outcome.result) {
    return outcome;
  }

  // Write the new rule file; the writer gives the rules as the file holds
  // them.
  std::optional<config_handler::Touched> touched = std::move(changed->touched);
  std::optional<fs::TemporaryFile> private_file;
  outcome.step = Step::write;
  Result<file_io::WrittenConfig> written =
      write_rules(args, std::move(*changed), private_file);
  if (!written) {
    outcome.result = std::unexpected(std::move(written).error());
    return outcome;
  }
  const std::vector<types::Alert>& groups = written->rules.groups;
  rule_diff::RuleDiff diff;
  const bool counted = diff_counts(args, touched, current);
  if (counted) {
    diff = run_rules::diff_of(touched, current, groups);
  }
  if (args.dry_run) {
    return dry_run(in, container, diff, written->path, current.rule_count);
  }

  std::vector<types::Rule> copy;
  deploy::Outcome deployed =
      deploy::deploy(in.target, container, *written, old_stamp,
                     deployed_rules(args, groups, copy));
  if (deployed.replaced) {
    outcome.changes = {diff.added, diff.removed, diff.changed,
                       types::rule_count(groups)};
  }
  outcome.step = deployed.progress.step;
  outcome.deployed = deployed.replaced;
  outcome.result = std::move(deployed.result);
  // Without --quiet every step has its record already; the line is for the
  // quiet runs of timers and cron, whose terminal shows nothing else.
  if (outcome.result && args.quiet) {
    log_deployed(args, counted ? std::optional(diff) : std::nullopt,
                 types::rule_count(groups), deployed.progress);
  }
  return outcome;
}

// How the run ended, for the status file's counters and failed step.
struct Ending {
  status_file::Outcome outcome = status_file::Outcome::unchanged;
  std::optional<Step> failed_step;
};

Ending ending_of(int exit_status, const Outcome& outcome) {
  if (exit_status == exit_status::kAbort) {
    return {status_file::Outcome::aborted, outcome.step};
  }
  if (signals::stop_signal() != 0) {
    return {status_file::Outcome::stopped,
            outcome.result ? std::nullopt : std::optional(outcome.step)};
  }
  if (!outcome.result) {
    return {status_file::Outcome::failed, outcome.step};
  }
  return {outcome.deployed ? status_file::Outcome::deployed
                           : status_file::Outcome::unchanged,
          std::nullopt};
}

// The outcome for node_exporter; a failure to write it changes nothing
// else. The log is flushed first, so Sentry's losses are known.
void write_status(const cli::Args& args, int exit_status,
                  const Outcome& outcome,
                  std::chrono::steady_clock::time_point started) {
  const Changes& changes = outcome.changes;
  status_file::RunStatus status;
  status.finished = std::chrono::system_clock::now();
  status.duration = std::chrono::steady_clock::now() - started;
  status.exit_status = exit_status;
  status.rules = changes.rules;
  status.added = changes.added;
  status.removed = changes.removed;
  status.changed = changes.changed;
  Ending ending = ending_of(exit_status, outcome);
  status.outcome = ending.outcome;
  status.failed_step = ending.failed_step;
  status.reload_pending =
      run_state::marker_exists(file_names::reload_marker(args.alert_dir));
  logger::Losses losses = logger::flush_and_count_losses();
  status.lost_log_records = losses.log_file;
  status.lost_sentry_records = losses.sentry;
  status_file::Previous previous = status_file::read_previous(args.status_file);
  if (previous.unreadable) {
    log::warn(kLogTarget,
              "Cannot read the status file {} ({}): tarnvik_runs_total "
              "starts again at 0",
              args.status_file, one_line(*previous.unreadable));
  }
  Result<void> written =
      status_file::write_status_file(args.status_file, status, previous);
  if (!written) {
    log::warn(kLogTarget, "{}", one_line(written.error()));
  }
}

void report(const Error& error, const std::vector<std::string>& secrets) {
  std::fflush(stdout);
  std::fputs(render_report(error, secrets).c_str(), stderr);
  std::fflush(stderr);
}

// The whole report in one record, for the log file and Sentry, which do
// not see standard error.
void log_failure(const Error& error) {
  log::error(kLogTarget, "Run failed: {}", one_line(error));
}

// An abort ends the run as well: the status file says so, with the last
// success carried over, so monitoring does not go on showing success.
// Set while the run may abort; fatal() lives below the run and knows
// nothing of it.
class StatusOnAbort final : public AbortHook {
 public:
  StatusOnAbort(const cli::Args& args,
                std::chrono::steady_clock::time_point started)
      : args_(args), started_(started) {}
  // What the status file reports: the rules alerts.yml held, once read.
  void set_rules(std::optional<std::size_t> rules) {
    outcome_.changes.rules = rules;
  }
  // The step an abort would end: the settings until the service is asked.
  void set_step(Step step) { outcome_.step = step; }
  void on_abort() override {
    if (!outcome_.changes.rules) {
      // An abort before alerts.yml was read: what it holds is still what
      // the status file reports.
      auto read = file_io::read_current_config(args_.alert_dir);
      if (read) {
        outcome_.changes.rules = types::rule_count(read->first.groups);
      }
    }
    write_status(args_, exit_status::kAbort, outcome_, started_);
  }

 private:
  const cli::Args& args_;
  std::chrono::steady_clock::time_point started_;
  Outcome outcome_{{}, {}, Step::settings, false};
};

// However far the run got, a stop signal is its ending: one error record,
// and the shell's status for death by that signal. Whatever was under way
// has been cut short (a command's group ended, a call aborted).
int stopped_by(int signal) {
  log::error(kLogTarget, "Run stopped by {}", signals::signal_name(signal));
  return exit_status::stopped_by(signal);
}

// This host's share of the period, before the lock, so that a run by hand
// is never held up by one that waits; false when a stop signal ended the
// wait. A dry run, which asks for an answer now, does not wait.
bool wait_for_splay(const cli::Args& args) {
  if (args.splay == 0 || args.dry_run) {
    return true;
  }
  const std::chrono::milliseconds delay = splay::delay_for(
      splay::host_identity(), args.alert_dir, std::chrono::seconds(args.splay));
  log::info(kLogTarget, "Waiting {} ms before the run (--splay {})",
            delay.count(), args.splay);
  return splay::wait(delay);
}

struct Locking {
  bool held_elsewhere = false;
  std::optional<run_state::RunLock> lock;  // Absent: running unlocked.
  // Something other than a file at the lock path: the run must not go on.
  std::optional<Error> refused;
};

// Taken before alerts.yml is read and held until the process ends, so two
// runs never share new_alerts.yml. A lock file that cannot be opened (an
// alert directory that cannot be created or written) leaves the run
// unlocked, with a warning: such a run fails at writing new_alerts.yml, or
// has nothing to change. A directory, a link, a FIFO or a device at the
// lock path ends the run: every run would go on unlocked.
Locking lock_run(const cli::Args& args) {
  const std::string path = file_names::lock_file(args.alert_dir);
  Result<void> made = fs::create_directories(args.alert_dir);
  Result<std::optional<run_state::RunLock>> lock =
      made ? run_state::acquire_lock(path,
                                     std::chrono::seconds(args.lock_timeout))
           : std::unexpected(std::move(made).error());
  if (!lock) {
    if (std::optional<std::string> planted = run_state::not_a_file(path)) {
      Locking refused;
      refused.refused =
          Error("Cannot lock " + path,
                Error(*planted + " is there, not a regular file"));
      return refused;
    }
    log::warn(kLogTarget, "Running without the lock: cannot lock {}: {}{}",
              path, lock.error().message(),
              file_io::read_only_hint(args.alert_dir));
    return {};
  }
  if (!*lock) {
    return {true, std::nullopt, std::nullopt};
  }
  return {false, std::move(*lock), std::nullopt};
}

// The lock, when it is held elsewhere: the run that holds it writes the
// status file, and one stopped while waiting never held it.
int locked_out(const cli::Args& args, const std::vector<std::string>& secrets) {
  set_abort_hook(nullptr);
  if (int signal = signals::stop_signal(); signal != 0) {
    return stopped_by(signal);
  }
  Error held("Another run holds " + file_names::lock_file(args.alert_dir));
  log::warn(kLogTarget, "{}", held.message());
  report(held, secrets);
  return exit_status::kLockedOut;
}

// The exit status of a run that held the lock (or ran unlocked).
int ending(const cli::Args& args, const std::vector<std::string>& secrets,
           const Outcome& outcome) {
  if (int signal = signals::stop_signal(); signal != 0) {
    return stopped_by(signal);
  }
  if (!outcome.result) {
    log_failure(outcome.result.error());
    report(outcome.result.error(), secrets);
    return exit_status::kFailure;
  }
  const Changes& changes = outcome.changes;
  if (args.detailed_exitcode &&
      changes.added + changes.removed + changes.changed > 0) {
    return exit_status::kRulesWouldChange;
  }
  return exit_status::kSuccess;
}

deploy::Target deploy_target(const cli::Args& args, const env::EnvVars& vars) {
  deploy::Target target;
  target.alert_dir = args.alert_dir;
  target.backup_dir = vars.backup_file_dir;
  target.hot_reload = args.hot_reload;
  target.verify_url = args.verify_url;
  target.verify_timeout = std::chrono::seconds(args.verify_timeout);
  // Another run's copy and dry run, each within the command limit; without
  // one, an hour.
  target.container_lock_wait =
      args.command_timeout > 0
          ? std::chrono::seconds(2 * std::uint64_t{args.command_timeout} + 5)
          : std::chrono::seconds(3600);
  target.rollback = args.rollback;
  return target;
}

config_handler::Settings service_settings(const env::EnvVars& vars) {
  return {vars.jwt_signing_key, vars.public_teamspace_id,
          vars.pelloran_api_jrpc_url};
}

}  // namespace

int run_tool(int argc, char** argv) {
  const std::chrono::steady_clock::time_point started =
      std::chrono::steady_clock::now();
  run_start::ignore_sigpipe();
  cli::Args args = cli::parse_args(argc, argv);
  if (args.check) {
    // Nothing of a run: no banner, no log, no lock, no status file.
    return check::check_setup(args);
  }
  // A dry run keeps standard output for its diff alone.
  if (!args.quiet) {
    run_start::print_banner(args.dry_run ? stderr : stdout);
  }
  run_start::install_hooks();
  // A dry run deploys nothing, so it has no outcome to report.
  const bool writes_status = !args.status_file.empty() && !args.dry_run;
  StatusOnAbort status_on_abort(args, started);
  if (writes_status) {
    set_abort_hook(&status_on_abort);
  }
  if (!args.env_file.empty()) {
    env::use_env_file(args.env_file);
  }
  // The settings' first use: a missing required one ends the process here.
  const env::EnvVars& vars = env::env_vars(args.quiet);
  const config_handler::Settings settings = service_settings(vars);
  // Neither credential may show in a record, the report or a command's
  // output, whatever a service or a command says.
  const std::vector<std::string> secrets =
      config_handler::credentials(settings);
  logger::setup_logging(
      {vars.log_file_dir, vars.sentry_link, args.quiet, args.dry_run, secrets,
       args.alert_dir, args.sentry_repeat_interval,
       file_names::sentry_repeat_state(args.alert_dir, args.status_file),
       args.dry_run});
  Result<void> caught = signals::install();
  if (!caught) {
    log::warn(kLogTarget, "A stop signal will end the run at once: {}",
              caught.error().message());
  }
  if (!wait_for_splay(args)) {
    // Stopped before the lock, as while waiting for it: no status file.
    set_abort_hook(nullptr);
    return stopped_by(signals::stop_signal());
  }
  Locking locking = lock_run(args);
  if (locking.held_elsewhere) {
    return locked_out(args, secrets);
  }
  Outcome outcome;
  if (locking.refused) {
    outcome.result = std::unexpected(std::move(*locking.refused));
  } else {
    // Read alerts.yml: the rules to merge into, and the update stamp.
    CurrentFile current = run_rules::read_current(args);
    status_on_abort.set_rules(current.rule_count);
    // The service client is built at the first call; that can abort.
    status_on_abort.set_step(Step::service);
    const config_handler::Service service(settings);
    const deploy::Target target = deploy_target(args, vars);
    outcome = run({args, secrets, service, target}, std::move(current));
  }
  int exit_status = ending(args, secrets, outcome);
  if (writes_status) {
    set_abort_hook(nullptr);
    write_status(args, exit_status, outcome, started);
  }
  return exit_status;
}

}  // namespace tarnvik
