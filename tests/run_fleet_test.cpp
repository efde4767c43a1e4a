// A fleet's runs, end to end: the --splay wait of each host and the Sentry
// events that a lasting failure sends with --sentry-repeat-interval.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "splay.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"
#include "support/sentry_stub.hpp"
#include "util/signals.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// The record of the wait, for a delay of this host and directory.
std::string waiting(const std::string& alert_dir, unsigned splay) {
  std::chrono::milliseconds delay = splay::delay_for(
      splay::host_identity(), alert_dir, std::chrono::seconds(splay));
  return "[INFO] Waiting " + std::to_string(delay.count()) +
         " ms before the run (--splay " + std::to_string(splay) + ")";
}

std::vector<std::string> waits_in(const std::vector<std::string>& records) {
  std::vector<std::string> found;
  for (const std::string& record : records) {
    if (record.starts_with("[INFO] Waiting ")) {
      found.push_back(record);
    }
  }
  return found;
}

// Each alert directory of this host waits its own delay, the same at every
// run, and the run takes at least that long; the wait comes before the
// service is asked.
TEST_F(Run, SplayWaitsADelayOfTheHostAndDirectoryAtEveryRun) {
  serve_changes(R"({"Ok":[[],[]]})");
  // How delays spread over directories and hosts is splay_test's; here
  // each run waits the one of its own directory.
  for (const char* name : {"a", "b", "c"}) {
    const std::string dir = root_ / name;
    std::filesystem::create_directories(dir);
    test::write_file(dir + "/alerts.yml", fixture("alerts.yml"));
    const std::string want = waiting(dir, 1);
    for (int repeat = 0; repeat < 2; ++repeat) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(repeat));
      auto start = std::chrono::steady_clock::now();
      Outcome o = run({"--alert-dir", dir, "--splay", "1"});
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_EQ(o.exit_code(), 0) << o.err;
      std::vector<std::string> records = log_lines(o.out);
      EXPECT_THAT(waits_in(records), ElementsAre(want));
      EXPECT_TRUE(in_order(records, {"[INFO] Logging to " + log_file(), want,
                                     "[INFO] Updating Previous Config",
                                     "[INFO] No Changes required"}));
      EXPECT_GE(took, splay::delay_for(splay::host_identity(), dir,
                                       std::chrono::seconds(1)));
    }
  }
}

// A run that waits holds no lock: one by hand goes through meanwhile. A
// stop signal ends the wait at once, with the stop's record and status,
// and without a call to the service or a status file.
TEST_F(Run, StopSignalEndsTheSplayWaitAtOnce) {
  use_sentry();
  serve_changes(R"({"Ok":[[],[]]})");
  // A directory whose delay is long enough to stop the run inside it.
  std::string dir;
  for (int i = 0; dir.empty(); ++i) {
    std::string candidate = root_ / ("alerts-" + std::to_string(i));
    if (splay::delay_for(splay::host_identity(), candidate,
                         std::chrono::seconds(3600)) >
        std::chrono::minutes(1)) {
      dir = candidate;
    }
  }
  std::filesystem::create_directories(dir);
  test::write_file(dir + "/alerts.yml", fixture("alerts.yml"));
  const std::string status = root_ / "tarnvik.prom";
  auto wait_logged = [&] {
    std::vector<std::string> files = entries(root_ / "log");
    return !files.empty() &&
           !waits_in(log_lines(text_if_any(root_ / "log/" + files[0]))).empty();
  };
  std::vector<std::string> stops;
  for (int signal : {SIGTERM, SIGINT}) {
    const std::string name = signals::signal_name(signal);
    SCOPED_TRACE(name);
    std::filesystem::remove(root_ / "requests.log");
    std::filesystem::remove_all(root_ / "log");
    Started waiting_run({TARNVIK_BINARY, "--alert-dir", dir, "--splay", "3600",
                         "--status-file", status},
                        environment(), root_ / "work");
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!wait_logged() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(wait_logged());

    Outcome by_hand = run({"--alert-dir", dir});
    EXPECT_EQ(by_hand.exit_code(), 0) << by_hand.err;
    EXPECT_EQ(requests().size(), 1u);

    auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(waiting_run.pid(), signal), 0);
    Outcome o = waiting_run.wait();
    outcomes_.push_back(o);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at,
              std::chrono::seconds(5));
    EXPECT_EQ(o.exit_code(), 128 + signal) << o.err;
    const std::string record = "[ERROR] Run stopped by " + name;
    EXPECT_THAT(log_lines(o.err), ElementsAre(record));
    EXPECT_EQ(plain_text(o.err), "");
    EXPECT_THAT(waits_in(log_lines(o.out)), ElementsAre(waiting(dir, 3600)));
    EXPECT_EQ(log_lines(test::read_file(log_file())).back(), record);
    EXPECT_EQ(requests().size(), 1u);  // The run by hand's alone.
    EXPECT_FALSE(test::file_exists(status));
    stops.push_back("Run stopped by " + name);
  }
  std::vector<std::pair<std::string, std::string>> events =
      test::levels_and_messages(*sentry_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("error"), stops[0]));
  EXPECT_EQ(events[1], std::make_pair(std::string("error"), stops[1]));
}

// A dry run asks for an answer now, and a set-up check is no run.
TEST_F(Run, DryRunAndCheckNeverWait) {
  old_rules();
  serve_changes();
  Outcome dry =
      run({"--alert-dir", alert_dir_, "--dry-run", "--splay", "86400"});
  EXPECT_EQ(dry.exit_code(), 0) << dry.err;
  EXPECT_THAT(waits_in(log_lines(dry.err)), IsEmpty());
  EXPECT_THAT(log_lines(dry.err), Contains("[INFO] Dry run: nothing deployed"));
  Outcome check =
      run({"--alert-dir", alert_dir_, "--check", "--splay", "86400"});
  EXPECT_EQ(check.exit_code(), 0) << check.out;
  EXPECT_THAT(check.out, Not(HasSubstr("Waiting")));
  EXPECT_EQ(requests().size(), 2u);
}

struct SentEvent {
  std::string message;
  std::string repeated_runs;  // Empty without the tag.
  std::string alert_dir;
};

std::vector<SentEvent> sent(const SentryStub& stub) {
  std::vector<SentEvent> events;
  for (const Received& received : stub.received()) {
    simdjson::dom::parser parser;
    simdjson::dom::element event;
    EXPECT_EQ(parser.parse(split_envelope(received.body).payload).get(event),
              simdjson::SUCCESS);
    SentEvent got;
    got.message = std::string(event["message"].get_string().value());
    std::string_view runs;
    if (event["tags"]["repeated_runs"].get_string().get(runs) ==
        simdjson::SUCCESS) {
      got.repeated_runs = std::string(runs);
    }
    std::string_view dir;
    if (event["tags"]["alert_dir"].get_string().get(dir) == simdjson::SUCCESS) {
      got.alert_dir = std::string(dir);
    }
    events.push_back(std::move(got));
  }
  return events;
}

// A service down for longer than the interval: the first run's event, then
// silence while every run still records its failure, then one event that
// stands for the runs in between. The state sits beside the status file,
// else in the alert directory; without the option there is none.
TEST_F(Run, RepeatIntervalSendsOneEventThenSilenceThenACountedOne) {
  old_rules();
  serve_changes();
  test::write_file(root_ / "service/http_status", "503");
  struct Case {
    const char* name;
    bool status_file;
  };
  const Case cases[] = {
      {"beside the status file", true },
      {"in the alert directory", false}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_sentry();
    const std::string status = root_ / (std::string(c.name) + ".prom");
    std::vector<std::string> args = {"--alert-dir", alert_dir_,
                                     "--sentry-repeat-interval", "2s"};
    if (c.status_file) {
      args.insert(args.end(), {"--status-file", status});
    }
    const std::string state = c.status_file ? status + ".sentry-repeat"
                                            : alert_dir_ + "/.sentry-repeat";
    auto first_sent = std::chrono::steady_clock::now();
    std::vector<std::string> failures;
    for (int r = 0; r < 3; ++r) {
      if (r == 2) {
        std::this_thread::sleep_until(first_sent +
                                      std::chrono::milliseconds(2100));
      }
      Outcome o = run(args);
      ASSERT_EQ(o.exit_code(), 1);
      // Every run records its failure on the terminal and in the log file.
      std::vector<std::string> errors = log_lines(o.err);
      ASSERT_EQ(errors.size(), 1u) << o.err;
      EXPECT_THAT(errors[0], StartsWith("[ERROR] Run failed: Failed to Update "
                                        "Config: "));
      EXPECT_EQ(log_lines(test::read_file(log_file())).back(), errors[0]);
      if (c.status_file) {
        EXPECT_EQ(samples(status)["tarnvik_last_run_exit_status"], "1");
        std::filesystem::remove(status);
      }
      failures.push_back(errors[0].substr(std::string("[ERROR] ").size()));
      EXPECT_TRUE(test::file_exists(state));
    }
    std::vector<SentEvent> events = sent(*sentry_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, failures[0]);
    EXPECT_EQ(events[0].repeated_runs, "");
    EXPECT_EQ(events[1].message, failures[2]);
    EXPECT_EQ(events[1].repeated_runs, "2");
    EXPECT_EQ(events[1].alert_dir, alert_dir_);
    std::filesystem::remove(state);
    sentry_.reset();
  }

  use_sentry();
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(run({"--alert-dir", alert_dir_}).exit_code(), 1);
  }
  EXPECT_EQ(sent(*sentry_).size(), 2u);
  EXPECT_THAT(entries(alert_dir_), Not(Contains(".sentry-repeat")));
}

}  // namespace
}  // namespace tarnvik::test::e2e
