#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

// Running one shell command line to its end and capturing what it printed.
namespace tarnvik::process {

struct ShellOptions {
  // Zero: wait however long the command takes. Past it the command's group
  // gets TERM, and KILL `kill_grace` later.
  std::chrono::seconds timeout{0};
  std::chrono::seconds kill_grace{5};
  // How much of each output stream is kept; the rest is read and dropped.
  std::size_t kept = std::size_t{1} << 20;
  // "NAME=": a variable left out of the command's environment; empty for
  // none.
  std::string_view hidden_variable;
};

struct Captured {
  int status = 0;  // As waitpid reports it.
  std::string out;
  std::string err;
  std::size_t out_size = 0;  // Bytes printed, of which `out` keeps the first.
  std::size_t err_size = 0;
  bool timed_out = false;  // The group had to be ended.
};

// Runs `sh -c line` in a process group of its own, with standard input from
// /dev/null, no descriptor of ours beyond the three standard streams, and
// the signal dispositions of a fresh process; reads both output streams to
// their end and waits for sh. The error is the system's when sh cannot be
// started or waited for.
Result<Captured> run_shell(const std::string& line,
                           const ShellOptions& options);

}  // namespace tarnvik::process
