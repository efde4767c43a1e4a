#pragma once

#include <string>
#include <vector>

#include "cli.hpp"

// --check: the host's set-up tested as a run would use it, changing nothing
// (no file in the alert, log or backup directory, no status file, no
// container command but `docker inspect`).
namespace tarnvik::check {

// One check: what was looked at, what was found and, when it failed, what
// to do about it.
struct Finding {
  bool ok = true;
  std::string what;
  std::string found;
  std::string todo;  // Empty for a check that passed.
};

// "[ok]   what: found" or "[FAIL] what: found; todo", with a line feed.
std::string render(const Finding& finding);

// Runs every check in turn, printing each line on standard output as it is
// done: the .env (refused when others may write it) and where its loading
// stops, the six settings (the missing required ones in one line; the
// addresses without user information, the key by its length), the service
// URL and the Sentry link parsed as a run parses them, the alert, log and
// backup directories, the lock and the reload marker (only when there is
// one), docker and the container vmalert, one read-only call to the
// service, and vmalert at --verify-url. Loads .env into the environment as
// a run would. Returns exit_status::kSuccess when all pass,
// exit_status::kConfig otherwise.
int check_setup(const cli::Args& args);

}  // namespace tarnvik::check
