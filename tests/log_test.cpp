/*
 * Exercises the logging calls from the formatted message to the record a logger receives. The
 * logger and the maximum level are shared by the whole process, so most tests collect through
 * LogCapture, while the one that needs its own logger runs it in a child and checks what that
 * prints.
 */
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "support/child.hpp"
#include "support/log_capture.hpp"

namespace tarnvik::log {
namespace {

TEST(LogFacade, FormatsRecordsWithTheirTargetAndLevel) {
  test::LogCapture capture;
  info("tarnvik::docker", "Running `$ {}`", "docker cp a b");
  error("tarnvik", "Failed to read alerts.yml because: {}", "gone");
  debug("tarnvik::config_handler", "dump {}", 3);
  EXPECT_THAT(capture.lines(),
              testing::ElementsAre(
                  "INFO tarnvik::docker: Running `$ docker cp a b`",
                  "ERROR tarnvik: Failed to read alerts.yml because: gone",
                  "DEBUG tarnvik::config_handler: dump 3"));
  EXPECT_THAT(capture.lines(Level::error), testing::SizeIs(1));
}

TEST(LogFacade, ThresholdDropsMoreVerboseRecords) {
  test::LogCapture capture;
  set_max_level(Level::info);
  debug("tarnvik", "hidden");
  trace("tarnvik", "hidden");
  warn("tarnvik", "shown");
  // Puts the threshold back to trace, so that info does not stay in force for whatever logs next.
  set_max_level(Level::trace);
  EXPECT_THAT(capture.lines(), testing::ElementsAre("WARN tarnvik: shown"));
}

TEST(LogFacade, SecondLoggerIsRefused) {
  test::LogCapture capture;  // Installs the collecting logger.
  class Null final : public Logger {
    void log(const Record&) override {}
    void flush() override {}
  };
  EXPECT_FALSE(set_logger(std::make_unique<Null>()));
}

// A record carries its source position and the emitting thread's id. The
// child installs its own logger, so LogCapture's stays out of the way.
TEST(LogFacade, RecordsCarryLocationAndThread) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  test::ChildResult child = test::run_in_child([] {
    class Printing final : public Logger {
      void log(const Record& record) override {
        // The thread id is compared inside log(), so "same" also requires the logger to be called
        // on the emitting thread.
        std::printf(
            "%s:%u %s %s\n", std::string(record.file).c_str(), record.line,
            std::string(record.message).c_str(),
            record.thread == static_cast<long>(::gettid()) ? "same" : "other");
      }
      void flush() override {}
    };
    if (!set_logger(std::make_unique<Printing>())) {
      std::exit(2);
    }
    set_max_level(Level::trace);
    // Must stay directly above the trace() call: the + 1 stands for the very next line.
    unsigned line = __LINE__ + 1;
    trace("tarnvik", "main {}", 1);
    // Joined at once, so the worker's record is printed before the final "line" text.
    std::thread([] { warn("tarnvik", "worker"); }).join();
    std::printf("line %u\n", line);
  });
  EXPECT_EQ(child.exit_status, 0);
  std::size_t at = child.out.rfind("line ");
  ASSERT_NE(at, std::string::npos);
  std::string line = child.out.substr(at + 5, child.out.size() - at - 6);
  EXPECT_THAT(child.out, testing::StartsWith(std::string(__FILE__) + ":" +
                                             line + " main 1 same\n"));
  EXPECT_THAT(child.out, testing::HasSubstr(" worker same\n"));
}

}  // namespace
}  // namespace tarnvik::log
