#pragma once

#include <string>

#include "error.hpp"

// The vmalert container commands, run through sh.
namespace tarnvik::docker {

// Runs `command` (with "sudo " in front when use_sudo) through `sh -c`.
// Success means exit status 0 and no output on either stream; then
// `success_text` is logged. Otherwise the error is `failure_text`, or
// "Failed to run `...` because: ..." when sh cannot be started.
Result<void> run_command(bool use_sudo, const std::string& command,
                         const std::string& success_text,
                         const std::string& failure_text);

// The copy command for the new rule file at `path`, which goes into the
// line as one shell word.
std::string copy_command(const std::string& path);

inline constexpr const char* kValidateCommand =
    "docker exec vmalert sh -c './vmalert-prod -dryRun -rule /tmp/alerts.yml "
    "-loggerLevel=ERROR; exit $?'";
inline constexpr const char* kReloadCommand =
    "docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; exit $?'";

}  // namespace tarnvik::docker
