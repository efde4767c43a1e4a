#include "docker.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ascii.hpp"
#include "util/json_quote.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

namespace tarnvik::docker {
namespace {

constexpr const char* kValidateCommand =
    "docker exec vmalert sh -c './vmalert-prod -dryRun -rule /tmp/alerts.yml "
    "-loggerLevel=ERROR; exit $?'";
constexpr const char* kReloadCommand =
    "docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; exit $?'";
constexpr const char* kHotReloadCommand =
    "docker exec vmalert sh -c 'pkill -HUP -s 1 /vmalert-prod; exit $?'";

constexpr const char* kInspectCommand =
    "docker inspect --format '{{.State.Running}}' vmalert";

constexpr const char* kCopySuccess = "Config copied to vmalert container";
constexpr const char* kCopyFailure =
    "Failed to copy new_alerts.yml to vmalert:/tmp/alerts.yml";
constexpr const char* kValidateSuccess = "Config Validated";
constexpr const char* kValidateFailure =
    "Failed to validate config file in vmalert container";
constexpr const char* kReloadSuccess = "vmalert Container reloaded";
constexpr const char* kReloadFailure = "Failed to reload vmalert";

void redact(std::string& text, const std::vector<std::string>& secrets,
            bool cut) {
  text = redacted(std::move(text), secrets);
  if (!cut) {
    return;
  }
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestRedacted) {
      continue;
    }
    // A cut may have split an occurrence: drop a start of the secret at the
    // very end.
    for (std::size_t n = std::min(secret.size() - 1, text.size()); n > 0; --n) {
      if (text.ends_with(std::string_view(secret).substr(0, n))) {
        text.resize(text.size() - n);
        break;
      }
    }
  }
}

// Runs `line` through sh; the error names the line when sh cannot start.
Result<process::Captured> spawn(const std::string& line,
                                std::chrono::seconds timeout) {
  process::ShellOptions options;
  options.timeout = timeout;
  // Docker, sudo and the container never need the signing key, and a
  // child's environment is readable in /proc.
  options.hidden_variable = "JWT_SIGNING_KEY=";
  Result<process::Captured> outcome = process::run_shell(line, options);
  if (!outcome) {
    return fail("Failed to run `" + line +
                "` because: " + outcome.error().message());
  }
  return outcome;
}

std::string command_dump(const std::string& line) {
  return "Command {\n    program: \"sh\",\n    args: [\n        \"-c\",\n"
         "        " +
         json_quote::quoted(line, json_quote::Form::debug) + ",\n    ],\n}";
}

std::string status_text(int status) {
  if (WIFEXITED(status)) {
    return fmt::format("exit status: {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    return fmt::format("signal: {} (SIG{})", signal,
                       name != nullptr ? name : "?");
  }
  return fmt::format("wait status: {}", status);
}

std::string stream_dump(const std::string& kept, std::size_t size) {
  std::string dump = json_quote::quoted(kept, json_quote::Form::debug);
  // Not kept.size(): redaction has changed that.
  if (size > process::kKeptOutput) {
    dump += fmt::format(" (cut: {} bytes printed, the first {} kept)", size,
                        process::kKeptOutput);
  }
  return dump;
}

using process::Captured;

std::string output_dump(const Captured& captured) {
  return "Output {\n    status: " + status_text(captured.status) +
         ",\n    stdout: " + stream_dump(captured.out, captured.out_size) +
         ",\n    stderr: " + stream_dump(captured.err, captured.err_size) +
         ",\n}";
}

bool succeeded(const Captured& captured) {
  return !captured.timed_out && !captured.stopped &&
         WIFEXITED(captured.status) && WEXITSTATUS(captured.status) == 0 &&
         captured.out_size == 0 && captured.err_size == 0;
}

// The first `lines` lines and at most `bytes` bytes of `text`, not ending
// inside a UTF-8 sequence; true when something was cut.
bool cut_to(std::string& text, std::size_t lines, std::size_t bytes) {
  bool cut = false;
  // The line feed that ends line `lines`, if another line follows it.
  std::size_t end = std::string::npos;
  for (std::size_t n = 0, from = 0; n < lines; ++n, from = end + 1) {
    end = text.find('\n', from);
    if (end == std::string::npos) {
      break;
    }
  }
  if (end != std::string::npos) {
    text.resize(end);
    cut = true;
  }
  if (text.size() > bytes) {
    std::size_t size = bytes;
    while (size > 0 &&
           (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
      --size;
    }
    text.resize(size);
    cut = true;
  }
  return cut;
}

bool plain_word(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    bool plain =
        ascii::is_alnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
    if (!plain) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string output_cause(std::string out, const std::string& err,
                         bool already_cut) {
  if (!out.empty() && !err.empty() && !out.ends_with('\n')) {
    out += '\n';
  }
  out += err;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  if (out.empty()) {
    return "";
  }
  bool cut = cut_to(out, kCauseLines, kCauseBytes) || already_cut;
  return printable(out) + (cut ? " [...]" : "");
}

Result<void> run_command(bool use_sudo, const std::string& command,
                         const std::string& success_text,
                         const std::string& failure_text,
                         const CommandLimits& limits) {
  std::string line = use_sudo ? "sudo " + command : command;
  log::info(kLogTarget, "Running `$ {}`", line);
  Result<Captured> outcome = spawn(line, limits.timeout);
  if (!outcome) {
    return std::unexpected(std::move(outcome).error());
  }
  Captured& captured = *outcome;
  bool out_cut = captured.out_size > captured.out.size();
  bool err_cut = captured.err_size > captured.err.size();
  redact(captured.out, limits.secrets, out_cut);
  redact(captured.err, limits.secrets, err_cut);
  if (!succeeded(captured)) {
    log::debug(kLogTarget, "cmd: {}", command_dump(line));
    log::debug(kLogTarget, "output: {}", output_dump(captured));
    if (captured.stopped) {
      return fail(
          failure_text,
          Error(fmt::format("`$ {}` was ended: the run is stopping", line)));
    }
    if (captured.timed_out) {
      return fail(failure_text,
                  Error(fmt::format("`$ {}` did not finish within {} s", line,
                                    limits.timeout.count())));
    }
    std::string cause =
        output_cause(captured.out, captured.err, out_cut || err_cut);
    if (cause.empty()) {
      return fail(failure_text);
    }
    return fail(failure_text, Error(std::move(cause)));
  }
  log::info(kLogTarget, "{}", success_text);
  return {};
}

std::string shell_word(const std::string& text) {
  if (plain_word(text)) {
    return text;
  }
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string copy_command(const std::string& path) {
  // docker cp reads a relative argument with a ":" as CONTAINER:PATH unless
  // it starts with "."; "./" keeps such a path on the host.
  bool container_like = !path.starts_with('/') && !path.starts_with('.') &&
                        path.find(':') != std::string::npos;
  return "docker cp " + shell_word(container_like ? "./" + path : path) +
         " vmalert:/tmp/alerts.yml";
}

Container::Container(bool use_sudo, std::chrono::seconds timeout,
                     std::vector<std::string> secrets)
    : use_sudo_(use_sudo), limits_{timeout, std::move(secrets)} {}

Result<void> Container::copy(const std::string& path) const {
  return run(copy_command(path), kCopySuccess, kCopyFailure);
}

Result<void> Container::validate() const {
  return run(kValidateCommand, kValidateSuccess, kValidateFailure);
}

Result<void> Container::reload() const {
  return run(kReloadCommand, kReloadSuccess, kReloadFailure);
}

Result<bool> Container::running() const {
  std::string line = use_sudo_ ? std::string("sudo ") + kInspectCommand
                               : std::string(kInspectCommand);
  Result<Captured> outcome = spawn(line, limits_.timeout);
  if (!outcome) {
    return std::unexpected(std::move(outcome).error());
  }
  Captured& captured = *outcome;
  bool cut = captured.out_size > captured.out.size() ||
             captured.err_size > captured.err.size();
  redact(captured.out, limits_.secrets, cut);
  redact(captured.err, limits_.secrets, cut);
  bool exited_zero = !captured.timed_out && !captured.stopped &&
                     WIFEXITED(captured.status) &&
                     WEXITSTATUS(captured.status) == 0;
  if (exited_zero && captured.err.empty()) {
    if (captured.out == "true\n") {
      return true;
    }
    if (captured.out == "false\n") {
      return false;
    }
  }
  if (captured.timed_out) {
    // As a step says it: the TERM that ended it is ours, not the fault.
    return fail(fmt::format("`$ {}` did not finish within {} s", line,
                            limits_.timeout.count()));
  }
  std::string failed = "`$ " + line + "` failed";
  // The CLI prints an empty line for the object it did not find.
  if (captured.out.find_first_not_of("\r\n") == std::string::npos) {
    captured.out.clear();
  }
  std::string cause = output_cause(captured.out, captured.err, cut);
  if (cause.empty()) {
    return fail(failed, Error(status_text(captured.status)));
  }
  return fail(failed, Error(std::move(cause)));
}

Result<void> Container::hot_reload() const {
  return run(kHotReloadCommand, kReloadSuccess, kReloadFailure);
}

Result<void> Container::run(const std::string& command,
                            const char* success_text,
                            const char* failure_text) const {
  return run_command(use_sudo_, command, success_text, failure_text, limits_);
}

}  // namespace tarnvik::docker
