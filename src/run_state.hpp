#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "util/error.hpp"
#include "util/fs.hpp"

// What one run leaves in the alert directory for the next: the lock that
// keeps two runs apart and the marker of a reload still owed.
namespace tarnvik::run_state {

// An exclusive flock(2) on one file, held while the object lives. The
// kernel drops it when the process ends, however it ends.
class RunLock {
 public:
  explicit RunLock(fs::Fd fd) : fd_(std::move(fd)) {}

 private:
  fs::Fd fd_;
};

// Opens `path`, creating it if missing (0666 less the umask; it is never
// deleted), and takes the lock, trying again until `timeout` has passed.
// Absent when another holder kept it that long, or when a stop signal came
// while waiting. A link at `path` is not followed. Errors: fs::kNotRegular
// for a FIFO or a device, else the system's when the file cannot be opened
// (a link among them) or locked.
Result<std::optional<RunLock>> acquire_lock(const std::string& path,
                                            std::chrono::milliseconds timeout);

// What stands at `path` when it is neither a regular file nor absent, as
// "a directory", "a symbolic link", "a FIFO"; absent otherwise. Such a
// thing at the lock path cannot keep two runs apart.
std::optional<std::string> not_a_file(const std::string& path);

// Whether the lock at `path` could be taken now, without creating the file
// or keeping the lock. The error is the system's when the file is there
// but cannot be opened or locked.
enum class LockProbe { free, held, absent };
Result<LockProbe> probe_lock(const std::string& path);

// Creates the marker at `path` (empty); the error is the system's.
Result<void> write_marker(const std::string& path);
// Whether the marker at `path` exists.
bool marker_exists(const std::string& path);
// Whether the marker at `path` says a reload is owed: true for a regular
// file, false when nothing is there. Anything else was not written by a
// run and owes nothing: "PATH is a directory, not a regular file".
Result<bool> reload_owed(const std::string& path);
// Deletes the marker at `path`; a missing one is no error.
Result<void> remove_marker(const std::string& path);

}  // namespace tarnvik::run_state
