#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The .env reader: finds the file and applies its assignments to the process
// environment. It names no variable of its own; the settings read the
// environment afterwards.
namespace tarnvik::dotenv {

// Finds the first regular file named .env from the working directory up to
// the root and applies its assignments line by line; a variable already set
// to valid UTF-8 keeps its value. No file, an unreadable one (one over
// 1 MiB counts as such, unread) or the first malformed line ends the
// loading silently, the lines before staying
// applied. A value past the size limits (64 KiB, 1 MiB in all) ends it too,
// with a report_unreadable() line naming the file and the line.
// A file that untrusted() refuses is not read, with a report_unreadable()
// line saying why. A name starting with kLoaderPrefix is never put into
// the environment, so no command gets it; a report_unreadable() line names
// it (kLoaderHeldBack) and the loading goes on.
void load();

// The dynamic loader's variables, and what is said of one a .env sets.
inline constexpr std::string_view kLoaderPrefix = "LD_";
inline constexpr std::string_view kLoaderHeldBack =
    " is for the dynamic loader and is not passed to commands";

// Why a .env with these attributes may not be loaded by `user`: owned by
// neither `user` nor root, or writable by its group or others. Absent when
// it may.
std::optional<std::string> untrusted(const struct stat& info, uid_t user);

// Where loading stopped early, and why ("a quote that is not closed").
struct Stop {
  std::size_t line = 0;  // From 1.
  std::string reason;
};

// What load() found and did, for a check of the set-up.
struct LoadReport {
  std::optional<std::string> path;  // The file used; absent: none found.
  // Why the search ended before the root ("/srv/.env: Permission denied").
  std::optional<std::string> search_ended;
  std::optional<std::string> unreadable;  // Why the file could not be read.
  std::optional<std::string> untrusted;   // Why it was not loaded.
  std::vector<std::string> held_back;     // Loader variables left out.
  std::size_t lines = 0;                  // Lines taken before any stop.
  std::optional<Stop> stop;
};

// load(), telling what it did; it prints only what load() prints.
LoadReport load_with_report();

// As load_with_report(), but from the file at `path` (--env-file) instead
// of a .env found by searching: the same syntax, the same limits. A file
// that cannot be read gives `unreadable`; the caller decides what that
// means.
LoadReport load_file_with_report(const std::string& path);

// Writes "Failed to read <what> because <reason>" and a line feed straight to
// standard error: how a fault is told before any logger exists.
void report_unreadable(std::string_view what, std::string_view reason);

}  // namespace tarnvik::dotenv
