#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "util/exit_status.hpp"

namespace tarnvik::cli {

struct Args {
  std::string alert_dir;
  bool hard_refresh = false;
  bool use_sudo = false;
  // How long to wait for another run's lock; 0: not at all.
  unsigned lock_timeout = 0;
  // Limit of each container command; 0: none.
  unsigned command_timeout = 300;
  // Builds and validates the new rule set and shows the difference, but
  // deploys nothing.
  bool dry_run = false;
  // vmalert's own address, polled after the reload until it serves the new
  // rules; empty when not given.
  std::string verify_url;
  unsigned verify_timeout = 60;  // Seconds.
  // Where the run's outcome goes as Prometheus metrics; empty when not given.
  std::string status_file;
  // Lets a run replace rules with an empty rule set.
  bool allow_empty = false;
  // No banner, and only warnings and errors on the terminal.
  bool quiet = false;
  // Reloads vmalert by SIGHUP, which keeps the state of unchanged rules,
  // instead of ending its process.
  bool hot_reload = false;
  // Ends an incremental run whose merge gives exactly the rules alerts.yml
  // holds as a run without changes does.
  bool skip_unchanged = false;
  // A dry run exits 2 when rules would change (only with dry_run).
  bool detailed_exitcode = false;
  // Tests the set-up, one line per check, and changes nothing.
  bool check = false;
  // The settings file read instead of a .env found by searching; empty
  // when not given.
  std::string env_file;

  // Fleet scale.
  // A run first waits a delay in [0, splay) seconds, stable for the host
  // and the alert directory; 0: none.
  unsigned splay = 0;
  // A Sentry event whose fingerprint was sent from this alert directory
  // within the interval is held back; 0: every event is sent.
  std::chrono::seconds sentry_repeat_interval{0};

  // With verify_url: when vmalert does not serve the new rules in time,
  // puts the replaced alerts.yml back and has vmalert load it again.
  bool rollback = false;
};

// What parsing decided: the record, or the texts to print and the status to
// end the process with (--help, --version, a usage error).
struct Parsed {
  std::optional<Args> args;
  std::string out;  // For standard output.
  std::string err;  // For standard error.
  int exit_status = exit_status::kSuccess;
};

// Parses the process arguments (argv[0] is the program's path) without
// printing anything.
Parsed parse(int argc, const char* const* argv);

// Parses the process arguments. A rejected command line (status 2), --help
// and --version (status 0) print their text and end the process here.
Args parse_args(int argc, char** argv);

}  // namespace tarnvik::cli
