#include "run_start.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "util/error.hpp"

namespace tarnvik::run_start {
namespace {

constexpr const char* kBanner[] = {
    "",
    "    ██                                              ▀▀   ██     ",
    "   ▀██▀▀▀    ▀▀▀▀█▄   ██▄▀▀█▄  ██▄▀▀█▄   ██   ██   ▀██   ██ ▄█▀ ",
    "    ██       ▄▄▄▄██   ██       ██   ██   ▀█▄ ▄█▀    ██   ████   ",
    "    ██  ▄▄  ██   ██   ██       ██   ██    ▀█▄█▀     ██   ██ ▀█▄ ",
    "     ▀▀▀▀    ▀▀▀ ▀▀   ▀▀       ▀▀   ▀▀      ▀      ▀▀▀▀  ▀▀   ▀▀",
    "",
};

// An exception that escapes to std::terminate (a worker thread included)
// is a crash, reported like every other abort.
[[noreturn]] void on_terminate() {
  std::string message = "terminate called";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      message = error.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  fatal(message);
}

}  // namespace

void print_banner(std::FILE* to) {
  for (const char* line : kBanner) {
    std::fputs(line, to);
    std::fputc('\n', to);
  }
  // The terminal logger writes to the same descriptor through its own
  // buffer; the banner must be out first.
  std::fflush(to);
}

void install_hooks() {
  std::set_terminate(&on_terminate);
}

void ignore_sigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace tarnvik::run_start
