#pragma once

#include <string>

#include "error.hpp"

// The vmalert container commands, run through sh.
namespace tarnvik::docker {

inline constexpr const char* kLogTarget = "tarnvik::docker";

// Runs `command` (with "sudo " in front when use_sudo) through `sh -c`.
// Success means exit status 0 and no output on either stream; then
// `success_text` is logged. Otherwise the error is `failure_text`, or
// "Failed to run `...` because: ..." when sh cannot be started.
Result<void> run_command(bool use_sudo, const std::string& command,
                         const std::string& success_text,
                         const std::string& failure_text);

// The copy command for the new rule file at `path`, which goes into the
// line as one shell word; a relative path holding ":" (and not starting
// with ".") is written "./" + path, so docker cannot take it for
// CONTAINER:PATH.
std::string copy_command(const std::string& path);

// `text` as one sh word: unchanged when made only of letters, digits and
// "/._-", otherwise in single quotes (a ' inside written as '\'').
std::string shell_word(const std::string& text);

inline constexpr const char* kValidateCommand =
    "docker exec vmalert sh -c './vmalert-prod -dryRun -rule /tmp/alerts.yml "
    "-loggerLevel=ERROR; exit $?'";
inline constexpr const char* kReloadCommand =
    "docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; exit $?'";

inline constexpr const char* kCopySuccess =
    "Config copied to vmalert container";
inline constexpr const char* kCopyFailure =
    "Failed to copy new_alerts.yml to vmalert:/tmp/alerts.yml";
inline constexpr const char* kValidateSuccess = "Config Validated";
inline constexpr const char* kValidateFailure =
    "Failed to validate config file in vmalert container";
inline constexpr const char* kReloadSuccess = "vmalert Container reloaded";
inline constexpr const char* kReloadFailure = "Failed to reload vmalert";

}  // namespace tarnvik::docker
