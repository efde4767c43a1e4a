/*
 * Builds an EnvVars from the process environment after loading a settings file. Both load
 * functions load that file first, then read each name through get or get_required, which share
 * lookup. The path set by use_env_file is kept in one static string, which also supplies the file
 * name in the error for a missing required variable.
 */
#include "env.hpp"

#include <cstdlib>

#include "util/dotenv.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace tarnvik::env {
namespace {

constexpr std::string_view kNotFound = "environment variable not found";
constexpr std::string_view kNotUnicode =
    "environment variable was not valid unicode";

// The settings file of --env-file; empty: a .env found by searching.
std::string& env_file() {
  static std::string path;
  return path;
}

void load_settings_file() {
  const std::string& path = env_file();
  if (path.empty()) {
    dotenv::load();
    return;
  }
  dotenv::LoadReport loaded = dotenv::load_file_with_report(path);
  // One that is not loaded (not ours to trust) fails as one not read.
  const std::optional<std::string>& reason =
      loaded.unreadable ? loaded.unreadable : loaded.untrusted;
  // An unreadable reason wins over an untrusted one; with neither set, loading goes on.
  if (reason) {
    fatal_report("Error: Failed to read the settings file " + printable(path) +
                 ": " + reason.value_or("") + "\n");
  }
}

EnvVars load_settings(bool report_unset_optional) {
  // Must come before the first lookup, since lookups see only the process environment.
  load_settings_file();
  EnvVars vars;
  vars.log_file_dir =
      EnvVars::get("LOG_FILE_DIR", report_unset_optional).value_or("./log/");
  vars.backup_file_dir = EnvVars::get("BACKUP_FILE_DIR", report_unset_optional)
                             .value_or("./backup/");
  vars.jwt_signing_key = EnvVars::get_required("JWT_SIGNING_KEY");
  vars.public_teamspace_id = EnvVars::get_required("PUBLIC_TEAMSPACE_ID");
  vars.pelloran_api_jrpc_url = EnvVars::get_required("PELLORAN_API_JRPC_URL");
  vars.sentry_link =
      EnvVars::get("SENTRY_LINK", report_unset_optional).value_or("");
  return vars;
}

}  // namespace

EnvVars EnvVars::load() {
  return load_settings(true);
}

EnvVars EnvVars::load_quiet() {
  return load_settings(false);
}

std::string_view fault_text(Fault fault) {
  return fault == Fault::not_present ? kNotFound : kNotUnicode;
}

std::expected<std::string, Fault> lookup(std::string_view name) {
  // getenv needs a terminating null, which a string_view does not promise.
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) {
    return std::unexpected(Fault::not_present);
  }
  // The value itself is never shown: it may be a credential.
  if (!utf8::valid(value)) {
    return std::unexpected(Fault::not_unicode);
  }
  return std::string(value);
}

std::optional<std::string> EnvVars::get(std::string_view name,
                                        bool report_missing) {
  std::expected<std::string, Fault> value = lookup(name);
  if (!value) {
    // A quiet load hides only absence. With LOG_FILE_DIR unset it silently yields "./log/"; with
    // invalid UTF-8 there it reports the fault, then yields "./log/" too.
    if (report_missing || value.error() != Fault::not_present) {
      dotenv::report_unreadable(name, fault_text(value.error()));
    }
    return std::nullopt;
  }
  return std::move(*value);
}

std::string EnvVars::get_required(std::string_view name) {
  std::optional<std::string> value = get(name);
  if (!value) {
    const std::string where =
        env_file().empty() ? std::string(".env") : printable(env_file());
    // This call must not return: the line after it moves out of the optional, which is empty here.
    fatal_report("Error: Required ENV_VAR " + std::string(name) +
                 ": set it in the environment or in " + where +
                 " (tarnvik --check lists every setting)\n");
  }
  return std::move(*value);
}

void use_env_file(std::string path) {
  // Takes effect only if set before load or load_quiet, which read the path when they run.
  env_file() = std::move(path);
}

}  // namespace tarnvik::env
