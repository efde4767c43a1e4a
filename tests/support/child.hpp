#pragma once

#include <functional>
#include <string>

namespace tarnvik::test {

// How a child process ended and what it wrote.
struct ChildResult {
  int exit_status = -1;  // -1 when it did not exit normally (a signal).
  std::string out;       // Standard output.
  std::string err;       // Standard error.
  long max_rss_kib = 0;  // Its peak resident set size, as getrusage gives it.
};

// Runs `body` in a forked child with standard output and error captured,
// and waits for it. The child ends through std::exit (0 if `body` returns),
// so exit handlers run as at the end of a real run. Fork only copies the
// calling thread: call it before the test starts threads of its own, and
// start them in `in_parent`, which runs in the parent right after the fork.
ChildResult run_in_child(const std::function<void()>& body,
                         const std::function<void()>& in_parent = {});

}  // namespace tarnvik::test
