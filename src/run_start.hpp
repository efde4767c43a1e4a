#pragma once

#include <cstdio>

// What a process start does before the run itself: the banner, the crash
// hook and the SIGPIPE disposition. Shared by the files of the run driver.
namespace tarnvik::run_start {

// An empty line, the program's name in block letters, an empty line, on
// `to` (flushed).
void print_banner(std::FILE* to);

// Makes an exception that escapes to std::terminate a crash report with
// status 101, as every other abort.
void install_hooks();

// A reader of our output that went away (a closed pipe, a stopped tee) must
// not end the run between two steps: the write fails and the run goes on.
void ignore_sigpipe();

}  // namespace tarnvik::run_start
