#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

// Running one shell command line to its end and capturing what it printed.
namespace tarnvik::process {

// How much of each output stream is kept; the rest is read and dropped.
inline constexpr std::size_t kKeptOutput = std::size_t{1} << 20;
// Between TERM and KILL for a command past its time limit.
inline constexpr std::chrono::seconds kKillGrace{5};

struct ShellOptions {
  // Zero: wait however long the command takes. Past it the command's group
  // gets TERM, and KILL kKillGrace later.
  std::chrono::seconds timeout{0};
  // "NAME=": a variable left out of the command's environment; empty for
  // none.
  std::string_view hidden_variable;
};

struct Captured {
  int status = 0;  // As waitpid reports it.
  std::string out;
  std::string err;
  // Bytes printed, of which `out` keeps the first kKeptOutput.
  std::size_t out_size = 0;
  std::size_t err_size = 0;
  bool timed_out = false;  // The group had to be ended at the time limit.
  // A stop signal (signals.hpp) ended the group, or came before the start,
  // when nothing ran.
  bool stopped = false;
};

// Runs `sh -c line` in a process group of its own, with standard input from
// /dev/null, no descriptor of ours beyond the three standard streams, and
// the signal dispositions of a fresh process; reads both output streams to
// their end and waits for sh. A stop request ends the group as a time-out
// does (TERM, KILL kKillGrace later); one made before the start runs
// nothing. The error is the system's when sh cannot be started or waited
// for.
Result<Captured> run_shell(const std::string& line,
                           const ShellOptions& options);

}  // namespace tarnvik::process
