#include "run.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "cli.hpp"
#include "config_handler.hpp"
#include "docker.hpp"
#include "env.hpp"
#include "error.hpp"
#include "file_io.hpp"
#include "log.hpp"
#include "logger.hpp"
#include "run_state.hpp"
#include "types.hpp"

namespace tarnvik {
namespace {

constexpr const char* kLogTarget = "tarnvik";
// EX_TEMPFAIL: schedulers and wrappers read it as "try again later".
constexpr int kLockedOutStatus = 75;

constexpr const char* kBanner[] = {
    "",
    "    ██                                              ▀▀   ██     ",
    "   ▀██▀▀▀    ▀▀▀▀█▄   ██▄▀▀█▄  ██▄▀▀█▄   ██   ██   ▀██   ██ ▄█▀ ",
    "    ██       ▄▄▄▄██   ██       ██   ██   ▀█▄ ▄█▀    ██   ████   ",
    "    ██  ▄▄  ██   ██   ██       ██   ██    ▀█▄█▀     ██   ██ ▀█▄ ",
    "     ▀▀▀▀    ▀▀▀ ▀▀   ▀▀       ▀▀   ▀▀      ▀      ▀▀▀▀  ▀▀   ▀▀",
    "",
};

void print_banner() {
  for (const char* line : kBanner) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
  }
  // The terminal logger writes to the same descriptor through its own
  // buffer; the banner must be out first.
  std::fflush(stdout);
}

// An exception that escapes to std::terminate (a worker thread included)
// is a crash, reported like every other abort.
[[noreturn]] void on_terminate() {
  std::string message = "terminate called";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      message = error.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  fatal(message);
}

void install_hooks() {
  std::set_terminate(&on_terminate);
}

// A reader of our output that went away (a closed pipe, a stopped tee) must
// not end the run between two steps: the write fails and the run goes on.
void ignore_sigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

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
};

Result<config_handler::NewConfig> generate_new_config() {
  Result<config_handler::NewConfig> generated =
      config_handler::generate_config();
  if (!generated) {
    return fail("Failed to Generate New Config", std::move(generated).error());
  }
  return generated;
}

// Absent when the service reports no changes.
Result<std::optional<Generated>> obtain_rules(const cli::Args& args) {
  if (args.hard_refresh) {
    log::info(kLogTarget, "--hard-refresh enabled");
    log::info(kLogTarget, "Generating New Config");
    Result<config_handler::NewConfig> generated = generate_new_config();
    if (!generated) {
      return std::unexpected(std::move(generated).error());
    }
    return Generated{std::move(*generated), false, {}};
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
    return Generated{std::move(*generated), false, {}};
  }

  log::info(kLogTarget, "Updating Previous Config");
  const auto& [current_rules, current_stamp] = *current;
  // Rendered from the parsed stamp, so the backup name is in the written
  // form whatever precision the file had.
  std::string old_stamp = types::format_stamp(current_stamp);
  Result<std::optional<config_handler::NewConfig>> regenerated =
      config_handler::regenerate_config(current_rules.groups, current_stamp);
  if (!regenerated) {
    return fail("Failed to Update Config", std::move(regenerated).error());
  }
  std::optional<config_handler::NewConfig>& changed = *regenerated;
  if (!changed) {
    log::info(kLogTarget, "No Changes required");
    return std::optional<Generated>();
  }
  return Generated{std::move(*changed), true, std::move(old_stamp)};
}

void drop_marker(const std::string& marker) {
  Result<void> removed = run_state::remove_marker(marker);
  if (!removed) {
    // A later run reloads once more; nothing is lost.
    log::warn(kLogTarget, "Failed to delete {}: {}", marker,
              removed.error().message());
  }
}

// The marker goes only once vmalert has the rules that alerts.yml holds.
Result<void> reload(const cli::Args& args) {
  Result<void> reloaded = docker::run_command(
      args.use_sudo, docker::kReloadCommand, docker::kReloadSuccess,
      docker::kReloadFailure, command_limits(args));
  if (!reloaded) {
    return reloaded;
  }
  drop_marker(marker_path(args));
  return {};
}

Result<void> deploy(const cli::Args& args, const std::string& new_path,
                    bool update_run, const std::string& old_stamp) {
  Result<void> copied = docker::run_command(
      args.use_sudo, docker::copy_command(new_path), docker::kCopySuccess,
      docker::kCopyFailure, command_limits(args));
  if (!copied) {
    return copied;
  }
  Result<void> validated = docker::run_command(
      args.use_sudo, docker::kValidateCommand, docker::kValidateSuccess,
      docker::kValidateFailure, command_limits(args));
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
  return reload(args);
}

Result<void> run(const cli::Args& args) {
  Result<std::optional<Generated>> obtained = obtain_rules(args);
  if (!obtained) {
    return std::unexpected(std::move(obtained).error());
  }
  std::optional<Generated>& rules = *obtained;
  if (!rules) {
    // No changes, but an earlier run may have replaced alerts.yml without
    // a confirmed reload.
    if (run_state::marker_exists(marker_path(args))) {
      log::info(kLogTarget, "Reload pending from an earlier run: {}",
                marker_path(args));
      return reload(args);
    }
    return {};
  }
  Generated& generated = *rules;
  Result<std::string> new_path = file_io::write_new_config(
      args.alert_dir, types::AlertsYaml{std::move(generated.config.groups)},
      generated.config.stamp);
  if (!new_path) {
    return std::unexpected(std::move(new_path).error());
  }
  log::info(kLogTarget, "Config written to {}", *new_path);
  return deploy(args, *new_path, generated.update_run, generated.old_stamp);
}

void report(const Error& error) {
  std::fflush(stdout);
  std::fputs(render_report(error).c_str(), stderr);
  std::fflush(stderr);
}

// The whole report in one record, for the log file and Sentry, which do
// not see standard error.
void log_failure(const Error& error) {
  std::string chain;
  for (const std::string& part : error.chain()) {
    chain += chain.empty() ? part : ": " + part;
  }
  log::error(kLogTarget, "Run failed: {}", printable(chain));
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
  Result<void> made = logger::create_dir_all(args.alert_dir);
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
  ignore_sigpipe();
  cli::Args args = cli::parse_args(argc, argv);
  print_banner();
  install_hooks();
  logger::setup_logging();
  Locking locking = lock_run(args);
  if (locking.held_elsewhere) {
    Error held("Another run holds " + lock_path(args));
    log::warn(kLogTarget, "{}", held.message());
    report(held);
    return kLockedOutStatus;
  }
  Result<void> result = run(args);
  if (!result) {
    log_failure(result.error());
    report(result.error());
    return 1;
  }
  return 0;
}

}  // namespace tarnvik
