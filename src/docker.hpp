#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "rules/update_stamp.hpp"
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
  // Each replaced by "[redacted]" wherever it shows in the output (the
  // signing key and the token), as redacted() does.
  std::vector<std::string> secrets;
};

// Runs `command` (with "sudo " in front when use_sudo) through `sh -c`, in
// a process group of its own. Success means exit status 0 and no output on
// either stream; then `success_text` is logged. Otherwise the error is
// `failure_text` with the output (first lines, control characters escaped)
// as its cause, or with "`$ ...` did not finish within N s" once the group
// had to be ended, or "`$ ...` was ended: the run is stopping" after a stop
// signal; or "Failed to run `...` because: ..." when sh cannot be started.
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

// One mount of the container: the host path (a volume's directory for a
// volume) and where it shows inside.
struct Mount {
  std::string source;
  std::string destination;
};

// What `docker inspect` tells of the container.
struct Inspection {
  // "always", "unless-stopped", "on-failure" or "no" ("" is read as "no").
  std::string restart_policy;
  std::string status;  // "running", "restarting", "exited", ...
  long restart_count = 0;
  // When its first process last started, in UTC; absent when docker's
  // text was not a time.
  std::optional<update_stamp::Stamp> started_at;
  std::string path;  // The first process and its arguments.
  std::vector<std::string> args;
  std::vector<Mount> mounts;
};

// Whether `policy` has docker start the first process again once it has
// exited with status 0, as vmalert does on TERM.
bool restarts_after_term(const std::string& policy);

// The parsed answer of the inspect command (a JSON object with the fields
// of Inspection); the error names what did not parse.
Result<Inspection> parse_inspection(const std::string& answer);

// The vmalert container's three deployment steps, each a run_command with
// the same sudo choice, time limit and secrets; each fails with its own
// failure text and the cause run_command gives.
class Container {
 public:
  Container(bool use_sudo, std::chrono::seconds timeout,
            std::vector<std::string> secrets);

  // Copies the rule file at `path` (see copy_command) to /tmp/alerts.yml in
  // the container.
  Result<void> copy(const std::string& path) const;
  // Has vmalert check that copy in a dry run, which must print nothing.
  Result<void> validate() const;
  // Sends TERM to the container's first process; its restart policy brings
  // vmalert back with the rules it reads. The exec that sent it may die
  // with that process (exit 137, or docker's "is restarting" or "is not
  // running"): then the reload counts as done when `docker inspect` shows
  // the container started again after the reload began (waiting while it
  // is restarting, up to the time limit or 70 s), and fails otherwise.
  // Every failure carries a cause: docker's text, or the exit status.
  Result<void> reload() const;
  // Sends HUP to the container's first process: vmalert rereads its rule
  // files in place and keeps the state of the rules that did not change.
  // Same success and failure texts as reload().
  Result<void> hot_reload() const;

  // Whether the container is running, as `docker inspect` tells; changes
  // nothing and logs nothing. Error: "`$ LINE` failed" with the output as
  // its cause (no daemon, no such container), or an answer that is neither
  // true nor false.
  Result<bool> running() const;

  // What `docker inspect` tells of the container now; changes nothing and
  // logs nothing. Error as for running().
  Result<Inspection> inspect() const;

  // Before the default reload: fails when the container's restart policy
  // leaves vmalert stopped once TERM has ended it, naming the policy and
  // the ways out (--hot-reload, or docker update --restart=always).
  Result<void> check_restart_policy() const;

 private:
  Result<void> run(const std::string& command, const char* success_text,
                   const char* failure_text) const;
  // A command of docker's own that prints its answer: its standard output,
  // or "`$ LINE` failed" with the output or the status as cause.
  Result<std::string> ask(const std::string& command) const;
  // After a reload whose exec died with the container's first process:
  // whether the container started again at or after `began`.
  Result<bool> restarted_since(const update_stamp::Stamp& began) const;

  bool use_sudo_;
  CommandLimits limits_;
};

}  // namespace tarnvik::docker
