#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.hpp"

// SIGTERM, SIGINT and SIGHUP while a run is under way: a request to stop
// that the run's waits (commands, service calls, the lock) look at, instead
// of an end without a trace.
namespace tarnvik::signals {

// Catches the three signals; one ignored at start (as under nohup) stays
// ignored. The handler only records the first signal and makes stop_fd()
// readable. A second one ends the process at once: KILL to the group of
// the command under way, then _exit(128 + signal). The error is the
// system's.
Result<void> install();

// The first signal caught; 0 while none has come.
int stop_signal();
inline bool stop_requested() {
  return stop_signal() != 0;
}

// Readable once a stop is requested and from then on (never drained), for
// poll(); -1 before install().
int stop_fd();

// "SIGTERM", "SIGINT", "SIGHUP", ...; "signal N" for one without a name.
std::string signal_name(int signal);

// While it lives, a second signal sends KILL to process group `group`
// before the process ends. One at a time: the run starts one command at a
// time.
class TrackedGroup {
 public:
  explicit TrackedGroup(pid_t group);
  ~TrackedGroup();
  TrackedGroup(const TrackedGroup&) = delete;
  TrackedGroup& operator=(const TrackedGroup&) = delete;
};

}  // namespace tarnvik::signals
