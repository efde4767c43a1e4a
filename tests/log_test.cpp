#include "log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  set_max_level(Level::trace);
  EXPECT_THAT(capture.lines(), testing::ElementsAre("WARN tarnvik: shown"));
}

TEST(LogFacade, SecondLoggerIsRefused) {
  test::LogCapture capture;  // Installs the collecting logger.
  class Null final : public Logger {
    bool enabled(Level, std::string_view) const override { return true; }
    void log(const Record&) override {}
    void flush() override {}
  };
  EXPECT_FALSE(set_logger(std::make_unique<Null>()));
}

}  // namespace
}  // namespace tarnvik::log
