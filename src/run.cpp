#include "run.hpp"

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
#include "types.hpp"

namespace tarnvik {
namespace {

constexpr const char* kLogTarget = "tarnvik";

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

Result<void> deploy(const cli::Args& args, const std::string& new_path,
                    bool update_run, const std::string& old_stamp) {
  Result<void> copied =
      docker::run_command(args.use_sudo, docker::copy_command(new_path),
                          docker::kCopySuccess, docker::kCopyFailure);
  if (!copied) {
    return copied;
  }
  Result<void> validated =
      docker::run_command(args.use_sudo, docker::kValidateCommand,
                          docker::kValidateSuccess, docker::kValidateFailure);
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
  Result<void> replaced = file_io::replace_old_config(new_path, args.alert_dir);
  if (!replaced) {
    return fail("Failed to replace config file with new_alerts.yml",
                std::move(replaced).error());
  }
  log::info(kLogTarget, "Replaced config");
  return docker::run_command(args.use_sudo, docker::kReloadCommand,
                             docker::kReloadSuccess, docker::kReloadFailure);
}

Result<void> run(const cli::Args& args) {
  Result<std::optional<Generated>> obtained = obtain_rules(args);
  if (!obtained) {
    return std::unexpected(std::move(obtained).error());
  }
  std::optional<Generated>& rules = *obtained;
  if (!rules) {
    return {};  // No changes.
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

}  // namespace

int run_tool(int argc, char** argv) {
  cli::Args args = cli::parse_args(argc, argv);
  print_banner();
  install_hooks();
  logger::setup_logging();
  Result<void> result = run(args);
  if (!result) {
    std::fflush(stdout);
    std::fputs(render_report(result.error()).c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace tarnvik
