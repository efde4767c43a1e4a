/*
 * Captures log records for tests through a single logger that stays installed for the life of the
 * process. Each LogCapture merely switches that collector on and off, and lines() reads from it.
 * As all captures share the one collector, they must not overlap: starting a second clears the
 * records of the first, and ending either stops both.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "env.hpp"
#include "logging/logger.hpp"
#include "support/child.hpp"

namespace tarnvik::test {
namespace {

// The level is kept beside the finished line so that filtering by level need not parse text.
struct Captured {
  log::Level level;
  std::string line;
};

class CollectingLogger final : public log::Logger {
 public:
  void log(const log::Record& record) override {
    // Threads of the code under test may log while the test reads, so every access to the records
    // takes the mutex.
    std::lock_guard lock(mutex_);
    // The logger cannot be taken out again, so outside a capture it drops what it receives.
    if (active_) {
      records_.push_back(
          {record.level, std::string(log::level_name(record.level)) + " " +
                             std::string(record.target) + ": " +
                             std::string(record.message)});
    }
  }
  void flush() override {}

  void start() {
    std::lock_guard lock(mutex_);
    records_.clear();
    active_ = true;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  // Returns a copy made under the lock, so callers can walk it while logging goes on.
  std::vector<Captured> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  bool active_ = false;
  std::vector<Captured> records_;
};

// The static's initialiser runs once, on first use. The raw pointer is taken before ownership
// moves to the log module, which keeps the logger from then on. If another logger is already in
// place, no record would arrive here, so the process aborts instead of letting tests see empty
// captures.
CollectingLogger& collector() {
  static CollectingLogger* instance = [] {
    auto owned = std::make_unique<CollectingLogger>();
    CollectingLogger* raw = owned.get();
    if (!log::set_logger(std::move(owned))) {
      std::fputs("LogCapture: another logger is installed already\n", stderr);
      std::abort();
    }
    log::set_max_level(log::Level::trace);
    return raw;
  }();
  return *instance;
}

}  // namespace

LogCapture::LogCapture() {
  collector().start();
}
LogCapture::~LogCapture() {
  collector().stop();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const Captured& record : collector().records()) {
    out.push_back(record.line);
  }
  return out;
}

std::vector<std::string> LogCapture::lines(log::Level level) const {
  std::vector<std::string> out;
  for (const Captured& record : collector().records()) {
    if (record.level == level) {
      out.push_back(record.line);
    }
  }
  return out;
}

bool logger_installed() {
  class Probe final : public log::Logger {
    void log(const log::Record&) override {}
    void flush() override {}
  };
  // set_logger refuses exactly when a logger is installed. _exit: a probe
  // runs no exit handlers of the test process.
  ChildResult child = run_in_child(
      [] { ::_exit(log::set_logger(std::make_unique<Probe>()) ? 0 : 1); });
  if (child.exit_status != 0 && child.exit_status != 1) {
    ADD_FAILURE() << "the logger probe ended with status " << child.exit_status
                  << ": " << child.err;
  }
  // A probe that ended in any other way has failed the test above and counts as installed here.
  return child.exit_status != 0;
}

void setup_logging_from_env(bool quiet) {
  const env::EnvVars& vars = env::env_vars(quiet);
  logger::setup_logging(
      {vars.log_file_dir, vars.sentry_link, quiet, false, {}, ""});
}

}  // namespace tarnvik::test
