#include "docker.hpp"

#include <simdjson.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/ascii.hpp"
#include "util/json_quote.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/signals.hpp"

namespace tarnvik::docker {
namespace {

// Any output counts as failure in run_command, so the logger level keeps vmalert's informational
// lines from failing a valid file.
constexpr const char* kValidateCommand =
    "docker exec vmalert sh -c './vmalert-prod -dryRun -rule /tmp/alerts.yml "
    "-loggerLevel=ERROR; exit $?'";
// Without a named signal pkill sends TERM, and -s 1 restricts the match to session 1. When nothing
// matches, pkill exits non-zero and the step fails.
constexpr const char* kReloadCommand =
    "docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; exit $?'";
constexpr const char* kHotReloadCommand =
    "docker exec vmalert sh -c 'pkill -HUP -s 1 /vmalert-prod; exit $?'";

constexpr const char* kInspectCommand =
    "docker inspect --format '{{.State.Running}}' vmalert";
// One JSON object of what the run and --check need; Go's template prints
// each value JSON-quoted.
constexpr const char* kInspectAllCommand =
    "docker inspect --format "
    "'{\"policy\":{{json .HostConfig.RestartPolicy.Name}},"
    "\"status\":{{json .State.Status}},\"restarts\":{{.RestartCount}},"
    "\"started\":{{json .State.StartedAt}},\"path\":{{json .Path}},"
    "\"args\":{{json .Args}},\"mounts\":{{json .Mounts}}}' vmalert";

// docker doubles its restart delay up to a minute; past that a container
// that has not started again will not.
constexpr std::chrono::seconds kRestartWait{70};
constexpr std::chrono::milliseconds kRestartPoll{100};
// A container docker has not marked as restarting this long after its
// first process ended stays down.
constexpr std::chrono::seconds kExitedGrace{2};

constexpr const char* kCopySuccess = "Config copied to vmalert container";
constexpr const char* kCopyFailure =
    "Failed to copy new_alerts.yml to vmalert:/tmp/alerts.yml";
constexpr const char* kValidateSuccess = "Config Validated";
constexpr const char* kValidateFailure =
    "Failed to validate config file in vmalert container";
constexpr const char* kReloadSuccess = "vmalert Container reloaded";
constexpr const char* kReloadFailure = "Failed to reload vmalert";

// Whole occurrences are replaced first, so after a cut just a partial one can remain, at the very
// end. Secrets shorter than kShortestRedacted get no such trimming: a start of one or two
// characters would match ordinary text too easily.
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
      // Longest start first, so the whole fragment goes: for a secret "abcdefgh" and text ending
      // in "xabc", n counts down to 3 and three bytes are dropped.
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
  // This branch covers a shell that could not be run. A command that exits non-zero, times out or
  // is stopped still comes back as a value, and the caller must judge it.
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

// On Linux a raw status of 256 gives "exit status: 1", and 15 gives "signal: 15 (SIGTERM)". The
// name is null for a signal number the C library does not know.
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

// Tests the sizes as printed, not the kept text, because redaction can shorten that text, even to
// nothing.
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
  // With lines = 2, "a\nb\nc" finds the feeds at 1 and 3 and is cut to "a\nb", while "a\nb" runs
  // out of feeds and stays whole. A trailing feed would count as a further line, so output_cause
  // strips those first.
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
    // text[size] is the first byte dropped. If it is a continuation byte, the cut moves back to
    // the lead byte: a three-byte character at 4095 to 4097 with a limit of 4096 ends the text at
    // 4095.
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

// Empty text is not plain: it has to become '' or the word would vanish from the command line.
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

std::string with_sudo(bool use_sudo, const std::string& command) {
  return use_sudo ? "sudo " + command : command;
}

// The exec died with the container's first process, or found it gone: the
// kernel ends every process of a container when its first one ends.
bool ended_with_first_process(const Captured& captured) {
  if (captured.timed_out || captured.stopped) {
    return false;
  }
  bool killed =
      WIFEXITED(captured.status) && WEXITSTATUS(captured.status) == 137;
  return killed || captured.err.find(" is restarting") != std::string::npos ||
         captured.err.find(" is not running") != std::string::npos;
}

// docker's RFC 3339 time in UTC ("2024-05-01T12:00:00.123456789Z").
std::optional<update_stamp::Stamp> docker_time(std::string text) {
  if (text.size() < 20 || text[10] != 'T' || !text.ends_with('Z')) {
    return std::nullopt;
  }
  text[10] = ' ';
  text.pop_back();
  Result<update_stamp::Stamp> parsed = update_stamp::parse(text);
  if (!parsed) {
    return std::nullopt;
  }
  return *parsed;
}

Result<std::string> string_field(simdjson::dom::element object,
                                 const char* name) {
  std::string_view value;
  if (simdjson::error_code error = object[name].get_string().get(value)) {
    return fail(std::string(name) + ": " + simdjson::error_message(error));
  }
  return std::string(value);
}

// One command as it ran: its line and what it printed, redacted.
struct Ran {
  std::string line;
  Captured captured;
  bool cut = false;  // A capture kept only the start of a stream.
};

Result<Ran> run_logged(const std::string& line, const CommandLimits& limits) {
  log::info(kLogTarget, "Running `$ {}`", line);
  Result<Captured> outcome = spawn(line, limits.timeout);
  if (!outcome) {
    return std::unexpected(std::move(outcome).error());
  }
  Ran ran{line, std::move(*outcome), false};
  Captured& captured = ran.captured;
  bool out_cut = captured.out_size > captured.out.size();
  bool err_cut = captured.err_size > captured.err.size();
  redact(captured.out, limits.secrets, out_cut);
  redact(captured.err, limits.secrets, err_cut);
  ran.cut = out_cut || err_cut;
  return ran;
}

// Why a command failed, as the error's cause; empty when it printed
// nothing and was not ended by us.
std::string failure_cause(const Ran& ran, const CommandLimits& limits) {
  if (ran.captured.stopped) {
    return fmt::format("`$ {}` was ended: the run is stopping", ran.line);
  }
  if (ran.captured.timed_out) {
    return fmt::format("`$ {}` did not finish within {} s", ran.line,
                       limits.timeout.count());
  }
  return output_cause(ran.captured.out, ran.captured.err, ran.cut);
}

// The error of a failed command, after its debug records.
Error failure(const Ran& ran, const std::string& failure_text,
              const CommandLimits& limits) {
  log::debug(kLogTarget, "cmd: {}", command_dump(ran.line));
  log::debug(kLogTarget, "output: {}", output_dump(ran.captured));
  std::string cause = failure_cause(ran, limits);
  if (cause.empty()) {
    return Error(failure_text);
  }
  return Error(failure_text, Error(std::move(cause)));
}

// Why a reload failed, after the debug records: as for any command, or its
// status when it printed nothing, so that the error always has a cause.
std::string reload_cause(const Ran& ran, const CommandLimits& limits) {
  Error failed = failure(ran, kReloadFailure, limits);
  if (!failed.causes().empty()) {
    return failed.causes().front();
  }
  return "`$ " + ran.line + "` printed nothing, " +
         status_text(ran.captured.status);
}

}  // namespace

bool restarts_after_term(const std::string& policy) {
  return policy == "always" || policy == "unless-stopped";
}

Result<Inspection> parse_inspection(const std::string& answer) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (simdjson::error_code error = parser.parse(answer).get(root)) {
    return fail(simdjson::error_message(error));
  }
  Inspection found;
  for (auto [name, field] : {
           std::pair{"policy", &found.restart_policy},
           std::pair{"status", &found.status        },
           std::pair{"path",   &found.path          }
  }) {
    Result<std::string> value = string_field(root, name);
    if (!value) {
      return std::unexpected(std::move(value).error());
    }
    *field = std::move(*value);
  }
  int64_t restarts = 0;
  if (simdjson::error_code error = root["restarts"].get_int64().get(restarts)) {
    return fail(std::string("restarts: ") + simdjson::error_message(error));
  }
  found.restart_count = static_cast<long>(restarts);
  Result<std::string> started = string_field(root, "started");
  if (!started) {
    return std::unexpected(std::move(started).error());
  }
  found.started_at = docker_time(*started);
  simdjson::dom::array args;
  if (root["args"].get_array().get(args) == simdjson::SUCCESS) {
    for (simdjson::dom::element arg : args) {
      std::string_view text;
      if (arg.get_string().get(text) == simdjson::SUCCESS) {
        found.args.emplace_back(text);
      }
    }
  }
  simdjson::dom::array mounts;
  if (root["mounts"].get_array().get(mounts) == simdjson::SUCCESS) {
    for (simdjson::dom::element mount : mounts) {
      Result<std::string> source = string_field(mount, "Source");
      Result<std::string> destination = string_field(mount, "Destination");
      if (source && destination) {
        found.mounts.push_back({std::move(*source), std::move(*destination)});
      }
    }
  }
  return found;
}

std::string output_cause(std::string out, const std::string& err,
                         bool already_cut) {
  // Keeps the first line of standard error from running on from an unfinished last line of
  // standard output.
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
  // Escaping comes after the cut, which needs real line feeds to count lines; the byte limit
  // therefore applies to the unescaped text.
  return printable(out) + (cut ? " [...]" : "");
}

Result<void> run_command(bool use_sudo, const std::string& command,
                         const std::string& success_text,
                         const std::string& failure_text,
                         const CommandLimits& limits) {
  Result<Ran> ran = run_logged(with_sudo(use_sudo, command), limits);
  if (!ran) {
    return std::unexpected(std::move(ran).error());
  }
  if (!succeeded(ran->captured)) {
    return std::unexpected(failure(*ran, failure_text, limits));
  }
  log::info(kLogTarget, "{}", success_text);
  return {};
}

std::string shell_word(const std::string& text) {
  if (plain_word(text)) {
    return text;
  }
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds \' and reopens
  // it: it's becomes 'it'\''s'.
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
  // For "a:b.yml" the argument is './a:b.yml', quoted because ":" is not a plain character.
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
  // Taken before the exec starts: docker's StartedAt of a restart that this
  // reload brings about is later.
  const update_stamp::Stamp began = update_stamp::now();
  Result<Ran> ran = run_logged(with_sudo(use_sudo_, kReloadCommand), limits_);
  if (!ran) {
    return std::unexpected(std::move(ran).error());
  }
  if (succeeded(ran->captured)) {
    log::info(kLogTarget, "{}", kReloadSuccess);
    return {};
  }
  std::string said = reload_cause(*ran, limits_);
  if (!ended_with_first_process(ran->captured)) {
    return fail(kReloadFailure, Error(said));
  }
  Result<bool> restarted = restarted_since(began);
  if (!restarted) {
    return fail(kReloadFailure, Error(said, std::move(restarted).error()));
  }
  if (!*restarted) {
    return fail(kReloadFailure, Error(said));
  }
  log::info(kLogTarget,
            "The reload's exec ended with the container's first process ({}); "
            "docker has started the container again",
            said);
  log::info(kLogTarget, "{}", kReloadSuccess);
  return {};
}

Result<bool> Container::running() const {
  Result<std::string> answer = ask(kInspectCommand);
  if (!answer) {
    return std::unexpected(std::move(answer).error());
  }
  if (*answer == "true\n") {
    return true;
  }
  if (*answer == "false\n") {
    return false;
  }
  std::string failed =
      "`$ " + with_sudo(use_sudo_, kInspectCommand) + "` failed";
  return fail(failed, Error(output_cause(*answer, "", false)));
}

Result<Inspection> Container::inspect() const {
  Result<std::string> answer = ask(kInspectAllCommand);
  if (!answer) {
    return std::unexpected(std::move(answer).error());
  }
  Result<Inspection> parsed = parse_inspection(*answer);
  if (!parsed) {
    return fail("`$ " + with_sudo(use_sudo_, kInspectAllCommand) +
                    "` gave an answer that is not the container's",
                std::move(parsed).error());
  }
  return parsed;
}

Result<void> Container::check_restart_policy() const {
  Result<Inspection> seen = inspect();
  if (!seen) {
    return fail("Failed to read the restart policy of the container vmalert",
                std::move(seen).error());
  }
  if (restarts_after_term(seen->restart_policy)) {
    return {};
  }
  const std::string policy =
      seen->restart_policy.empty() ? "no" : seen->restart_policy;
  return fail(
      "The container vmalert has the restart policy \"" + policy +
      "\", which leaves vmalert stopped once the default reload has ended "
      "it; reload with --hot-reload, or have docker restart it: docker "
      "update --restart=always vmalert");
}

Result<std::string> Container::ask(const std::string& command) const {
  std::string line = with_sudo(use_sudo_, command);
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
    return std::move(captured.out);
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

Result<bool> Container::restarted_since(
    const update_stamp::Stamp& began) const {
  std::chrono::seconds limit = kRestartWait;
  if (limits_.timeout.count() > 0) {
    limit = std::min(limit, limits_.timeout);
  }
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto give_up = now() + limit;
  // Since when the container has been neither restarting nor restarted;
  // the epoch while it is restarting.
  std::chrono::steady_clock::time_point settled{};
  for (;;) {
    Result<Inspection> seen = inspect();
    if (!seen) {
      return std::unexpected(std::move(seen).error());
    }
    const std::optional<update_stamp::Stamp> started = seen->started_at;
    if (started.has_value() && *started >= began) {
      return true;
    }
    // Until docker has seen the first process end, the container may still
    // look running with its old start.
    if (seen->status == "restarting") {
      settled = {};
    } else if (settled == std::chrono::steady_clock::time_point{}) {
      settled = now();
    }
    bool stays = settled != std::chrono::steady_clock::time_point{} &&
                 now() - settled >= kExitedGrace;
    if (now() >= give_up || stays || signals::stop_requested()) {
      return false;
    }
    std::this_thread::sleep_for(kRestartPoll);
  }
}

Result<void> Container::hot_reload() const {
  Result<Ran> ran =
      run_logged(with_sudo(use_sudo_, kHotReloadCommand), limits_);
  if (!ran) {
    return std::unexpected(std::move(ran).error());
  }
  if (succeeded(ran->captured)) {
    log::info(kLogTarget, "{}", kReloadSuccess);
    return {};
  }
  return fail(kReloadFailure, Error(reload_cause(*ran, limits_)));
}

Result<void> Container::run(const std::string& command,
                            const char* success_text,
                            const char* failure_text) const {
  return run_command(use_sudo_, command, success_text, failure_text, limits_);
}

}  // namespace tarnvik::docker
