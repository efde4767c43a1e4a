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

EnvVars load_settings(bool report_unset_optional) {
  dotenv::load();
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
    fatal("Required ENV_VAR " + std::string(name));
  }
  return std::move(*value);
}

}  // namespace tarnvik::env
