#include "run.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "config_handler.hpp"
#include "docker.hpp"
#include "env.hpp"
#include "file_io.hpp"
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
#include "verify.hpp"

namespace tarnvik {
namespace {

constexpr const char* kLogTarget = "tarnvik";
// EX_TEMPFAIL: schedulers and wrappers read it as "try again later".
constexpr int kLockedOutStatus = 75;

std::string lock_path(const cli::Args& args) {
  return args.alert_dir + "/.tarnvik.lock";
}

std::string marker_path(const cli::Args& args) {
  return args.alert_dir + "/.reload-pending";
}

docker::CommandLimits command_limits(const cli::Args& args) {
  return {std::chrono::seconds(args.command_timeout),
          env::ENV_VARS->jwt_signing_key};
}

// The new rule set, and whether it came from merging into the current file.
struct Generated {
  config_handler::NewConfig config;
  bool update_run = false;
  std::string old_stamp;  // Set in an update run.
  // The rules alerts.yml held, kept only when a diff needs them.
  std::optional<std::vector<types::Rule>> before;
};

// What a run changed in alerts.yml (a dry run: would change), and how many
// rules it holds afterwards when the run knows, for the status file.
struct Changes {
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t changed = 0;
  std::optional<std::size_t> rules;
};

// The rules of the current alerts.yml, read without a record; absent when
// it cannot be read.
std::optional<std::vector<types::Rule>> current_rules(const cli::Args& args) {
  auto current = file_io::read_current_config(args.alert_dir);
  if (!current) {
    return std::nullopt;
  }
  return types::all_rules(current->first.groups);
}

void count_changes(const rule_diff::RuleDiff& diff, Changes& changes) {
  changes.added = diff.added;
  changes.removed = diff.removed;
  changes.changed = diff.changed;
}

// The diff needs the rules as they were; they are copied only then.
bool wants_diff(const cli::Args& args) {
  return args.dry_run || !args.status_file.empty();
}

// An outage that answers with an empty list must not silence every alert.
Result<void> guard_empty(const cli::Args& args,
                         const std::vector<types::Alert>& new_groups) {
  bool has_rules = std::ranges::any_of(
      new_groups,
      [](const types::Alert& group) { return !group.rules.empty(); });
  if (has_rules || args.allow_empty) {
    return {};
  }
  std::optional<std::vector<types::Rule>> current = current_rules(args);
  if (!current || current->empty()) {
    return {};
  }
  return fail("Refusing to replace " + std::to_string(current->size()) +
              " rules with an empty rule set (pass --allow-empty to allow "
              "it)");
}

// Copies the rule file at `path` into the container and validates it there.
Result<void> copy_and_validate(const cli::Args& args, const std::string& path) {
  Result<void> copied = docker::run_command(
      args.use_sudo, docker::copy_command(path), docker::kCopySuccess,
      docker::kCopyFailure, command_limits(args));
  if (!copied) {
    return copied;
  }
  return docker::run_command(args.use_sudo, docker::kValidateCommand,
                             docker::kValidateSuccess, docker::kValidateFailure,
                             command_limits(args));
}

// Removes the file when it goes.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string temporary_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Validates the new rules from a private file outside the alert directory
// and shows how they differ from alerts.yml; deploys nothing.
Result<void> dry_run(const cli::Args& args, const Generated& generated,
                     Changes& changes) {
  Result<std::string> written = file_io::write_private_config(
      temporary_dir(), types::AlertsYaml{generated.config.groups},
      generated.config.stamp);
  if (!written) {
    return fail("Failed to write the dry-run rule file",
                std::move(written).error());
  }
  TemporaryFile file(std::move(*written));
  log::info(kLogTarget, "Dry run: config written to {}", file.path());
  Result<types::AlertsYaml> trial = file_io::read_rules(file.path());
  if (!trial) {
    return fail("Failed to read back the dry-run rule file",
                std::move(trial).error());
  }
  rule_diff::RuleDiff diff = rule_diff::diff_rules(
      generated.before.value_or(std::vector<types::Rule>{}),
      types::all_rules(trial->groups));
  count_changes(diff, changes);
  // The terminal logger flushes after each record, so the diff lands
  // between the records.
  std::fputs(rule_diff::render_diff(diff).c_str(), stdout);
  std::fflush(stdout);
  Result<void> validated = copy_and_validate(args, file.path());
  if (!validated) {
    return validated;
  }
  log::info(kLogTarget, "Dry run: nothing deployed");
  return {};
}

// After a reload, and only with --verify-url: done once vmalert serves what
// alerts.yml holds.
Result<void> verify_reload(const cli::Args& args) {
  if (args.verify_url.empty()) {
    return {};
  }
  Result<types::AlertsYaml> deployed =
      file_io::read_rules(args.alert_dir + "/alerts.yml");
  if (!deployed) {
    return fail("Failed to read alerts.yml", std::move(deployed).error());
  }
  verify::Options options;
  options.url = args.verify_url;
  options.timeout = std::chrono::seconds(args.verify_timeout);
  return verify::wait_for_rules(options, types::all_rules(deployed->groups));
}

Result<config_handler::NewConfig> generate_new_config() {
  Result<config_handler::NewConfig> generated =
      config_handler::generate_config();
  if (!generated) {
    return fail("Failed to Generate New Config", std::move(generated).error());
  }
  return generated;
}

// Absent when the service reports no changes.
Result<std::optional<Generated>> obtain_rules(const cli::Args& args,
                                              Changes& changes) {
  if (args.hard_refresh) {
    log::info(kLogTarget, "--hard-refresh enabled");
    log::info(kLogTarget, "Generating New Config");
    Result<config_handler::NewConfig> generated = generate_new_config();
    if (!generated) {
      return std::unexpected(std::move(generated).error());
    }
    return Generated{std::move(*generated), false, {}, {}};
  }

  auto current = file_io::read_current_config(args.alert_dir);
  if (!current) {
    // A parse error quotes the file's text, which may hold anything.
    log::error(kLogTarget, "Failed to read alerts.yml because: {}",
               printable(current.error().message()));
    log::warn(kLogTarget, "Generating New Config");
    Result<config_handler::NewConfig> generated = generate_new_config();
    if (!generated) {
      return std::unexpected(std::move(generated).error());
    }
    return Generated{std::move(*generated), false, {}, {}};
  }

  log::info(kLogTarget, "Updating Previous Config");
  auto& [current_rules, current_stamp] = *current;
  changes.rules = types::rule_count(current_rules.groups);
  std::optional<std::vector<types::Rule>> before;
  if (wants_diff(args)) {
    before = types::all_rules(current_rules.groups);
  }
  // Rendered from the parsed stamp, so the backup name is in the written
  // form whatever precision the file had.
  std::string old_stamp = update_stamp::format(current_stamp);
  Result<std::optional<config_handler::NewConfig>> regenerated =
      config_handler::regenerate_config(std::move(current_rules.groups),
                                        current_stamp);
  if (!regenerated) {
    return fail("Failed to Update Config", std::move(regenerated).error());
  }
  std::optional<config_handler::NewConfig>& changed = *regenerated;
  if (!changed) {
    log::info(kLogTarget, "No Changes required");
    return std::optional<Generated>();
  }
  return Generated{std::move(*changed), true, std::move(old_stamp),
                   std::move(before)};
}

void drop_marker(const std::string& marker) {
  Result<void> removed = run_state::remove_marker(marker);
  if (!removed) {
    // A later run reloads once more; nothing is lost.
    log::warn(kLogTarget, "Failed to delete {}: {}", marker,
              removed.error().message());
  }
}

// The marker goes only once vmalert has the rules that alerts.yml holds
// (confirmed by asking it, with --verify-url).
Result<void> reload(const cli::Args& args) {
  Result<void> reloaded = docker::run_command(
      args.use_sudo, docker::kReloadCommand, docker::kReloadSuccess,
      docker::kReloadFailure, command_limits(args));
  if (!reloaded) {
    return reloaded;
  }
  Result<void> verified = verify_reload(args);
  if (!verified) {
    return verified;
  }
  drop_marker(marker_path(args));
  return {};
}

Result<void> deploy(const cli::Args& args, const std::string& new_path,
                    bool update_run, const std::string& old_stamp,
                    const Changes& planned, Changes& changes) {
  Result<void> validated = copy_and_validate(args, new_path);
  if (!validated) {
    return validated;
  }
  if (update_run) {
    log::debug(kLogTarget, "args.path = {}", args.alert_dir);
    Result<void> backed_up = file_io::backup_file(
        args.alert_dir, env::ENV_VARS->backup_file_dir, old_stamp);
    if (!backed_up) {
      return fail("Failed to create old config backup",
                  std::move(backed_up).error());
    }
  }
  // Before the rename: a run that dies or fails between the replacement and
  // a confirmed reload leaves the reload to the next one.
  const std::string marker = marker_path(args);
  bool pending_before = run_state::marker_exists(marker);
  Result<void> marked = run_state::write_marker(marker);
  if (!marked) {
    return fail("Failed to write " + marker, std::move(marked).error());
  }
  Result<void> replaced = file_io::replace_old_config(new_path, args.alert_dir);
  if (!replaced) {
    // Nothing new for vmalert to load; an earlier run's marker stays.
    if (!pending_before) {
      drop_marker(marker);
    }
    return fail("Failed to replace config file with new_alerts.yml",
                std::move(replaced).error());
  }
  log::info(kLogTarget, "Replaced config");
  changes = planned;
  return reload(args);
}

Result<void> run(const cli::Args& args, Changes& changes) {
  Result<std::optional<Generated>> obtained = obtain_rules(args, changes);
  if (!obtained) {
    return std::unexpected(std::move(obtained).error());
  }
  std::optional<Generated>& rules = *obtained;
  if (!rules) {
    // No changes, but an earlier run may have replaced alerts.yml without
    // a confirmed reload.
    if (run_state::marker_exists(marker_path(args))) {
      if (args.dry_run) {
        log::info(kLogTarget,
                  "Dry run: a reload is pending from an earlier "
                  "run; not reloading");
        return {};
      }
      log::info(kLogTarget, "Reload pending from an earlier run: {}",
                marker_path(args));
      return reload(args);
    }
    return {};
  }
  Generated& generated = *rules;
  Result<void> guarded = guard_empty(args, generated.config.groups);
  if (!guarded) {
    return guarded;
  }
  if (!generated.update_run && wants_diff(args)) {
    // A full generation did not read alerts.yml; it may still be there.
    generated.before = current_rules(args);
    if (generated.before) {
      changes.rules = generated.before->size();  // Until it is replaced.
    }
  }
  if (args.dry_run) {
    return dry_run(args, generated, changes);
  }
  // Counted on the rules as the file will hold them, as a dry run does.
  Changes planned = changes;
  if (!args.status_file.empty()) {
    count_changes(
        rule_diff::diff_rules(
            generated.before.value_or(std::vector<types::Rule>{}),
            types::all_rules(file_io::with_line_breaks(
                                 types::AlertsYaml{generated.config.groups})
                                 .groups)),
        planned);
  }
  planned.rules = types::rule_count(generated.config.groups);
  Result<std::string> new_path = file_io::write_new_config(
      args.alert_dir, types::AlertsYaml{std::move(generated.config.groups)},
      generated.config.stamp);
  if (!new_path) {
    return std::unexpected(std::move(new_path).error());
  }
  log::info(kLogTarget, "Config written to {}", *new_path);
  return deploy(args, *new_path, generated.update_run, generated.old_stamp,
                planned, changes);
}

// The message and its causes on one line, joined by ": ".
std::string one_line(const Error& error) {
  std::string text;
  for (const std::string& part : error.chain()) {
    text += text.empty() ? part : ": " + part;
  }
  return text;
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
  if (!status.rules) {
    if (std::optional<std::vector<types::Rule>> rules = current_rules(args)) {
      status.rules = rules->size();
    }
  }
  status.added = changes.added;
  status.removed = changes.removed;
  status.changed = changes.changed;
  Result<void> written =
      status_file::write_status_file(args.status_file, status);
  if (!written) {
    log::warn(kLogTarget, "{}", printable(one_line(written.error())));
  }
}

void report(const Error& error) {
  std::fflush(stdout);
  std::fputs(render_report(error).c_str(), stderr);
  std::fflush(stderr);
}

// The whole report in one record, for the log file and Sentry, which do
// not see standard error.
void log_failure(const Error& error) {
  log::error(kLogTarget, "Run failed: {}", printable(one_line(error)));
}

struct Locking {
  bool held_elsewhere = false;
  std::optional<run_state::RunLock> lock;  // Absent: running unlocked.
};

// Taken before alerts.yml is read and held until the process ends, so two
// runs never share new_alerts.yml. A lock file that cannot be opened (an
// alert directory that cannot be created or written) leaves the run
// unlocked, with a warning: such a run fails at writing new_alerts.yml, or
// has nothing to change.
Locking lock_run(const cli::Args& args) {
  Result<void> made = fs::create_directories(args.alert_dir);
  Result<std::optional<run_state::RunLock>> lock =
      made ? run_state::acquire_lock(lock_path(args),
                                     std::chrono::seconds(args.lock_timeout))
           : std::unexpected(std::move(made).error());
  if (!lock) {
    log::warn(kLogTarget, "Running without the lock: cannot lock {}: {}",
              lock_path(args), lock.error().message());
    return {};
  }
  if (!*lock) {
    return {true, std::nullopt};
  }
  return {false, std::move(*lock)};
}

}  // namespace

int run_tool(int argc, char** argv) {
  const std::chrono::steady_clock::time_point started =
      std::chrono::steady_clock::now();
  run_start::ignore_sigpipe();
  cli::Args args = cli::parse_args(argc, argv);
  if (!args.quiet) {
    run_start::print_banner();
  }
  run_start::install_hooks();
  // The settings' first use: a missing required one ends the process here.
  const env::EnvVars& vars = env::env_vars(args.quiet);
  logger::setup_logging({vars.log_file_dir, vars.sentry_link, args.quiet});
  Locking locking = lock_run(args);
  if (locking.held_elsewhere) {
    // The run that holds the lock writes the status file.
    Error held("Another run holds " + lock_path(args));
    log::warn(kLogTarget, "{}", held.message());
    report(held);
    return kLockedOutStatus;
  }
  Changes changes;
  Result<void> result = run(args, changes);
  int exit_status = 0;
  if (!result) {
    log_failure(result.error());
    report(result.error());
    exit_status = 1;
  }
  if (!args.status_file.empty()) {
    write_status(args, exit_status, changes, started);
  }
  return exit_status;
}

}  // namespace tarnvik
