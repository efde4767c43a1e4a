#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/error.hpp"

// The vmalert container commands, run through sh.
namespace tarnvik::docker {

inline constexpr const char* kLogTarget = "tarnvik::docker";

// How much of the output an error carries: its first lines and bytes.
inline constexpr std::size_t kCauseLines = 20;
inline constexpr std::size_t kCauseBytes = 4096;

struct CommandLimits {
  // Zero: wait however long the command takes.
  std::chrono::seconds timeout{0};
  // Replaced by "[redacted]" wherever it shows in the output (the signing
  // key); empty for none.
  std::string secret;
};

// Runs `command` (with "sudo " in front when use_sudo) through `sh -c`, in
// a process group of its own. Success means exit status 0 and no output on
// either stream; then `success_text` is logged. Otherwise the error is
// `failure_text` with the output (first lines, control characters escaped)
// as its cause, or with "`$ ...` did not finish within N s" once the group
// had to be ended; or "Failed to run `...` because: ..." when sh cannot be
// started.
Result<void> run_command(bool use_sudo, const std::string& command,
                         const std::string& success_text,
                         const std::string& failure_text,
                         const CommandLimits& limits = {});

// What an error shows of a command's output: standard output, then
// standard error, without trailing line feeds, cut to kCauseLines and
// kCauseBytes, in one line (control characters escaped). " [...]" marks a
// cut, or a capture that already lost some (`already_cut`). Empty when
// there was no output.
std::string output_cause(std::string out, const std::string& err,
                         bool already_cut);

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
