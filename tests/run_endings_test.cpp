// Every ending accounted for, end to end: the status file after each ending,
// stop signals, and an abort.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run_step.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"
#include "support/sentry_stub.hpp"
#include "support/strace.hpp"
#include "util/signals.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Why a run failed and how runs went, for alert rules: the step that failed
// (one series per step), a reload still owed, and counters that go on from
// the previous file, or start again at 0, saying so, from one that cannot
// be read.
TEST_F(Run, StatusFileSaysWhichStepFailedAndCountsTheRuns) {
  const std::string status = root_ / "tarnvik.prom";
  const std::vector<std::string> args = {"--alert-dir", alert_dir_,
                                         "--status-file", status};
  auto expect_state = [&](const char* failed, const char* pending,
                          std::vector<std::pair<const char*, int>> runs) {
    ASSERT_TRUE(promtool_accepts(status)) << test::read_file(status);
    std::map<std::string, std::string> got = samples(status);
    for (run_step::Step step : run_step::kSteps) {
      std::string name(run_step::name(step));
      EXPECT_EQ(got["tarnvik_last_run_failed_step{step=\"" + name + "\"}"],
                name == failed ? "1" : "0")
          << name;
    }
    EXPECT_EQ(got["tarnvik_reload_pending"], pending);
    for (const auto& [outcome, count] : runs) {
      EXPECT_EQ(
          got[std::string("tarnvik_runs_total{outcome=\"") + outcome + "\"}"],
          std::to_string(count))
          << outcome;
    }
    EXPECT_EQ(got["tarnvik_last_run_lost_records{destination=\"log_file\"}"],
              "0");
    EXPECT_EQ(got["tarnvik_last_run_lost_records{destination=\"sentry\"}"],
              "0");
  };
  serve_full();
  ASSERT_EQ(run(args).exit_code(), 0);
  expect_state("", "0",
               {
                   {"deployed", 1},
                   {"failed",   0}
  });

  // alerts.yml replaced, the reload refused: a reload is owed.
  serve_changes();
  env_["FAKE_DOCKER_FAIL_RELOAD"] = "exit";
  EXPECT_EQ(run(args).exit_code(), 1);
  expect_state("reload", "1",
               {
                   {"deployed", 1},
                   {"failed",   1}
  });

  // A file vmalert rejects: nothing replaced, the earlier reload still owed.
  env_.erase("FAKE_DOCKER_FAIL_RELOAD");
  env_["FAKE_DOCKER_FAIL_VALIDATE"] = "exit";
  serve_changes();
  EXPECT_EQ(run(args).exit_code(), 1);
  expect_state("validate", "1",
               {
                   {"deployed", 1},
                   {"failed",   2}
  });

  // Counters that cannot be read start again, with a warning; the owed
  // reload is made by a run without changes.
  env_.erase("FAKE_DOCKER_FAIL_VALIDATE");
  test::write_file(status, "tarnvik_runs_total{outcome=\"failed\"} two\n");
  serve_changes(R"({"Ok":[[],[]]})");
  Outcome owed = run(args);
  EXPECT_EQ(owed.exit_code(), 0) << owed.err;
  EXPECT_THAT(log_lines(owed.out),
              testing::Contains("[WARN] Cannot read the status file " + status +
                                " (its line \"tarnvik_runs_total{outcome="
                                "\"failed\"} two\" is not a count): "
                                "tarnvik_runs_total starts again at 0"));
  expect_state("", "0",
               {
                   {"deployed",  0},
                   {"unchanged", 1},
                   {"failed",    0}
  });

  // A refused lock path ends the run at the lock.
  std::filesystem::remove(alert_dir_ + "/.tarnvik.lock");
  std::filesystem::create_directory(alert_dir_ + "/.tarnvik.lock");
  EXPECT_EQ(run(args).exit_code(), 1);
  expect_state("lock", "0",
               {
                   {"unchanged", 1},
                   {"failed",    1}
  });
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

TEST_F(Run, StatusFileRecordsEveryEnding) {
  serve_full();
  const std::string status = root_ / "metrics/tarnvik.prom";
  std::filesystem::create_directories(root_ / "metrics");
  const std::vector<std::string> args = {"--alert-dir", alert_dir_,
                                         "--status-file", status};

  Outcome first = run(args);
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  ASSERT_TRUE(promtool_accepts(status)) << test::read_file(status);
  std::map<std::string, std::string> after_first = samples(status);
  EXPECT_EQ(after_first["tarnvik_last_run_success"], "1");
  EXPECT_EQ(after_first["tarnvik_last_run_exit_status"], "0");
  EXPECT_EQ(after_first["tarnvik_rules"], "3");
  EXPECT_EQ(after_first["tarnvik_last_run_rule_changes{kind=\"added\"}"], "3");
  EXPECT_EQ(after_first["tarnvik_last_run_rule_changes{kind=\"removed\"}"],
            "0");
  EXPECT_EQ(after_first["tarnvik_last_success_timestamp_seconds"],
            after_first["tarnvik_last_run_timestamp_seconds"]);
  EXPECT_EQ(after_first["tarnvik_build_info{version=\"2.0.1\"}"], "1");
  EXPECT_THAT(entries(root_ / "metrics"), ElementsAre("tarnvik.prom"));

  serve_changes(R"({"Ok":[[],[]]})");
  Outcome unchanged = run(args);
  ASSERT_EQ(unchanged.exit_code(), 0) << unchanged.err;
  ASSERT_TRUE(promtool_accepts(status));
  std::map<std::string, std::string> after_unchanged = samples(status);
  EXPECT_EQ(after_unchanged["tarnvik_last_run_success"], "1");
  EXPECT_EQ(after_unchanged["tarnvik_rules"], "3");
  EXPECT_EQ(after_unchanged["tarnvik_last_run_rule_changes{kind=\"added\"}"],
            "0");
  EXPECT_NE(after_unchanged["tarnvik_last_success_timestamp_seconds"],
            after_first["tarnvik_last_success_timestamp_seconds"]);

  serve_changes();
  env_["FAKE_DOCKER_FAIL_VALIDATE"] = "exit";
  Outcome failed = run(args);
  EXPECT_EQ(failed.exit_code(), 1);
  ASSERT_TRUE(promtool_accepts(status));
  std::map<std::string, std::string> after_failure = samples(status);
  EXPECT_EQ(after_failure["tarnvik_last_run_success"], "0");
  EXPECT_EQ(after_failure["tarnvik_last_run_exit_status"], "1");
  EXPECT_EQ(after_failure["tarnvik_rules"], "3");
  EXPECT_EQ(after_failure["tarnvik_last_run_rule_changes{kind=\"changed\"}"],
            "0");
  EXPECT_EQ(after_failure["tarnvik_last_success_timestamp_seconds"],
            after_unchanged["tarnvik_last_success_timestamp_seconds"]);
  EXPECT_NE(after_failure["tarnvik_last_run_timestamp_seconds"],
            after_unchanged["tarnvik_last_run_timestamp_seconds"]);

  // A place that cannot take it is a warning; the run's status stands.
  env_.erase("FAKE_DOCKER_FAIL_VALIDATE");
  serve_changes(R"({"Ok":[[],[]]})");
  const std::string nowhere = root_ / "missing/tarnvik.prom";
  Outcome unwritable =
      run({"--alert-dir", alert_dir_, "--status-file", nowhere});
  EXPECT_EQ(unwritable.exit_code(), 0) << unwritable.err;
  EXPECT_THAT(log_lines(unwritable.out),
              testing::Contains("[WARN] Failed to write the status file " +
                                nowhere + ": " + system_error_text(ENOENT)));
  // A run refused by the lock and a rejected command line write nothing.
  std::filesystem::remove(status);
  {
    int held = ::open((alert_dir_ + "/.tarnvik.lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(run(args).exit_code(), 75);
    ::close(held);
  }
  EXPECT_EQ(run({"--status-file", status, "--bogus"}).exit_code(), 2);
  EXPECT_EQ(run({"--status-file", status, "--help"}).exit_code(), 0);
  EXPECT_FALSE(test::file_exists(status));
}

// A status file whose close fails (as on a full or a network file system)
// is not moved into place: the previous file stays, the failure is a
// warning, and the run's outcome stands.
TEST_F(Run, StatusFileWhoseCloseFailsIsNotMovedIntoPlace) {
  serve_full();
  const std::string status =
      std::filesystem::canonical(root_.path()).string() + "/tarnvik.prom";
  const std::vector<std::string> args = {TARNVIK_BINARY, "--alert-dir",
                                         alert_dir_, "--status-file", status};
  Outcome first = test::e2e::run_process(args, environment(), root_ / "work");
  outcomes_.push_back(first);
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  const std::string before = test::read_file(status);

  serve_changes(R"({"Ok":[[],[]]})");
  Outcome failed = test::run_with_failing_close(
      args, environment(), root_ / "work", status + ".tmp");
  outcomes_.push_back(failed);
  EXPECT_EQ(failed.exit_code(), 0) << failed.err;
  EXPECT_THAT(log_lines(failed.out),
              testing::Contains("[WARN] Failed to write the status file " +
                                status + ": " + system_error_text(EIO)));
  EXPECT_EQ(test::read_file(status), before);
  EXPECT_FALSE(test::file_exists(status + ".tmp"));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// The counts compare the rules as the file holds them: a backslash-n pair
// the writer turns into a line break is no change on the next run, and a
// real run counts as its dry run does.
TEST_F(Run, StatusFileCountsChangesAsTheFileHoldsThem) {
  serve_full(R"({"Ok":[{"alert_id":1,"name":"Paragraphs","title":"t",)"
             R"("expr":"up{__FILTER__} == 0","summary":"first\\nsecond",)"
             R"("description":"one\\n\\ntwo","realms":["alpha"]}]})");
  const std::string status = root_ / "tarnvik.prom";
  const std::vector<std::string> args = {"--alert-dir", alert_dir_,
                                         "--status-file", status};
  ASSERT_EQ(run(args).exit_code(), 0);
  std::vector<std::string> again = args;
  again.push_back("--hard-refresh");
  for (const char* extra : {"--dry-run", ""}) {
    SCOPED_TRACE(extra);
    std::vector<std::string> words = again;
    if (*extra != '\0') {
      words.emplace_back(extra);
    }
    Outcome o = run(words);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    if (*extra != '\0') {
      // A dry run shows its counts; the status file is for deployments.
      EXPECT_EQ(o.out, "0 added, 0 removed, 0 changed, 1 unchanged\n");
      continue;
    }
    std::map<std::string, std::string> counts = samples(status);
    EXPECT_EQ(counts["tarnvik_rules"], "1");
    for (const char* kind : {"added", "removed", "changed"}) {
      EXPECT_EQ(counts["tarnvik_last_run_rule_changes{kind=\"" +
                       std::string(kind) + "\"}"],
                "0")
          << kind;
    }
  }
}

// Processes of group `group` that still run (zombies do not).
std::vector<pid_t> live_in_group(pid_t group) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string stat = test::e2e::proc_text(entry.path().string() + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') {
      found.push_back(std::atoi(name.c_str()));
    }
  }
  return found;
}

// True once `ready()` holds, false if `pid` ended or 30 s passed first.
bool wait_for(pid_t pid, const std::function<bool()>& ready) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    char state = process_state(pid);
    if (state == 'Z' || state == 'X' ||
        std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The group of the container command the fake docker left hanging, once it
// is there.
pid_t hung_group(const std::string& pid_file) {
  pid_t pid = std::atoi(text_if_any(pid_file).c_str());
  return pid > 0 ? ::getpgid(pid) : -1;
}

// A stop signal during the service call, the dry run or the reload ends
// the run with one error record (terminal, log file, Sentry) and the
// status file, with the shell's status for that signal. The command under
// way goes with its whole group; alerts.yml is the old file or exactly the
// validated one.
TEST_F(Run, StopSignalEndsTheRunWithARecordAndTheStatusFile) {
  use_sentry();
  const std::string status = root_ / "tarnvik.prom";
  const std::string hang_pid = root_ / "container/hang.pid";
  enum class Step { service, validate, reload };
  struct Case {
    Step step;
    int signal;
  };
  const Case cases[] = {
      {Step::service,  SIGTERM},
      {Step::service,  SIGINT },
      {Step::service,  SIGHUP },
      {Step::validate, SIGTERM},
      {Step::validate, SIGINT },
      {Step::reload,   SIGTERM},
      {Step::reload,   SIGINT },
  };
  for (const Case& c : cases) {
    const std::string name = signals::signal_name(c.signal);
    SCOPED_TRACE(name + " in step " + std::to_string(static_cast<int>(c.step)));
    for (const char* gone :
         {"docker.log", "container/hang.pid", "service/delay_ms"}) {
      std::filesystem::remove(root_ / gone);
    }
    std::filesystem::remove(alert_dir_ + "/.reload-pending");
    env_.erase("FAKE_DOCKER_FAIL_VALIDATE");
    env_.erase("FAKE_DOCKER_FAIL_RELOAD");
    old_rules();
    serve_changes();
    const std::size_t asked = requests().size();
    std::function<bool()> reached = [&] { return requests().size() > asked; };
    if (c.step == Step::service) {
      test::write_file(root_ / "service/delay_ms", "30000");
    } else {
      env_[c.step == Step::validate ? "FAKE_DOCKER_FAIL_VALIDATE"
                                    : "FAKE_DOCKER_FAIL_RELOAD"] = "hang";
      reached = [&] { return hung_group(hang_pid) > 0; };
    }
    test::e2e::Started tool(
        {TARNVIK_BINARY, "--alert-dir", alert_dir_, "--status-file", status},
        environment(), root_ / "work");
    ASSERT_TRUE(wait_for(tool.pid(), reached));
    pid_t group = c.step == Step::service ? -1 : hung_group(hang_pid);
    ASSERT_EQ(::kill(tool.pid(), c.signal), 0);
    Outcome o = tool.wait();
    outcomes_.push_back(o);

    ASSERT_EQ(o.exit_code(), 128 + c.signal) << o.err;
    const std::string record = "[ERROR] Run stopped by " + name;
    EXPECT_THAT(log_lines(o.err), ElementsAre(record));
    EXPECT_EQ(plain_text(o.err), "");  // No report of the step cut short.
    std::vector<std::string> in_file = log_lines(test::read_file(log_file()));
    ASSERT_FALSE(in_file.empty());
    EXPECT_EQ(in_file.back(), record);
    std::vector<std::pair<std::string, std::string>> events =
        test::levels_and_messages(*sentry_);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              std::make_pair(std::string("error"), "Run stopped by " + name));
    ASSERT_TRUE(promtool_accepts(status));
    std::map<std::string, std::string> after = samples(status);
    EXPECT_EQ(after["tarnvik_last_run_success"], "0");
    EXPECT_EQ(after["tarnvik_last_run_exit_status"],
              std::to_string(128 + c.signal));
    // The step cut short is the one marked, and the run counts as stopped.
    const char* step_name = c.step == Step::service    ? "service"
                            : c.step == Step::validate ? "validate"
                                                       : "reload";
    EXPECT_EQ(after[std::string("tarnvik_last_run_failed_step{step=\"") +
                    step_name + "\"}"],
              "1");
    EXPECT_EQ(after["tarnvik_runs_total{outcome=\"stopped\"}"],
              std::to_string(&c - cases + 1));
    if (c.step == Step::service) {
      EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
      EXPECT_EQ(live(), fixture("alerts.yml"));
    } else {
      // The container command's group is gone, not left to PID 1.
      ASSERT_GT(group, 0);
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!live_in_group(group).empty() &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_THAT(live_in_group(group), IsEmpty());
    }
    if (c.step == Step::validate) {
      EXPECT_EQ(live(), fixture("alerts.yml"));
      EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
    }
    if (c.step == Step::reload) {
      // The validated file, and the reload still owed.
      EXPECT_EQ(live(), in_container());
      EXPECT_TRUE(test::file_exists(alert_dir_ + "/.reload-pending"));
    }
  }
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// A second signal while the first one's stop waits for a command that
// ignores TERM ends the run at once, the command's group with it.
TEST_F(Run, SecondStopSignalEndsTheRunAtOnce) {
  old_rules();
  serve_changes();
  const std::string hang_pid = root_ / "container/hang.pid";
  env_["FAKE_DOCKER_FAIL_VALIDATE"] = "stubborn";
  test::e2e::Started tool({TARNVIK_BINARY, "--alert-dir", alert_dir_},
                          environment(), root_ / "work");
  ASSERT_TRUE(wait_for(tool.pid(), [&] { return hung_group(hang_pid) > 0; }));
  pid_t group = hung_group(hang_pid);
  ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The first one alone waits out the grace before KILL.
  ASSERT_NE(process_state(tool.pid()), 'Z');
  EXPECT_THAT(live_in_group(group), Not(IsEmpty()));
  auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
  Outcome o = tool.wait();
  outcomes_.push_back(o);
  EXPECT_EQ(o.exit_code(), 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(4));
  EXPECT_TRUE(wait_for(getpid(), [&] { return live_in_group(group).empty(); }));
  EXPECT_EQ(live(), fixture("alerts.yml"));
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// A stop signal ignored when the run starts (as nohup leaves SIGHUP) stays
// ignored; the others still stop it.
TEST_F(Run, SignalIgnoredAtStartStaysIgnored) {
  old_rules();
  serve_changes();
  const std::string hang_pid = root_ / "container/hang.pid";
  env_["FAKE_DOCKER_FAIL_VALIDATE"] = "hang";
  test::e2e::Started tool({"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"",
                           TARNVIK_BINARY, "--alert-dir", alert_dir_},
                          environment(), root_ / "work");
  ASSERT_TRUE(wait_for(tool.pid(), [&] { return hung_group(hang_pid) > 0; }));
  pid_t group = hung_group(hang_pid);
  ASSERT_EQ(::kill(tool.pid(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(process_state(tool.pid()), 'Z');
  EXPECT_THAT(live_in_group(group), Not(IsEmpty()));
  ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
  Outcome o = tool.wait();
  outcomes_.push_back(o);
  EXPECT_EQ(o.exit_code(), 128 + SIGTERM) << o.err;
  EXPECT_THAT(log_lines(o.err), ElementsAre("[ERROR] Run stopped by SIGTERM"));
  EXPECT_TRUE(wait_for(getpid(), [&] { return live_in_group(group).empty(); }));
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// An abort (status 101) writes the status file, which no longer says the
// last run succeeded; its message on standard error is what it was without
// --status-file.
TEST_F(Run, AbortWritesTheStatusFileAndKeepsItsMessage) {
  serve_full();
  const std::string status = root_ / "tarnvik.prom";
  ASSERT_EQ(
      run({"--alert-dir", alert_dir_, "--status-file", status}).exit_code(), 0);
  const std::string last_success =
      samples(status)["tarnvik_last_success_timestamp_seconds"];
  ASSERT_FALSE(last_success.empty());
  const std::string rules = samples(status)["tarnvik_rules"];
  ASSERT_FALSE(rules.empty());
  struct Case {
    const char* variable;
    const char* value;  // nullptr: unset.
    const char* message;
    const char* step;  // Marked in the status file.
  };
  const Case cases[] = {
      {"JWT_SIGNING_KEY",       nullptr,              "Required ENV_VAR JWT_SIGNING_KEY",
       "settings"                                                                                            },
      {"SENTRY_LINK",           "not a url",          "invalid value for DSN: not an absolute URL",
       "settings"                                                                                            },
      {"PELLORAN_API_JRPC_URL", "ftp://127.0.0.1:1/",
       "Failed to create PelloranAPI RPC Client: JsonRpc(",                                         "service"},
  };
  const std::map<std::string, std::string> saved = env_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    env_ = saved;
    if (c.value == nullptr) {
      env_.erase(c.variable);
    } else {
      env_[c.variable] = c.value;
    }
    Outcome plain = run({"--alert-dir", alert_dir_});
    Outcome with_status =
        run({"--alert-dir", alert_dir_, "--status-file", status});
    EXPECT_EQ(plain.exit_code(), 101);
    EXPECT_EQ(with_status.exit_code(), 101);
    // A missing setting is the set-up's fault and says so; the others
    // are reported as crashes, as before.
    const bool setting = c.value == nullptr;
    EXPECT_THAT(with_status.err,
                HasSubstr(std::string(setting ? "Error: "
                                              : "The application panicked "
                                                "(crashed).\nMessage:  ") +
                          c.message));
    EXPECT_EQ(plain_text(with_status.err), plain_text(plain.err));
    EXPECT_EQ(log_lines(with_status.err), log_lines(plain.err));
    ASSERT_TRUE(promtool_accepts(status)) << test::read_file(status);
    std::map<std::string, std::string> after = samples(status);
    EXPECT_EQ(after["tarnvik_last_run_success"], "0");
    EXPECT_EQ(after["tarnvik_last_run_exit_status"], "101");
    EXPECT_EQ(after["tarnvik_last_success_timestamp_seconds"], last_success);
    // alerts.yml is readable, whenever the abort came: it is reported.
    EXPECT_EQ(after["tarnvik_rules"], rules);
    EXPECT_EQ(after[std::string("tarnvik_last_run_failed_step{step=\"") +
                    c.step + "\"}"],
              "1");
    EXPECT_EQ(after["tarnvik_runs_total{outcome=\"aborted\"}"],
              std::to_string(&c - cases + 1));
  }
  env_ = saved;
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// A stop while another run holds the lock ends the wait at once with the
// stop's record and status, not "try again later" once --lock-timeout is
// over; the run never held the lock, so nothing else happens.
TEST_F(Run, StopSignalDuringTheLockWaitEndsTheRunAtOnce) {
  old_rules();
  serve_changes();
  const std::string lock = alert_dir_ + "/.tarnvik.lock";
  int held = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string log = root_ / "log";
  test::e2e::Started tool(
      {TARNVIK_BINARY, "--alert-dir", alert_dir_, "--lock-timeout", "30"},
      environment(), root_ / "work");
  // Logging is set up, the signals caught soon after: then it waits.
  ASSERT_TRUE(wait_for(tool.pid(), [&] {
    return std::filesystem::exists(log) && !std::filesystem::is_empty(log);
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
  Outcome o = tool.wait();
  outcomes_.push_back(o);
  auto took = std::chrono::steady_clock::now() - signalled;
  ::close(held);
  EXPECT_EQ(o.exit_code(), 128 + SIGTERM) << o.err;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_THAT(log_lines(o.err), ElementsAre("[ERROR] Run stopped by SIGTERM"));
  EXPECT_EQ(plain_text(o.err), std::string(kSentryUnset) + "\n");
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_EQ(live(), fixture("alerts.yml"));
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

}  // namespace
}  // namespace tarnvik::test::e2e
