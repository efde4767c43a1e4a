#pragma once

// Every status the process can end with, in one place; the modules that end
// the process or return a status take their value from here.
namespace tarnvik::exit_status {

// The run deployed, found no changes, or was a dry run that validated; also
// --help and --version.
inline constexpr int kSuccess = 0;
// The run ended with an error, reported on standard error as "Error: ".
inline constexpr int kFailure = 1;
// The command line was rejected; also a --detailed-exitcode dry run whose
// rules would change.
inline constexpr int kUsage = 2;
inline constexpr int kRulesWouldChange = 2;
// Another run holds the lock (EX_TEMPFAIL: try again later).
inline constexpr int kLockedOut = 75;
// --check found a fault in the set-up (EX_CONFIG).
inline constexpr int kConfig = 78;
// An abort at start-up, through fatal().
inline constexpr int kAbort = 101;
// Stopped by signal N ends with kSignalBase + N.
inline constexpr int kSignalBase = 128;

constexpr int stopped_by(int signal) {
  return kSignalBase + signal;
}

}  // namespace tarnvik::exit_status
