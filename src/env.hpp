#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/lazy.hpp"

// The six environment settings, read once (after the .env reader has
// loaded the file) into the process-wide ENV_VARS.
namespace tarnvik::env {

struct EnvVars {
  std::string log_file_dir;
  std::string backup_file_dir;
  std::string jwt_signing_key;
  std::string public_teamspace_id;
  std::string pelloran_api_jrpc_url;
  std::string sentry_link;

  // Loads .env, then reads the six variables; a missing required one ends
  // the process through fatal().
  static EnvVars load();
  // As load(), but an optional setting that is not set is not reported.
  static EnvVars load_quiet();
  // The variable's text, or absent after "Failed to read {} because {}" on
  // standard error (left out for an unset variable when not
  // `report_missing`).
  static std::optional<std::string> get(std::string_view name,
                                        bool report_missing = true);
  // The variable's text; otherwise the same line, then ends the process
  // with status 101 after "Error: Required ENV_VAR " + name, where to set
  // it and a pointer at --check (no crash report: it is the set-up's
  // fault).
  static std::string get_required(std::string_view name);
};

inline const Lazy<EnvVars> ENV_VARS{&EnvVars::load};

// Has ENV_VARS, when it is built, read the settings from the file at `path`
// (--env-file) instead of a .env found by searching; an empty `path` keeps
// the search. One that cannot be read then ends the process with status
// 101: "Error: Failed to read the settings file PATH: REASON". Called
// before the first use of ENV_VARS.
void use_env_file(std::string path);

// The six variables in the order load() reads them; `fallback` is what an
// optional one takes when unset.
struct Variable {
  std::string_view name;
  bool required;
  std::string_view fallback;
};
inline constexpr Variable kVariables[] = {
    {"LOG_FILE_DIR",          false, "./log/"   },
    {"BACKUP_FILE_DIR",       false, "./backup/"},
    {"JWT_SIGNING_KEY",       true,  ""         },
    {"PUBLIC_TEAMSPACE_ID",   true,  ""         },
    {"PELLORAN_API_JRPC_URL", true,  ""         },
    {"SENTRY_LINK",           false, ""         },
};

// Why a variable gives no text.
enum class Fault { not_present, not_unicode };

// The reason get() gives: "environment variable not found" or
// "environment variable was not valid unicode".
std::string_view fault_text(Fault fault);

// The variable's text without a word on standard error.
std::expected<std::string, Fault> lookup(std::string_view name);

// ENV_VARS; when this is its first use and `quiet`, an optional setting
// that is not set is not reported.
inline const EnvVars& env_vars(bool quiet) {
  return quiet ? ENV_VARS.get(&EnvVars::load_quiet) : *ENV_VARS;
}

}  // namespace tarnvik::env
