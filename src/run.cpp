#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "check.hpp"
#include "cli.hpp"
#include "config_handler.hpp"
#include "docker.hpp"
#include "env.hpp"
#include "file_io.hpp"
#include "file_names.hpp"
#include "logging/logger.hpp"
#include "rules/rule_diff.hpp"
#include "rules/types.hpp"
#include "rules/update_stamp.hpp"
#include "run_start.hpp"
#include "run_state.hpp"
#include "status_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/utf8.hpp"
#include "verify.hpp"

namespace tarnvik {
namespace {

constexpr const char* kLogTarget = "tarnvik";
// EX_TEMPFAIL: schedulers and wrappers read it as "try again later".
constexpr int kLockedOutStatus = 75;
// What fatal() exits with.
constexpr int kAbortStatus = 101;
// --detailed-exitcode: the dry run succeeded and rules would change, as
// diff(1) and terraform plan say it.
constexpr int kRulesWouldChangeStatus = 2;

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

// A dry run and the status file report what the run changes; they need the
// rules as they were, which are copied only then.
bool wants_diff(const cli::Args& args) {
  return args.dry_run || !args.status_file.empty();
}

// alerts.yml as the run found it.
struct CurrentFile {
  // The rule set to merge into and its stamp; absent when every rule is
  // generated anew.
  std::optional<types::AlertsYaml> config;
  update_stamp::Stamp stamp;
  // How many rules it held, when it was read.
  std::optional<std::size_t> rule_count;
  // Its rules, kept for a diff or --verify-url only.
  std::vector<types::Rule> rules;
  // The whole rule set as read, kept for --skip-unchanged only.
  std::optional<types::AlertsYaml> held;
  // Whether `rules` holds every rule of the file (else a diff takes what
  // the merge touched).
  bool rules_copied = false;
};

// Reads alerts.yml, unless --hard-refresh asks for every rule anew; such a
// run reads it only for what a diff or the status file report. A file that
// cannot be read is logged and leaves a full generation to follow.
CurrentFile read_current(const cli::Args& args) {
  CurrentFile file;
  if (args.hard_refresh) {
    log::info(kLogTarget, "--hard-refresh enabled");
    if (!wants_diff(args)) {
      return file;
    }
  }
  auto read = file_io::read_current_config(args.alert_dir);
  if (!read) {
    if (!args.hard_refresh) {
      // A parse error quotes the file's text, which may hold anything.
      log::error(kLogTarget, "Failed to read alerts.yml because: {}",
                 printable(read.error().message()));
    }
    return file;
  }
  auto& [rules, stamp] = *read;
  file.rule_count = types::rule_count(rules.groups);
  // A merge of the one group tells what it touched, so a diff needs no
  // copy of every rule; the check of a reload still owed does.
  bool merge_tells = !args.hard_refresh && rules.groups.size() == 1;
  bool checks_owed_reload =
      !args.hard_refresh && !args.verify_url.empty() &&
      run_state::reload_owed(file_names::reload_marker(args.alert_dir))
          .value_or(false);
  if ((wants_diff(args) && !merge_tells) || checks_owed_reload) {
    // Under --hard-refresh the file is read for these rules alone.
    file.rules = args.hard_refresh && rules.groups.size() == 1
                     ? std::move(rules.groups.front().rules)
                     : types::all_rules(rules.groups);
    file.rules_copied = true;
  }
  if (!args.hard_refresh) {
    log::info(kLogTarget, "Updating Previous Config");
    if (args.skip_unchanged) {
      file.held = rules;
    }
    file.config = std::move(rules);
    file.stamp = stamp;
  }
  return file;
}

// Whether the merge gives exactly the rules alerts.yml holds, compared as a
// written file would hold them; never after a full generation.
bool merge_changes_nothing(const CurrentFile& file,
                           const config_handler::NewConfig& config) {
  if (!file.held) {
    return false;
  }
  // Texts checked where they came in, as write_rules() says.
  utf8::Checked<types::AlertsYaml> fresh =
      file_io::as_written(utf8::Checked<types::AlertsYaml>::of_checked_texts(
          types::AlertsYaml{config.groups}));
  return *fresh == *file.held;
}

// Every definition anew, or the service's changes merged into the rules of
// alerts.yml; absent when the service reports none, or, with
// --skip-unchanged, when the merge leaves the rules as they are. The current
// rules move into the merge.
Result<std::optional<config_handler::NewConfig>> new_rules(
    const cli::Args& args, CurrentFile& file) {
  if (!file.config) {
    if (args.hard_refresh) {
      log::info(kLogTarget, "Generating New Config");
    } else {
      log::warn(kLogTarget, "Generating New Config");
    }
    Result<config_handler::NewConfig> generated =
        config_handler::generate_config();
    if (!generated) {
      return fail("Failed to Generate New Config",
                  std::move(generated).error());
    }
    return std::move(*generated);
  }
  Result<std::optional<config_handler::NewConfig>> regenerated =
      config_handler::regenerate_config(std::move(file.config->groups),
                                        file.stamp);
  if (!regenerated) {
    return fail("Failed to Update Config", std::move(regenerated).error());
  }
  const std::optional<config_handler::NewConfig>& merged = *regenerated;
  if (!merged ||
      (args.skip_unchanged && merge_changes_nothing(file, *merged))) {
    log::info(kLogTarget, "No Changes required");
    return std::optional<config_handler::NewConfig>();
  }
  return regenerated;
}

// Every old rule against every new one. The one group of a generated set is
// compared as it is, not copied.
rule_diff::RuleDiff full_diff(const std::vector<types::Rule>& old_rules,
                              const std::vector<types::Alert>& groups) {
  if (groups.size() == 1) {
    return rule_diff::diff_rules(old_rules, groups.front().rules);
  }
  return rule_diff::diff_rules(old_rules, types::all_rules(groups));
}

// The same from what a merge touched: the rules it left alone are the same
// on both sides, so only the touched ones are compared.
rule_diff::RuleDiff touched_diff(const config_handler::Touched& touched,
                                 const std::vector<types::Alert>& groups) {
  std::unordered_set<std::string_view> names(touched.names.begin(),
                                             touched.names.end());
  std::vector<types::Rule> after;
  std::size_t total = 0;
  for (const types::Alert& group : groups) {
    total += group.rules.size();
    for (const types::Rule& rule : group.rules) {
      if (names.contains(rule.alert)) {
        after.push_back(rule);
      }
    }
  }
  rule_diff::RuleDiff diff = rule_diff::diff_rules(touched.before, after);
  diff.unchanged += total - after.size();
  return diff;
}

// An outage that answers with an empty list must not silence every alert.
Result<void> guard_empty(const cli::Args& args,
                         const std::vector<types::Alert>& new_groups,
                         const CurrentFile& file) {
  bool has_rules = std::ranges::any_of(
      new_groups,
      [](const types::Alert& group) { return !group.rules.empty(); });
  if (has_rules || args.allow_empty) {
    return {};
  }
  std::optional<std::size_t> held = file.rule_count;
  if (!held && args.hard_refresh) {
    // Not read yet: a --hard-refresh run reads it only now.
    auto read = file_io::read_current_config(args.alert_dir);
    if (read) {
      held = types::rule_count(read->first.groups);
    }
  }
  if (!held || *held == 0) {
    return {};
  }
  return fail("Refusing to replace " + std::to_string(*held) +
              " rules with an empty rule set (pass --allow-empty to allow "
              "it)");
}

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

// Between two steps: a stop signal that came while the last one went on
// ends the run here, before the next one changes anything. The run's
// ending reports the signal, not this error.
Result<void> go_on() {
  if (signals::stop_requested()) {
    return fail("Run stopped by " +
                signals::signal_name(signals::stop_signal()));
  }
  return {};
}

Result<void> copy_and_validate(const docker::Container& container,
                               const std::string& path) {
  Result<void> copied = container.copy(path);
  if (!copied) {
    return copied;
  }
  return container.validate();
}

void drop_marker(const std::string& marker) {
  Result<void> removed = run_state::remove_marker(marker);
  if (!removed) {
    // A later run reloads once more; nothing is lost.
    log::warn(kLogTarget, "Failed to delete {}: {}", marker,
              removed.error().message());
  }
}

// Written before the rename: a run that dies or fails between the
// replacement and a confirmed reload leaves the reload to the next one.
Result<void> replace_marked(const cli::Args& args,
                            const file_io::WrittenConfig& written) {
  const std::string marker = file_names::reload_marker(args.alert_dir);
  bool pending_before = run_state::marker_exists(marker);
  Result<void> marked = run_state::write_marker(marker);
  if (!marked) {
    return fail("Failed to write " + marker, std::move(marked).error());
  }
  Result<void> replaced = file_io::replace_old_config(written, args.alert_dir);
  if (!replaced) {
    // Nothing new for vmalert to load; an earlier run's marker stays.
    if (!pending_before) {
      drop_marker(marker);
    }
    return fail("Failed to replace config file with new_alerts.yml",
                std::move(replaced).error());
  }
  log::info(kLogTarget, "Replaced config");
  return {};
}

// The marker goes only once vmalert has the rules that alerts.yml holds,
// confirmed by asking it when --verify-url names it.
Result<void> reload(const cli::Args& args, const docker::Container& container,
                    const std::vector<types::Rule>& deployed) {
  if (Result<void> going = go_on(); !going) {
    return going;  // The marker stays: the next run reloads.
  }
  Result<void> reloaded =
      args.hot_reload ? container.hot_reload() : container.reload();
  if (!reloaded) {
    return reloaded;
  }
  if (!args.verify_url.empty()) {
    verify::Options options;
    options.url = args.verify_url;
    options.timeout = std::chrono::seconds(args.verify_timeout);
    Result<void> verified = verify::wait_for_rules(options, deployed);
    if (!verified) {
      return verified;
    }
  }
  drop_marker(file_names::reload_marker(args.alert_dir));
  return {};
}

// One run after the lock, step by step; the first failure ends it.
// `changes` is what the status file reports, however the run ends.
Result<void> run(const cli::Args& args, const std::vector<std::string>& secrets,
                 Changes& changes) {
  const docker::Container container = vmalert_container(args, secrets);

  // Read alerts.yml: the rules to merge into, and the update stamp.
  CurrentFile current = read_current(args);
  changes.rules = current.rule_count;
  const bool update_run = current.config.has_value();
  // Rendered from the parsed stamp, so the backup name is in the written
  // form whatever precision the file had.
  const std::string old_stamp =
      update_run ? update_stamp::format(current.stamp) : std::string();

  // Ask the service: every definition, or the changes since the stamp.
  Result<std::optional<config_handler::NewConfig>> fresh =
      new_rules(args, current);
  if (!fresh) {
    return std::unexpected(std::move(fresh).error());
  }
  if (Result<void> going = go_on(); !going) {
    return going;
  }

  std::optional<config_handler::NewConfig>& changed = *fresh;

  // No changes: only a reload an earlier run still owes.
  if (!changed) {
    Result<bool> owed =
        run_state::reload_owed(file_names::reload_marker(args.alert_dir));
    if (!owed) {
      return fail("Failed to read the reload marker", std::move(owed).error());
    }
    if (!*owed) {
      return {};
    }
    if (args.dry_run) {
      log::info(kLogTarget,
                "Dry run: a reload is pending from an earlier run; not "
                "reloading");
      return {};
    }
    log::info(kLogTarget, "Reload pending from an earlier run: {}",
              file_names::reload_marker(args.alert_dir));
    return reload(args, container, current.rules);
  }

  // Refuse to replace the rules by none.
  Result<void> guarded = guard_empty(args, changed->groups, current);
  if (!guarded) {
    return guarded;
  }

  // Write the new rule file; the writer gives the rules as the file holds
  // them.
  std::optional<config_handler::Touched> touched = std::move(changed->touched);
  std::optional<fs::TemporaryFile> private_file;
  Result<file_io::WrittenConfig> written =
      write_rules(args, std::move(*changed), private_file);
  if (!written) {
    return std::unexpected(std::move(written).error());
  }
  const std::size_t new_count = types::rule_count(written->rules.groups);

  // What the new file changes, rule by rule; a dry run shows it.
  rule_diff::RuleDiff diff;
  if (wants_diff(args)) {
    diff = touched && !current.rules_copied
               ? touched_diff(*touched, written->rules.groups)
               : full_diff(current.rules, written->rules.groups);
    // Only the diff needed the old rules.
    std::vector<types::Rule>().swap(current.rules);
  }
  if (args.dry_run) {
    changes.added = diff.added;
    changes.removed = diff.removed;
    changes.changed = diff.changed;
    // The terminal logger flushes after each record, so on a terminal the
    // diff lands between the records.
    std::fputs(redacted(rule_diff::render_diff(diff), secrets).c_str(), stdout);
    std::fflush(stdout);
  }

  // Copy it into the container and validate it there.
  Result<void> validated = copy_and_validate(container, written->path);
  if (!validated) {
    return validated;
  }
  if (Result<void> going = go_on(); !going) {
    return going;
  }
  if (args.dry_run) {
    log::info(kLogTarget, "Dry run: nothing deployed");
    return {};
  }

  // Back up the file being replaced, under its own stamp.
  if (update_run) {
    log::debug(kLogTarget, "args.path = {}", args.alert_dir);
    Result<void> backed_up = file_io::backup_file(
        args.alert_dir, env::ENV_VARS->backup_file_dir, old_stamp);
    if (!backed_up) {
      return fail("Failed to create old config backup",
                  std::move(backed_up).error());
    }
  }

  // Replace alerts.yml, leaving a marker until vmalert has reloaded.
  Result<void> replaced = replace_marked(args, *written);
  if (!replaced) {
    return replaced;
  }
  changes = {diff.added, diff.removed, diff.changed, new_count};

  // Make vmalert reload, and with --verify-url wait until it serves the
  // new rules.
  // The one group of a generated set is checked as it is, not copied.
  const std::vector<types::Alert>& groups = written->rules.groups;
  if (groups.size() == 1) {
    return reload(args, container, groups.front().rules);
  }
  return reload(args, container,
                args.verify_url.empty() ? std::vector<types::Rule>{}
                                        : types::all_rules(groups));
}

// The outcome for node_exporter; a failure to write it changes nothing
// else.
void write_status(const cli::Args& args, int exit_status,
                  const Changes& changes,
                  std::chrono::steady_clock::time_point started) {
  status_file::RunStatus status;
  status.finished = std::chrono::system_clock::now();
  status.duration = std::chrono::steady_clock::now() - started;
  status.exit_status = exit_status;
  status.rules = changes.rules;
  status.added = changes.added;
  status.removed = changes.removed;
  status.changed = changes.changed;
  Result<void> written =
      status_file::write_status_file(args.status_file, status);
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

// What the abort hook needs to write the status file: fatal() lives below
// the run and knows nothing of it.
struct AbortContext {
  const cli::Args* args = nullptr;
  const Changes* changes = nullptr;
  std::chrono::steady_clock::time_point started;
};
AbortContext abort_context;

// An abort ends the run as well: the status file says so, with the last
// success carried over, so monitoring does not go on showing success.
void write_status_on_abort() {
  write_status(*abort_context.args, kAbortStatus, *abort_context.changes,
               abort_context.started);
}

// However far the run got, a stop signal is its ending: one error record,
// and the shell's status for death by that signal. Whatever was under way
// has been cut short (a command's group ended, a call aborted).
int stopped_by(int signal) {
  log::error(kLogTarget, "Run stopped by {}", signals::signal_name(signal));
  return 128 + signal;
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
    log::warn(kLogTarget, "Running without the lock: cannot lock {}: {}", path,
              lock.error().message());
    return {};
  }
  if (!*lock) {
    return {true, std::nullopt, std::nullopt};
  }
  return {false, std::move(*lock), std::nullopt};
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
  Changes changes;
  if (!args.status_file.empty() && !args.dry_run) {
    abort_context = {&args, &changes, started};
    set_abort_hook(&write_status_on_abort);
  }
  // The settings' first use: a missing required one ends the process here.
  const env::EnvVars& vars = env::env_vars(args.quiet);
  // Neither credential may show in a record, the report or a command's
  // output, whatever a service or a command says.
  const std::vector<std::string> secrets = config_handler::credentials();
  logger::setup_logging({vars.log_file_dir, vars.sentry_link, args.quiet,
                         args.dry_run, secrets, args.alert_dir});
  Result<void> caught = signals::install();
  if (!caught) {
    log::warn(kLogTarget, "A stop signal will end the run at once: {}",
              caught.error().message());
  }
  Locking locking = lock_run(args);
  if (locking.held_elsewhere) {
    if (int signal = signals::stop_signal(); signal != 0) {
      // Stopped while waiting: it never held the lock, so it writes no
      // status file.
      set_abort_hook(nullptr);
      return stopped_by(signal);
    }
    // The run that holds the lock writes the status file.
    set_abort_hook(nullptr);
    Error held("Another run holds " + file_names::lock_file(args.alert_dir));
    log::warn(kLogTarget, "{}", held.message());
    report(held, secrets);
    return kLockedOutStatus;
  }
  Result<void> result = locking.refused
                            ? std::unexpected(std::move(*locking.refused))
                            : run(args, secrets, changes);
  int exit_status = 0;
  if (int signal = signals::stop_signal(); signal != 0) {
    exit_status = stopped_by(signal);
  } else if (!result) {
    log_failure(result.error());
    report(result.error(), secrets);
    exit_status = 1;
  } else if (args.detailed_exitcode &&
             changes.added + changes.removed + changes.changed > 0) {
    exit_status = kRulesWouldChangeStatus;
  }
  // A dry run deploys nothing, so it has no outcome to report.
  if (!args.status_file.empty() && !args.dry_run) {
    set_abort_hook(nullptr);
    write_status(args, exit_status, changes, started);
  }
  return exit_status;
}

}  // namespace tarnvik
