#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.hpp"
#include "util/exit_status.hpp"
#include "version.hpp"

namespace tarnvik::cli {
namespace {

constexpr const char* kAbout =
    "`tarnvik` - generates alert configuration for VictoriaMetrics";
constexpr const char* kUsageHint =
    "\nUsage: tarnvik [OPTIONS]\n\nFor more information, try '--help'.\n";

Parsed usage_error(std::string message) {
  Parsed parsed;
  parsed.err = "error: " + std::move(message) + "\n" + kUsageHint;
  parsed.exit_status = exit_status::kUsage;
  return parsed;
}

// Options that take a value, with their value names.
constexpr std::pair<std::string_view, std::string_view> kValueOptions[] = {
    {"--alert-dir",              "ALERT_DIR"},
    {"--lock-timeout",           "SECONDS"  },
    {"--command-timeout",        "SECONDS"  },
    {"--verify-url",             "URL"      },
    {"--verify-timeout",         "SECONDS"  },
    {"--status-file",            "PATH"     },
    {"--env-file",               "PATH"     },
    {"--splay",                  "SECONDS"  },
    {"--sentry-repeat-interval", "DURATION" },
};
// Each entry keeps its equals sign, so a bare flag does not match. A new flag in parse needs an
// entry here, just as a new option with a value needs one in kValueOptions, or this scan passes
// over its misuse.
constexpr std::string_view kFlagsWithValue[] = {
    "--hard-refresh=",   "--use-sudo=",
    "--dry-run=",        "--allow-empty=",
    "--quiet=",          "--hot-reload=",
    "--skip-unchanged=", "--detailed-exitcode=",
    "--check=",
};

// "-5" for an option of seconds: the parser would take it for an option
// and say that no value was given.
bool negative_number(std::string_view value) {
  return value.size() > 1 && value.front() == '-' &&
         value.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

std::string negative_seconds(std::string_view option, std::string_view value) {
  return "invalid value '" + std::string(value) + "' for '" +
         std::string(option) + " <SECONDS>': must not be negative";
}

// Faults the parser lets through: it would take "--hard-refresh=true" as
// the flag, and the word after "--alert-dir" as its value even when that is
// an option ("--alert-dir --hard-refresh"). A value that starts with "-"
// can still be given joined: "--alert-dir=-x".
std::optional<std::string> misused_option(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      break;
    }
    bool takes_value = false;
    for (const auto& [option, value_name] : kValueOptions) {
      bool seconds = value_name == "SECONDS";
      if (seconds && arg.starts_with(option) && arg.size() > option.size() &&
          arg[option.size()] == '=' &&
          negative_number(arg.substr(option.size() + 1))) {
        return negative_seconds(option, arg.substr(option.size() + 1));
      }
      if (arg != option) {
        continue;
      }
      takes_value = true;
      if (i + 1 == argc) {
        break;  // The parser reports this one itself.
      }
      std::string_view value = argv[i + 1];
      if (seconds && negative_number(value)) {
        return negative_seconds(option, value);
      }
      if (value.size() > 1 && value.front() == '-') {
        return "a value is required for '" + std::string(option) + " <" +
               std::string(value_name) + ">' but none was supplied";
      }
    }
    if (takes_value) {
      ++i;
      continue;
    }
    for (std::string_view flag : kFlagsWithValue) {
      if (arg.starts_with(flag)) {
        return "unexpected value '" + std::string(arg.substr(flag.size())) +
               "' for '" + std::string(flag.substr(0, flag.size() - 1)) +
               "' found; no more were expected";
      }
    }
  }
  return std::nullopt;
}

// An absolute http or https URL with a host.
std::string check_verify_url(const std::string& text) {
  Result<url::Url> parsed = url::parse(text);
  if (!parsed) {
    return parsed.error().message();
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return "expects an http or https URL";
  }
  if (!parsed->host) {
    return "the URL has no host";
  }
  // CLI11 takes an empty text as acceptance and any other text as the reason for refusing the
  // value.
  return {};
}

// An option that takes a number of seconds, shown with its default.
void add_seconds(CLI::App& app, const std::string& name, unsigned& seconds,
                 const std::string& help) {
  // The parser keeps a reference to `seconds` and writes to it during app.parse, so the variable
  // must outlive the app. The default shown in the help is the value it holds at this call.
  app.add_option(name, seconds, help)
      ->type_name("SECONDS")
      ->capture_default_str()
      ->expected(1);
}

// "90", "90s", "30m", "1h", "1h30m", "2d": numbers each with a unit (s, m,
// h, d), a bare number being seconds; at most a year.
std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
  constexpr std::int64_t kYear = 366LL * 24 * 3600;
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t total = 0;
  while (!text.empty()) {
    std::int64_t value = 0;
    auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes a leading "-"; a duration is never negative.
    if (error != std::errc() || end == text.data() || value < 0 ||
        value > kYear) {
      return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    std::int64_t unit = 1;
    if (!text.empty()) {
      switch (text.front()) {
        case 's':
          break;
        case 'm':
          unit = 60;
          break;
        case 'h':
          unit = 3600;
          break;
        case 'd':
          unit = std::int64_t{24} * 3600;
          break;
        default:
          return std::nullopt;
      }
      text.remove_prefix(1);
    } else if (total != 0) {
      return std::nullopt;  // "1h30": which unit?
    }
    total += value * unit;
    if (total > kYear) {
      return std::nullopt;
    }
  }
  return std::chrono::seconds(total);
}

// Options of the runs of a fleet: when each host calls, and how often a
// failure they all see reaches Sentry.
void add_fleet_options(CLI::App& app, Args& args, std::string& repeat) {
  add_seconds(app, "--splay", args.splay,
              "Before the run, wait up to SECONDS, a delay of this host's "
              "own (from cron: spreads a fleet over the period)");
  app.add_option("--sentry-repeat-interval", repeat,
                 "Send an event to Sentry that was sent from this alert "
                 "directory within DURATION (90s, 30m, 1h) only once, with "
                 "the count of runs it stands for")
      ->type_name("DURATION")
      ->expected(1)
      ->check([](const std::string& text) -> std::string {
        if (parse_duration(text)) {
          return {};
        }
        return "expects a duration such as 90s, 30m or 1h";
      });
}

}  // namespace

Parsed parse(int argc, const char* const* argv) {
  if (std::optional<std::string> problem = misused_option(argc, argv)) {
    return usage_error(*problem);
  }
  Args args;
  args.alert_dir = "./alerts/";
  CLI::App app(kAbout, std::string(version::kName));
  CLI::Option* alert_dir = app.add_option("--alert-dir", args.alert_dir,
                                          "Dir the config file is placed");
  alert_dir->type_name("ALERT_DIR")->capture_default_str()->expected(1);
  app.add_flag("--hard-refresh", args.hard_refresh, "Hard Refresh");
  app.add_flag("-s,--use-sudo", args.use_sudo, "Use Sudo in Docker commands");
  add_seconds(app, "--lock-timeout", args.lock_timeout,
              "Seconds to wait while another run holds the lock");
  add_seconds(app, "--command-timeout", args.command_timeout,
              "Seconds each container command may take (0: no limit)");
  app.add_flag("--dry-run", args.dry_run,
               "Show which rules would change and validate them; deploy "
               "nothing");
  app.add_option("--verify-url", args.verify_url,
                 "After the reload, wait until vmalert at this address "
                 "(http(s)://HOST:PORT) serves the new rules")
      ->type_name("URL")
      ->expected(1)
      ->check([](const std::string& text) { return check_verify_url(text); });
  add_seconds(app, "--verify-timeout", args.verify_timeout,
              "How long --verify-url waits for vmalert");
  CLI::Option* status_file =
      app.add_option("--status-file", args.status_file,
                     "Write the run's outcome to PATH as Prometheus metrics "
                     "(for node_exporter's textfile collector)")
          ->type_name("PATH")
          ->expected(1);
  app.add_flag("--allow-empty", args.allow_empty,
               "Allow replacing rules with an empty rule set");
  app.add_flag("-q,--quiet", args.quiet,
               "No banner; only warnings and errors on the terminal");
  app.add_flag("--hot-reload", args.hot_reload,
               "Reload vmalert with SIGHUP, keeping the state of unchanged "
               "rules, instead of restarting it");
  app.add_flag("--skip-unchanged", args.skip_unchanged,
               "Deploy nothing when the merged rules equal those of "
               "alerts.yml");
  app.add_flag("--detailed-exitcode", args.detailed_exitcode,
               "With --dry-run: exit 0 when no rule would change, 2 when "
               "rules would change, 1 on failure");
  app.add_flag("--check", args.check,
               "Check the set-up (.env, settings, directories, docker, the "
               "service) and change nothing; exit 0 when all pass, 78 "
               "otherwise");
  std::string repeat_interval;
  add_fleet_options(app, args, repeat_interval);
  // Where the settings come from, for the service and its check alike.
  app.add_option("--env-file", args.env_file,
                 "Read the settings from PATH instead of a .env in the "
                 "working directory or above (same syntax)")
      ->type_name("PATH")
      ->expected(1);

  // Undoing a deploy that vmalert does not take.
  app.add_flag("--rollback", args.rollback,
               "With --verify-url: when vmalert does not serve the new rules "
               "in time, put the replaced alerts.yml back and reload it");
  // Set last, so the help lists them after the tool's own options.
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag(
      "-V,--version",
      std::string(version::kName) + " " + std::string(version::kVersion),
      "Print version");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    Parsed parsed;
    parsed.out = app.help();
    return parsed;
  } catch (const CLI::CallForVersion& version) {
    Parsed parsed;
    parsed.out = std::string(version.what()) + "\n";
    return parsed;
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }
  // An unset variable in a unit or a cron line gives an empty value: the
  // alert directory would be the root, the status file nowhere.
  for (const CLI::Option* option : {alert_dir, status_file}) {
    if (option->count() > 0 && option->as<std::string>().empty()) {
      return usage_error("the value of '" + option->get_name() + " <" +
                         option->get_type_name() + ">' must not be empty");
    }
  }
  if (args.detailed_exitcode && !args.dry_run) {
    return usage_error(
        "'--detailed-exitcode' can only be used with '--dry-run'");
  }
  // The parser's check let only a duration through.
  if (std::optional<std::chrono::seconds> interval =
          parse_duration(repeat_interval)) {
    args.sentry_repeat_interval = *interval;
  }
  if (args.rollback && args.verify_url.empty()) {
    return usage_error("'--rollback' can only be used with '--verify-url'");
  }
  Parsed parsed;
  parsed.args = std::move(args);
  return parsed;
}

// Returns only when parse produced args; otherwise the process ends here. Both texts can be
// written without a test, since an empty one prints nothing.
Args parse_args(int argc, char** argv) {
  Parsed parsed = parse(argc, argv);
  if (parsed.args) {
    return std::move(*parsed.args);
  }
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(parsed.exit_status);
}

}  // namespace tarnvik::cli
