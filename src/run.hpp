#pragma once

namespace tarnvik {

// One run of the tool; returns the process exit status, one of
// util/exit_status.hpp:
//   kSuccess     the run deployed the new rules, found no changes, or was a
//                dry run that validated; also --help and --version
//   kFailure     the run ended with an error, reported on standard error as
//                "Error: " and its causes (and logged as "Run failed: ...")
//   kUsage       the command line was rejected (before anything else
//                happens); kRulesWouldChange, the same value, for a
//                --detailed-exitcode dry run whose rules would change
//   kLockedOut   another run holds the lock (EX_TEMPFAIL: try again later);
//                this run touched nothing
//   kConfig      --check found a fault in the set-up (EX_CONFIG)
//   kAbort       an abort at start-up: a required setting is missing,
//                SENTRY_LINK is not a valid DSN, or the service client
//                cannot be built; the status file is written through the
//                abort hook
//   stopped_by(N)  stopped by signal N (SIGTERM, SIGINT, SIGHUP), after one
//                error record "Run stopped by SIGTERM"
// kUsage and kAbort end the process where they arise, in the command line
// parser and in fatal(); a second stop signal ends it in the handler.
int run_tool(int argc, char** argv);

}  // namespace tarnvik
