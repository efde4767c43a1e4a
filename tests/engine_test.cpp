// End-to-end runs of the built tool against the private Docker engine of
// ./dev/engine: the real docker CLI (the first on PATH), a real container
// `vmalert` whose reload ends its first process, and the stand-in alert
// service. They skip, saying why, when the engine is not up.

#include "support/engine.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/sentry_stub.hpp"
#include "support/victoria_metrics.hpp"
#include "util/error.hpp"

namespace tarnvik {
namespace {

using test::e2e::log_lines;
using test::e2e::Outcome;
using test::engine::ServedRule;
using test::engine::State;
using testing::Contains;
using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr const char* kSigningKey = "engine-Signing-Key/4hW!q9";
constexpr const char* kTeamspace = "ts-engine-7";
constexpr const char* kCopyFailure =
    "Failed to copy new_alerts.yml to vmalert:/tmp/alerts.yml";
constexpr const char* kValidateFailure =
    "Failed to validate config file in vmalert container";

const std::vector<ServedRule> kFullRules = {
    {"agent-metrics", "CpuHigh",
     "avg by (host) (cpu_usage{_realm=~\"alpha|beta\"}) > 90"                  },
    {"agent-metrics", "_AgentKilled",
     "absent_over_time(up{_realm=~\"alpha\"}[5m])"                             },
    {"agent-metrics", "MemHigh",      "mem_used_percent{_realm=~\"beta\"} > 90"},
};

std::string fixture(const std::string& name) {
  return test::read_file(std::string(TARNVIK_TEST_E2E) + "/fixtures/" + name);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    if (entry.path().filename() != ".tarnvik.lock") {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The rules in one order, for comparing what vmalert serves.
std::vector<ServedRule> sorted(std::vector<ServedRule> rules) {
  std::sort(
      rules.begin(), rules.end(),
      [](const ServedRule& a, const ServedRule& b) { return a.name < b.name; });
  return rules;
}

std::vector<std::string> names_of(const std::vector<ServedRule>& rules) {
  std::vector<std::string> names;
  for (const ServedRule& r : rules) {
    names.push_back(r.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The text after `prefix` in the one "Run failed" record on standard error.
std::string failure_record(const Outcome& o) {
  for (const std::string& line : log_lines(o.err)) {
    if (line.starts_with("[ERROR] Run failed: ")) {
      return line.substr(20);
    }
  }
  return "";
}

// One scenario: its own directories, service and container.
class EngineRun : public testing::Test {
 protected:
  void SetUp() override {
    std::expected<test::engine::Engine, std::string> found =
        test::engine::find_engine();
    if (!found) {
      GTEST_SKIP() << found.error();
    }
    engine_ = *found;
    for (const char* dir : {"work", "alerts", "service"}) {
      std::filesystem::create_directories(root_ / dir);
    }
    alert_dir_ = root_ / "alerts";
    service_ = std::make_unique<test::e2e::AlertService>(
        root_ / "service", root_ / "requests.log", kSigningKey, kTeamspace);
    container_ = std::make_unique<test::engine::Container>(engine_, alert_dir_);
    ASSERT_EQ(container_->failure(), "");
    for (const std::string& entry : test::engine::docker_environment(engine_)) {
      env_[entry.substr(0, entry.find('='))] =
          entry.substr(entry.find('=') + 1);
    }
    env_["JWT_SIGNING_KEY"] = kSigningKey;
    env_["PUBLIC_TEAMSPACE_ID"] = kTeamspace;
    env_["PELLORAN_API_JRPC_URL"] = service_->url();
    env_["LOG_FILE_DIR"] = root_ / "log";
    env_["BACKUP_FILE_DIR"] = root_ / "backup";
    env_["SENTRY_LINK"] = "";
    env_["TARNVIK_LOCK_DIR"] = root_.path();
    for (const char* passed :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(passed)) {
        env_[passed] = value;
      }
    }
  }

  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), TARNVIK_BINARY);
    return test::e2e::run_process(args, environment(), root_ / "work");
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const auto& [name, value] : env_) {
      env.push_back(name + "=" + value);
    }
    return env;
  }

  // The run's environment with `bin` (a stand-in step's docker) first on
  // PATH, and the PATH it had as REAL_PATH, where the step finds the real
  // docker.
  std::vector<std::string> environment_with_first_on_path(
      const std::string& bin) const {
    std::vector<std::string> env = environment();
    for (std::string& entry : env) {
      if (entry.starts_with("PATH=")) {
        env.push_back("REAL_PATH=" + entry.substr(5));
        entry = "PATH=" + bin + ":" + entry.substr(5);
        break;
      }
    }
    return env;
  }

  void serve(const std::string& method, const std::string& result) {
    test::write_file(root_ / "service/" + method + ".json", result);
  }
  void serve_full() { serve("get_alerts_and_groups", fixture("full.json")); }
  void serve_changes(const std::string& result = fixture("changes.json")) {
    serve("get_updated_alerts_and_groups", result);
  }
  std::string live() { return test::read_file(alert_dir_ + "/alerts.yml"); }

  // The state once docker counts a restart more than `before` and the
  // container runs again.
  State restarted_since(const State& before) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    State now = container_->state();
    while (std::chrono::steady_clock::now() < give_up &&
           !(now.status == "running" &&
             now.restart_count > before.restart_count)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = container_->state();
    }
    return now;
  }

  // Restarts the container in quick succession, as reloads a few seconds
  // apart would: docker doubles its delay each time, so the next restart
  // keeps the container "restarting" for seconds.
  void slow_down_restarts() {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(container_->restart());
    }
  }

  // Polls until docker reports the container restarting.
  bool seen_restarting() {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      if (container_->state().status == "restarting") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test::TempDir root_;
  test::engine::Engine engine_;
  std::unique_ptr<test::e2e::AlertService> service_;
  std::unique_ptr<test::engine::Container> container_;
  std::string alert_dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(EngineRun, FullDryAndIncrementalRunsChangeWhatTheContainerServes) {
  ASSERT_TRUE(container_->serves({}, std::chrono::seconds(10)));

  // Full: no alerts.yml yet.
  serve_full();
  State before = container_->state();
  Outcome full = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(full.exit_code(), 0) << full.err;
  State after_full = restarted_since(before);
  EXPECT_EQ(container_->file("/tmp/alerts.yml"), live());
  EXPECT_EQ(after_full.restart_count, before.restart_count + 1);
  EXPECT_NE(after_full.started_at, before.started_at);
  EXPECT_NE(after_full.pid, before.pid);
  EXPECT_TRUE(container_->serves(kFullRules, std::chrono::seconds(30)));

  // Dry run: validated in the container, nothing deployed, no restart.
  serve_changes();
  const std::string full_text = live();
  Outcome dry = run({"--alert-dir", alert_dir_, "--dry-run"});
  ASSERT_EQ(dry.exit_code(), 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("+ DiskFull\n"));
  EXPECT_THAT(dry.out, HasSubstr("- MemHigh\n"));
  EXPECT_EQ(live(), full_text);
  std::optional<std::string> validated = container_->file("/tmp/alerts.yml");
  ASSERT_TRUE(validated);
  EXPECT_THAT(names_of(test::engine::rules_in(*validated)),
              ElementsAre("CpuHigh", "DiskFull", "_AgentKilled"));
  EXPECT_EQ(container_->state().restart_count, after_full.restart_count);
  EXPECT_EQ(container_->state().started_at, after_full.started_at);
  EXPECT_EQ(sorted(container_->served().value_or(std::vector<ServedRule>{})),
            sorted(kFullRules));

  // Incremental, verified: when the run ends vmalert is back from its
  // restart and serves the new rules, at the first asking.
  Outcome update = run({"--alert-dir", alert_dir_, "--verify-url",
                        container_->url(), "--verify-timeout", "60"});
  ASSERT_EQ(update.exit_code(), 0) << update.err;
  std::optional<std::vector<ServedRule>> served = container_->served();
  ASSERT_TRUE(served) << "vmalert does not answer after a verified run";
  EXPECT_THAT(names_of(*served),
              ElementsAre("CpuHigh", "DiskFull", "_AgentKilled"));
  EXPECT_THAT(*served, Contains(ServedRule{
                           "agent-metrics", "DiskFull",
                           "disk_used_percent{_realm=~\"gamma\"} > 95"}));
  EXPECT_EQ(sorted(*served), sorted(test::engine::rules_in(live())));
  EXPECT_THAT(log_lines(update.out),
              Contains("[INFO] vmalert serves the new rules"));
  State after_update = container_->state();
  EXPECT_EQ(after_update.restart_count, after_full.restart_count + 1);
  EXPECT_NE(after_update.started_at, after_full.started_at);
  EXPECT_EQ(container_->file("/tmp/alerts.yml"), live());
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  ASSERT_THAT(entries(root_ / "backup"), testing::SizeIs(1));
  EXPECT_EQ(test::read_file(root_ / "backup/" + entries(root_ / "backup")[0]),
            full_text);
}

TEST_F(EngineRun, RejectedRulesLeaveTheContainerOnItsOldRules) {
  test::SentryStub sentry;
  sentry.start();
  serve_full();
  ASSERT_EQ(run({"--alert-dir", alert_dir_}).exit_code(), 0);
  ASSERT_TRUE(container_->serves(kFullRules, std::chrono::seconds(30)));
  const std::string old_text = live();
  State before = container_->state();

  env_["SENTRY_LINK"] = sentry.dsn();
  serve_changes(fixture("broken.json"));
  Outcome o = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(o.exit_code(), 1);
  // vmalert's own fatal line from inside the container is the cause, in
  // the report, the log file and Sentry alike.
  const std::string record = failure_record(o);
  EXPECT_THAT(record,
              testing::StartsWith(std::string(kValidateFailure) + ": "));
  EXPECT_THAT(record, HasSubstr("\tfatal\t"));
  EXPECT_THAT(record, HasSubstr("bad prometheus expr"));
  const std::string cause =
      record.substr(std::string(kValidateFailure).size() + 2);
  EXPECT_THAT(o.err, testing::EndsWith(
                         render_report(Error(kValidateFailure, Error(cause)))));
  std::vector<std::string> files = entries(root_ / "log");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(log_lines(test::read_file(root_ / "log/" + files[0])).back(),
            "[ERROR] Run failed: " + record);
  EXPECT_THAT(test::levels_and_messages(sentry),
              Contains(std::pair<std::string, std::string>(
                  "error", "Run failed: " + record)));

  EXPECT_EQ(live(), old_text);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml", "new_alerts.yml"));
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  EXPECT_THAT(container_->file("/tmp/alerts.yml").value_or(""),
              HasSubstr("Broken"));
  // No reload: the same process, still on the old rules.
  State after = container_->state();
  EXPECT_EQ(after.restart_count, before.restart_count);
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_EQ(sorted(container_->served().value_or(std::vector<ServedRule>{})),
            sorted(kFullRules));
}

// docker's texts differ between CLI versions (Debian's 20.10 and 28): each
// case accepts either.
TEST_F(EngineRun, UnavailableContainerFailsItsStepWithDockersText) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* message;  // The step's failure text.
    const char* cause;    // docker's text, as a regular expression.
  };
  auto docker = [&](std::vector<std::string> args) {
    Outcome o = test::engine::docker(engine_, args);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
  };
  const Case cases[] = {
      {"stopped",
       [&] {
         docker({"stop", "-t", "5", "vmalert"});
       }, kValidateFailure,
       "^Error response from daemon: [Cc]ontainer [0-9a-f]+ is not running$"},
      {"missing",
       [&] {
         docker({"rm", "-f", "vmalert"});
       }, kCopyFailure,
       "^(Error response from daemon: No such container: vmalert|"
       "Error: No such container:path: vmalert:/tmp)$"                      },
      {"restarting",
       [&] {
         slow_down_restarts();
         ASSERT_TRUE(container_->end_first_process());
         ASSERT_TRUE(seen_restarting());
       }, kValidateFailure,
       "^Error response from daemon: Container [0-9a-f]+ is restarting, wait "
       "until the container is running$"                                    },
  };
  serve_changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    container_.reset();
    container_ = std::make_unique<test::engine::Container>(engine_, alert_dir_);
    ASSERT_EQ(container_->failure(), "");
    std::filesystem::remove_all(root_ / "backup");
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::create_directories(alert_dir_);
    test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
    c.make();
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1);
    const std::string record = failure_record(o);
    ASSERT_THAT(record, testing::StartsWith(std::string(c.message) + ": "))
        << o.err;
    EXPECT_THAT(record.substr(std::string(c.message).size() + 2),
                testing::MatchesRegex(c.cause));
    EXPECT_THAT(o.err, HasSubstr("\nError: " + std::string(c.message) +
                                 "\n\nCaused by:\n    0: "));
    EXPECT_THAT(log_lines(o.out), Not(Contains("[INFO] Replaced config")));
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_THAT(entries(alert_dir_),
                ElementsAre("alerts.yml", "new_alerts.yml"));
    EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  }
}

// A run that starts while the container is still restarting from the last
// run's reload: its dry run cannot run there, so it fails with docker's
// "wait until the container is running", and nothing is replaced. Once the
// container runs, the next run deploys; a run that waited with
// --verify-url leaves the container running for the one after it.
TEST_F(EngineRun, RunDuringTheRestartFailsSafelyAndTheNextOneDeploys) {
  serve_full();
  slow_down_restarts();
  Outcome first = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  const std::string first_text = live();
  ASSERT_TRUE(seen_restarting());

  serve_changes();
  Outcome during = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(during.exit_code(), 1);
  EXPECT_THAT(failure_record(during),
              ContainsRegex("^Failed to validate config file in vmalert "
                            "container: Error response from daemon: Container "
                            "[0-9a-f]+ is restarting, wait until the container "
                            "is running$"));
  EXPECT_EQ(live(), first_text);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml", "new_alerts.yml"));
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  // The container comes back on the first run's rules.
  EXPECT_TRUE(container_->wait_running(std::chrono::seconds(60)));
  EXPECT_TRUE(container_->serves(kFullRules, std::chrono::seconds(30)));

  Outcome next = run({"--alert-dir", alert_dir_, "--verify-url",
                      container_->url(), "--verify-timeout", "90"});
  ASSERT_EQ(next.exit_code(), 0) << next.err;
  EXPECT_THAT(names_of(*container_->served()),
              ElementsAre("CpuHigh", "DiskFull", "_AgentKilled"));

  serve_changes(
      R"({"Ok":[[{"alert_id":6,"name":"NetDown","title":"Net",)"
      R"("expr":"net_up{__FILTER__} == 0","summary":"s","description":"d",)"
      R"("realms":["delta"]}],[]]})");
  Outcome after_verified = run({"--alert-dir", alert_dir_, "--verify-url",
                                container_->url(), "--verify-timeout", "90"});
  ASSERT_EQ(after_verified.exit_code(), 0) << after_verified.err;
  EXPECT_THAT(names_of(*container_->served()),
              ElementsAre("CpuHigh", "DiskFull", "NetDown", "_AgentKilled"));
}

// sudo resets PATH and the environment: the tool's own PATH here has no
// docker at all, so only `sudo docker` (secure_path) reaches the engine,
// whose DOCKER_HOST the engine's sudoers entry keeps.
TEST_F(EngineRun, UseSudoRunsTheCommandsThroughRealSudo) {
  if (::geteuid() != 0 || !test::file_exists("/usr/bin/sudo")) {
    GTEST_SKIP() << "needs root and Debian's sudo";
  }
  Outcome kept = test::e2e::run_process(
      {"/usr/bin/sudo", "-n", "/bin/sh", "-c", "echo \"$DOCKER_HOST\""},
      environment(), "");
  if (kept.out != engine_.docker_host + "\n") {
    GTEST_SKIP() << "sudo does not keep DOCKER_HOST (./dev/engine up adds "
                    "/etc/sudoers.d/tarnvik-engine): "
                 << kept.err;
  }
  const std::string bin = root_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink("/bin/sh", bin + "/sh");
  std::filesystem::create_symlink("/usr/bin/sudo", bin + "/sudo");
  env_["PATH"] = bin;
  serve_full();

  Outcome plain = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(plain.exit_code(), 1);
  EXPECT_THAT(failure_record(plain),
              testing::StartsWith(std::string(kCopyFailure) + ": "));
  EXPECT_THAT(failure_record(plain), HasSubstr("docker: not found"));

  State before = container_->state();
  Outcome o = run({"-s", "--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  EXPECT_TRUE(test::e2e::in_order(
      log_lines(o.out),
      {"[INFO] Running `$ sudo docker cp " + new_path +
           " vmalert:/tmp/alerts.yml`",
       "[INFO] Config copied to vmalert container",
       "[INFO] Running `$ sudo docker exec vmalert sh -c './vmalert-prod "
       "-dryRun -rule /tmp/alerts.yml -loggerLevel=ERROR; exit $?'`",
       "[INFO] Config Validated",
       "[INFO] Running `$ sudo docker exec vmalert sh -c 'pkill -s 1 "
       "/vmalert-prod; exit $?'`",
       "[INFO] vmalert Container reloaded"}))
      << o.out;
  EXPECT_EQ(restarted_since(before).restart_count, before.restart_count + 1);
  EXPECT_TRUE(container_->serves(kFullRules, std::chrono::seconds(30)));
}

// Alert directories that a shell or docker cp could misread, and a planted
// link at new_alerts.yml: the container gets exactly the new file.
TEST_F(EngineRun, OddAlertDirsAndPlantedLinksCopyTheNewFile) {
  const std::string victim = root_ / "victim";
  const std::string victim_text = "victim: must never change\n";
  test::write_file(victim, victim_text);
  struct Case {
    const char* what;
    std::string alert_dir;  // As given; a relative one is under work/.
    bool plant_link;        // new_alerts.yml links to the victim.
  };
  const Case cases[] = {
      {"new_alerts.yml links to a victim", root_ / "linked",     true },
      {"a space",                          root_ / "with space", false},
      {"a quote",                          root_ / "it's",       false},
      {"a relative folder with a colon",   "colon:dir",          false},
  };
  serve_full();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = c.alert_dir.starts_with("/")
                                ? c.alert_dir
                                : root_ / "work/" + c.alert_dir;
    std::filesystem::create_directories(dir);
    if (c.plant_link) {
      std::filesystem::create_symlink(victim, dir + "/new_alerts.yml");
    }
    ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
    State before = container_->state();
    Outcome o = run({"--alert-dir", c.alert_dir});
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    const std::string deployed = test::read_file(dir + "/alerts.yml");
    EXPECT_EQ(sorted(test::engine::rules_in(deployed)), sorted(kFullRules));
    EXPECT_EQ(restarted_since(before).restart_count, before.restart_count + 1);
    EXPECT_EQ(container_->file("/tmp/alerts.yml"), deployed);
    EXPECT_EQ(test::read_file(victim), victim_text);
  }
}

// Every process below `ancestor` (its children and theirs) whose command
// line holds `needle`.
pid_t descendant_with(pid_t ancestor, const std::string& needle) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> lines;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return -1;
  }
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) {
      continue;
    }
    std::string text =
        test::e2e::proc_text("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    char state = 0;
    pid_t parent = 0;
    std::istringstream(text.substr(close + 2)) >> state >> parent;
    parents[pid] = parent;
    lines[pid] =
        test::e2e::proc_text("/proc/" + std::to_string(pid) + "/cmdline");
  }
  ::closedir(proc);
  for (const auto& [pid, line] : lines) {
    if (!line.starts_with("docker") || line.find(needle) == std::string::npos) {
      continue;
    }
    for (pid_t up = parents[pid]; up > 1; up = parents[up]) {
      if (up == ancestor) {
        return pid;
      }
    }
  }
  return -1;
}

// The tool killed (SIGKILL) while a real docker command of its runs: that
// command still ends by itself, alerts.yml is whole, and the next run
// deploys or makes the reload it owes.
TEST_F(EngineRun, KilledInsideAContainerCommandIsMadeUpByTheNextRun) {
  struct Case {
    const char* step;
    std::string needle;  // In the docker command line of that step.
    bool replaced;       // alerts.yml already holds the new rules.
  };
  const Case cases[] = {
      {"copy", std::string(1, '\0') + "cp" + '\0', false},
      {"validation",      "-dryRun",        false            },
      {"reload",      "pkill -s 1",            true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::remove_all(root_ / "backup");
    std::filesystem::create_directories(alert_dir_);
    test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
    serve_changes();
    pid_t orphan = -1;
    {
      test::e2e::Started started({TARNVIK_BINARY, "--alert-dir", alert_dir_},
                                 environment(), root_ / "work");
      auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (orphan < 0 && std::chrono::steady_clock::now() < give_up &&
             test::e2e::process_state(started.pid()) != 'Z') {
        orphan = descendant_with(started.pid(), c.needle);
      }
      ::kill(started.pid(), SIGKILL);
      Outcome killed = started.wait();
      ASSERT_GT(orphan, 0) << "the " << c.step << " command was never seen\n"
                           << killed.out << killed.err;
      EXPECT_TRUE(WIFSIGNALED(killed.wait_status));
    }
    // The command goes on without the tool, and ends.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::e2e::process_state(orphan) != 'X' &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(test::e2e::process_state(orphan), 'X');
    EXPECT_EQ(live() != fixture("alerts.yml"), c.replaced);
    EXPECT_EQ(test::file_exists(alert_dir_ + "/.reload-pending"), c.replaced);
    std::vector<ServedRule> deployed = test::engine::rules_in(live());

    ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
    if (c.replaced) {
      serve_changes(R"({"Ok":[[],[]]})");
    }
    State before = container_->state();
    Outcome next = run({"--alert-dir", alert_dir_, "--verify-url",
                        container_->url(), "--verify-timeout", "90"});
    ASSERT_EQ(next.exit_code(), 0) << next.err;
    if (c.replaced) {
      EXPECT_EQ(test::engine::rules_in(live()), deployed);
      EXPECT_THAT(log_lines(next.out),
                  Contains("[INFO] Reload pending from an earlier run: " +
                           alert_dir_ + "/.reload-pending"));
    }
    EXPECT_GT(container_->state().restart_count, before.restart_count);
    EXPECT_EQ(sorted(container_->served().value_or(std::vector<ServedRule>{})),
              sorted(test::engine::rules_in(live())));
    EXPECT_THAT(names_of(*container_->served()),
                ElementsAre("CpuHigh", "DiskFull", "_AgentKilled"));
    EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
  }
}

// A stop signal in the service call, the dry run or the reload, on the real
// container: one error record, the status file, the shell's status for the
// signal, no process of the run left, alerts.yml the old file or the
// validated one; the container keeps running and the next run deploys.
TEST_F(EngineRun, StopSignalInEachStepEndsTheRunAndTheNextOneDeploys) {
  enum class Step { service, validation, reload };
  struct Case {
    Step step;
    int signal;
    const char* needle;  // In the docker command line of that step.
  };
  const Case cases[] = {
      {Step::service,    SIGTERM, ""          },
      {Step::service,    SIGINT,  ""          },
      {Step::validation, SIGTERM, "-dryRun"   },
      {Step::validation, SIGINT,  "-dryRun"   },
      {Step::reload,     SIGTERM, "pkill -s 1"},
      {Step::reload,     SIGINT,  "pkill -s 1"},
  };
  const std::string status = root_ / "tarnvik.prom";
  for (const Case& c : cases) {
    const std::string name = c.signal == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name + " in step " + std::to_string(static_cast<int>(c.step)));
    ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::create_directories(alert_dir_);
    test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
    serve_changes();
    std::filesystem::remove(root_ / "service/delay_ms");
    if (c.step == Step::service) {
      test::write_file(root_ / "service/delay_ms", "30000");
    }
    const std::size_t asked =
        test::e2e::file_lines(root_ / "requests.log").size();
    test::e2e::Started started(
        {TARNVIK_BINARY, "--alert-dir", alert_dir_, "--status-file", status},
        environment(), root_ / "work");
    pid_t command = -1;
    bool reached = false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reached && std::chrono::steady_clock::now() < give_up &&
           test::e2e::process_state(started.pid()) != 'Z') {
      if (c.step == Step::service) {
        reached = test::e2e::file_lines(root_ / "requests.log").size() > asked;
      } else {
        command = descendant_with(started.pid(), c.needle);
        reached = command > 0;
      }
    }
    ASSERT_TRUE(reached) << "the step was never seen";
    ASSERT_EQ(::kill(started.pid(), c.signal), 0);
    Outcome o = started.wait();
    std::filesystem::remove(root_ / "service/delay_ms");

    ASSERT_EQ(o.exit_code(), 128 + c.signal) << o.err;
    const std::string record = "[ERROR] Run stopped by " + name;
    EXPECT_THAT(log_lines(o.err), ElementsAre(record));
    std::vector<std::string> logs = entries(root_ / "log");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(log_lines(test::read_file(root_ / "log/" + logs[0])).back(),
              record);
    std::string metrics = test::read_file(status);
    EXPECT_THAT(metrics, HasSubstr("\ntarnvik_last_run_success 0\n"));
    EXPECT_THAT(metrics, HasSubstr("\ntarnvik_last_run_exit_status " +
                                   std::to_string(128 + c.signal) + "\n"));
    if (command > 0) {
      EXPECT_TRUE(test::e2e::process_ends_soon(command));
    }
    // The reload may have reached vmalert before the stop: the container
    // is asked once it runs again.
    ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
    if (c.step == Step::reload) {
      // The validated file is in place, and its reload owed.
      EXPECT_EQ(container_->file("/tmp/alerts.yml"), live());
      EXPECT_TRUE(test::file_exists(alert_dir_ + "/.reload-pending"));
    } else {
      EXPECT_EQ(live(), fixture("alerts.yml"));
      EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
    }

    if (c.step == Step::reload) {
      serve_changes(R"({"Ok":[[],[]]})");
    }
    Outcome next = run({"--alert-dir", alert_dir_, "--verify-url",
                        container_->url(), "--verify-timeout", "90"});
    ASSERT_EQ(next.exit_code(), 0) << next.err;
    EXPECT_EQ(sorted(container_->served().value_or(std::vector<ServedRule>{})),
              sorted(test::engine::rules_in(live())));
    EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
  }
}

// --check asks the real docker: a running container passes; a stopped or a
// missing one fails with what docker says, and the check writes nothing.
TEST_F(EngineRun, CheckAsksTheRealDockerForTheContainer) {
  struct Case {
    std::vector<std::string> before;  // docker arguments, if any.
    std::string line;
    int status;
  };
  const Case cases[] = {
      {{},                      "[ok]   docker: the container vmalert is running", 0 },
      {{"stop", "vmalert"},
       "[FAIL] docker: the container vmalert is there but not running; start "
       "it (docker start vmalert)",                                                78},
      {{"rm", "-f", "vmalert"},
       "[FAIL] docker: `$ docker inspect --format '{{.State.Running}}' "
       "vmalert` failed: Error: No such object: vmalert; start the docker "
       "daemon and the container vmalert; add -s if docker needs root",            78},
  };
  ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
  test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
  serve_changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (!c.before.empty()) {
      ASSERT_EQ(test::engine::docker(engine_, c.before).exit_code(), 0);
    }
    Outcome o = run({"--check", "--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), c.status) << o.out;
    std::vector<std::string> lines;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    EXPECT_THAT(lines, Contains(c.line));
    EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
    EXPECT_FALSE(test::file_exists(alert_dir_ + "/.tarnvik.lock"));
  }
}

// The reload's exec finds the container restarting (someone else ended
// vmalert just before) or stopped: docker's StartedAt tells whether the
// container started again after the reload began. Restarting: it did, on
// the new file, and the run succeeds saying so. Stopped: it did not, and
// the run fails with docker's text; the reload stays owed.
TEST_F(EngineRun,
       ReloadIntoARestartingOrStoppedContainerIsReportedAsItHappened) {
  // Before the reload's exec, the stand-in step does `step` to the
  // container with the real docker.
  const std::string bin = root_ / "step-bin";
  std::filesystem::create_directories(bin);
  test::write_file(
      bin + "/docker",
      "#!/bin/sh\n"
      "real() { IFS=:; for d in $REAL_PATH; do\n"
      "  [ -x \"$d/docker\" ] && { unset IFS; \"$d/docker\" \"$@\"; return; }\n"
      "done; }\n"
      "case \"$*\" in *'pkill -s 1 /vmalert-prod; exit $?'*)\n"
      "  case $STEP in\n"
      "    restart) real exec vmalert sh -c 'pkill -s 1 /vmalert-prod'\n"
      "      i=0; while [ $i -lt 100 ] && [ \"$(real inspect -f "
      "'{{.State.Status}}' vmalert)\" != restarting ]; do\n"
      "        sleep 0.02; i=$((i + 1)); done ;;\n"
      "    stop) real stop -t 5 vmalert >/dev/null ;;\n"
      "  esac ;;\n"
      "esac\n"
      "real \"$@\"\n");
  ::chmod((bin + "/docker").c_str(), 0755);
  struct Case {
    const char* step;
    int status;
  };
  const Case cases[] = {
      {"restart", 0},
      {"stop",    1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    container_.reset();
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::create_directories(alert_dir_);
    test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
    container_ = std::make_unique<test::engine::Container>(engine_, alert_dir_);
    ASSERT_EQ(container_->failure(), "");
    ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
    if (std::string(c.step) == "restart") {
      // Docker's delay grows, so the container stays restarting a while.
      slow_down_restarts();
    }
    serve_changes();
    std::vector<std::string> env = environment_with_first_on_path(bin);
    env.push_back(std::string("STEP=") + c.step);
    Outcome o = test::e2e::run_process(
        {TARNVIK_BINARY, "--alert-dir", alert_dir_}, env, root_ / "work");
    EXPECT_EQ(o.exit_code(), c.status) << o.out << o.err;
    const std::vector<std::string> lines = log_lines(o.out);
    if (c.status == 0) {
      EXPECT_THAT(lines,
                  Contains(ContainsRegex(
                      "^\\[INFO\\] The reload's exec ended with the "
                      "container's first process \\(Error response from "
                      "daemon: Container [0-9a-f]+ is restarting, wait until "
                      "the container is running\\); docker has started the "
                      "container again$")));
      EXPECT_EQ(lines.back(), "[INFO] vmalert Container reloaded");
      EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
      EXPECT_TRUE(container_->wait_running(std::chrono::seconds(90)));
      EXPECT_TRUE(container_->serves(test::engine::rules_in(live()),
                                     std::chrono::seconds(30)));
    } else {
      EXPECT_THAT(failure_record(o),
                  testing::MatchesRegex(
                      "Failed to reload vmalert: Error response from daemon: "
                      "[Cc]ontainer [0-9a-f]+ is not running"));
      EXPECT_TRUE(test::file_exists(alert_dir_ + "/.reload-pending"));
      EXPECT_EQ(container_->state().status, "exited");
    }
  }
}

// A restart policy that does not start vmalert again after TERM: a run
// that would use the default reload fails before it replaces anything,
// naming the policy and both ways out, and the container keeps running its
// old rules; --hot-reload deploys all the same.
TEST_F(EngineRun, RestartPolicyThatLeavesVmalertStoppedIsRefused) {
  for (const char* policy : {"no", "on-failure"}) {
    SCOPED_TRACE(policy);
    test::engine::Settings settings;
    settings.restart = policy;
    container_.reset();
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::remove_all(root_ / "backup");
    std::filesystem::create_directories(alert_dir_);
    test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
    container_ = std::make_unique<test::engine::Container>(engine_, alert_dir_,
                                                           settings);
    ASSERT_EQ(container_->failure(), "");
    ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
    const std::vector<ServedRule> old_rules =
        test::engine::rules_in(fixture("alerts.yml"));
    ASSERT_TRUE(container_->serves(old_rules, std::chrono::seconds(30)));
    const State before = container_->state();
    serve_changes();

    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_EQ(failure_record(o),
              std::string("The container vmalert has the restart policy \"") +
                  policy +
                  "\", which leaves vmalert stopped once the default reload "
                  "has ended it; reload with --hot-reload, or have docker "
                  "restart it: docker update --restart=always vmalert");
    EXPECT_THAT(log_lines(o.out), Not(Contains("[INFO] Replaced config")));
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_THAT(entries(alert_dir_),
                ElementsAre("alerts.yml", "new_alerts.yml"));
    EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
    // Not reloaded: the same process, on the old rules.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const State after = container_->state();
    EXPECT_EQ(after.status, "running");
    EXPECT_EQ(after.pid, before.pid);
    EXPECT_EQ(sorted(container_->served().value_or(std::vector<ServedRule>{})),
              sorted(old_rules));

    Outcome hot = run({"--alert-dir", alert_dir_, "--hot-reload",
                       "--verify-url", container_->url()});
    ASSERT_EQ(hot.exit_code(), 0) << hot.err;
    EXPECT_EQ(sorted(container_->served().value_or(std::vector<ServedRule>{})),
              sorted(test::engine::rules_in(live())));
    EXPECT_EQ(container_->state().pid, before.pid);
  }
}

// Two runs on the one container, each with its own alert directory: a run
// whose rules vmalert refuses copies them, and a dry run of another
// directory starts while the first waits (a stand-in step holds it 3 s
// before its dry run). The dry run waits for the container lock, so the
// first run validates its own file, fails, and replaces nothing.
TEST_F(EngineRun, SecondRunOnTheContainerNeverValidatesInBetween) {
  serve_full();
  ASSERT_EQ(run({"--alert-dir", alert_dir_}).exit_code(), 0);
  ASSERT_TRUE(container_->serves(kFullRules, std::chrono::seconds(30)));
  ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
  const std::string old_text = live();
  const State before = container_->state();

  // Before its dry run, the first run's docker marks that it is there and
  // waits 3 s.
  const std::string gap = root_ / "gap";
  const std::string bin = root_ / "gap-bin";
  std::filesystem::create_directories(bin);
  test::write_file(bin + "/docker",
                   "#!/bin/sh\n"
                   "case \"$*\" in *-dryRun*) : >'" +
                       gap +
                       "'; sleep 3 ;; esac\n"
                       "IFS=:; for d in $REAL_PATH; do\n"
                       "  [ -x \"$d/docker\" ] && exec \"$d/docker\" \"$@\"\n"
                       "done\nexit 127\n");
  ::chmod((bin + "/docker").c_str(), 0755);
  std::vector<std::string> with_gap = environment_with_first_on_path(bin);
  serve_changes(fixture("broken.json"));
  test::e2e::Started first({TARNVIK_BINARY, "--alert-dir", alert_dir_},
                           with_gap, root_ / "work");
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!test::file_exists(gap) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(test::file_exists(gap)) << "the first run never reached its "
                                         "dry run";
  const std::string other = root_ / "other";
  Outcome second = run({"--alert-dir", other, "--dry-run", "--hard-refresh"});
  Outcome refused = first.wait();

  EXPECT_EQ(second.exit_code(), 0) << second.err;
  EXPECT_THAT(log_lines(second.err), Contains("[INFO] Config Validated"));
  EXPECT_EQ(refused.exit_code(), 1) << refused.out;
  EXPECT_THAT(failure_record(refused),
              testing::StartsWith(std::string(kValidateFailure) + ": "));
  EXPECT_THAT(log_lines(refused.out), Not(Contains("[INFO] Config Validated")));
  EXPECT_EQ(live(), old_text);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml", "new_alerts.yml"));
  const State after = container_->state();
  EXPECT_EQ(after.restart_count, before.restart_count);
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_EQ(sorted(container_->served().value_or(std::vector<ServedRule>{})),
            sorted(kFullRules));
}

// A recording-only vmalert (no notifier) takes a file of no rules; a run
// that adds an alerting rule passes the dry run, and vmalert then refuses to
// start on it. With --rollback the run puts the old bytes back, vmalert
// starts on them again, and the run fails naming the rollback.
TEST_F(EngineRun, RollbackPutsBackTheFileARecordingOnlyVmalertStartsOn) {
  test::engine::Settings settings;
  settings.notifier = false;
  container_.reset();
  // The fixture's four header lines, with its stamp, and no group.
  const std::string full_file = fixture("alerts.yml");
  std::size_t header_end = 0;
  for (int line = 0; line < 4; ++line) {
    header_end = full_file.find('\n', header_end) + 1;
  }
  const std::string old_text = full_file.substr(0, header_end) + "groups: []\n";
  test::write_file(alert_dir_ + "/alerts.yml", old_text);
  container_ =
      std::make_unique<test::engine::Container>(engine_, alert_dir_, settings);
  ASSERT_EQ(container_->failure(), "");
  ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
  serve_changes();

  Outcome o = run({"--alert-dir", alert_dir_, "--verify-url", container_->url(),
                   "--verify-timeout", "10", "--rollback"});
  EXPECT_EQ(o.exit_code(), 1) << o.out;
  EXPECT_THAT(failure_record(o),
              testing::StartsWith(
                  "Rolled back alerts.yml to the rules it held before: Failed "
                  "to verify the reload of vmalert: vmalert at " +
                  container_->url()));
  EXPECT_EQ(live(), old_text);
  EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
  EXPECT_THAT(entries(root_ / "backup"), testing::SizeIs(1));
  EXPECT_TRUE(container_->wait_running(std::chrono::seconds(90)));
  EXPECT_TRUE(container_->serves({}, std::chrono::seconds(30)));
  EXPECT_EQ(container_->state().status, "running");
}

std::string reload_definitions(const std::string& other_realms);

// Default reloads back to back while the machine is loaded, each run
// starting as soon as the last one ended: each is reported as it happened.
// Every deploy that exits 0 restarted the container (docker counts at least
// as many restarts); a run refused at the dry run (the container still
// restarting) replaced nothing; a failed reload names its cause. Runs only
// when TARNVIK_ENGINE_RELOADS gives the count (e.g. 30); prints each
// outcome and how often each came.
TEST_F(EngineRun, DefaultReloadsBackToBackUnderLoadAreReportedAsTheyHappened) {
  const char* asked = std::getenv("TARNVIK_ENGINE_RELOADS");
  if (asked == nullptr || std::atoi(asked) <= 0) {
    GTEST_SKIP() << "set TARNVIK_ENGINE_RELOADS=30 to run this series";
  }
  const int count = std::min(std::atoi(asked), 100);
  // Busy loops, each ending by itself within 5 minutes if not killed.
  std::vector<std::unique_ptr<test::e2e::Started>> load;
  for (int i = 0; i < 16; ++i) {
    load.push_back(std::make_unique<test::e2e::Started>(
        std::vector<std::string>{
            "/bin/sh", "-c",
            "end=$(($(date +%s) + 300)); "
            "while [ \"$(date +%s)\" -lt \"$end\" ]; do :; done"},
        environment(), root_ / "work"));
  }
  std::map<std::string, int> outcomes;
  const State first = container_->state();
  int deployed = 0;
  for (int i = 0; i < count; ++i) {
    serve("get_alerts_and_groups",
          reload_definitions(i % 2 == 0 ? R"("beta")" : R"("gamma")"));
    const std::string before_text =
        test::file_exists(alert_dir_ + "/alerts.yml") ? live() : "";
    const auto started = std::chrono::steady_clock::now();
    Outcome o = run({"--alert-dir", alert_dir_, "--hard-refresh"});
    const double seconds = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    const std::string record = failure_record(o);
    std::string kind;
    if (o.exit_code() == 0) {
      const std::vector<std::string> lines = log_lines(o.out);
      bool died =
          std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with(
                "[INFO] The reload's exec ended with the container's first "
                "process");
          });
      kind = died ? "deployed; the exec died with vmalert, restart seen"
                  : "deployed; reloaded";
      ++deployed;
    } else if (record.starts_with(std::string(kValidateFailure) + ": ") &&
               record.find(" is restarting") != std::string::npos) {
      kind = "refused at the dry run: the container was restarting";
      EXPECT_EQ(live(), before_text) << "run " << i;
    } else if (record.starts_with("Failed to reload vmalert: ")) {
      kind = "reload failed: " + record.substr(26, 60);
    } else {
      kind = "other: exit " + std::to_string(o.exit_code()) + ": " + record;
      ADD_FAILURE() << "run " << i << ": " << o.err;
    }
    ++outcomes[kind];
    std::printf("run %2d  %5.2f s  %s\n", i + 1, seconds, kind.c_str());
    std::fflush(stdout);
  }
  load.clear();
  for (const auto& [kind, n] : outcomes) {
    std::printf("%3d  %s\n", n, kind.c_str());
  }
  ASSERT_TRUE(container_->wait_running(std::chrono::seconds(120)));
  const State last = container_->state();
  std::printf("%d deploys, %d restarts\n", deployed,
              last.restart_count - first.restart_count);
  EXPECT_GE(last.restart_count - first.restart_count, deployed);
}

// The lines of a --check run's standard output.
std::vector<std::string> check_lines(const Outcome& o) {
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// --check looks at the container as the run will use it: the restart
// policy against the reload the run sends, the first process, the alert
// directory among the mounts, and -rule; a vmalert that serves no group at
// all ("groups": null) answers as it should.
TEST_F(EngineRun, CheckSeesTheContainersPolicyMountsAndRule) {
  const std::string other = root_ / "elsewhere";
  std::filesystem::create_directories(other);
  // No alerts.yml: vmalert loads no group at all.
  serve_changes();
  struct Case {
    const char* what;
    test::engine::Settings settings;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // Among the output, in this order.
    int status;
  };
  const std::string mounted =
      "[ok]   alert directory in the container: " + alert_dir_ +
      " shows at /alerts (mounted from " + alert_dir_ + ")";
  const std::string first =
      "[ok]   first process: /vmalert-prod -rule=/alerts/alerts.yml ";
  test::engine::Settings no;
  no.restart = "no";
  test::engine::Settings on_failure;
  on_failure.restart = "on-failure";
  test::engine::Settings elsewhere;
  elsewhere.mount_target = "/rules";
  elsewhere.rule = "/etc/*.yml";
  const Case cases[] = {
      {"as the engine runs it",
       {},
       {},
       {"[ok]   docker: the container vmalert is running",
        "[ok]   restart policy: always: docker starts vmalert again once the "
        "reload has ended it",
        first, mounted,
        "[ok]   vmalert -rule: /alerts/alerts.yml covers /alerts/alerts.yml"},
       0 },
      {"restart policy no",
       no,         {},
       {"[FAIL] restart policy: no: vmalert stays stopped once the default "
        "reload has ended it; give --hot-reload, or docker update "
        "--restart=always vmalert"},
       78},
      {"on-failure with --hot-reload",
       on_failure, {"--hot-reload"},
       {"[ok]   restart policy: on-failure; --hot-reload leaves vmalert "
        "running"},
       0 },
      {"restart policy no under --dry-run",
       no,         {"--dry-run"},
       {"[ok]   restart policy: no; a dry run does not reload vmalert"},
       0 },
      {"another directory",
       {},
       {"--alert-dir", other},
       {"[FAIL] alert directory in the container: " + other +
        " is not mounted into the container vmalert: its mounts are " +
        alert_dir_ +
        " at /alerts; give --alert-dir the directory the container mounts, "
        "or mount it (docker run --mount type=bind,source=DIR,target=/alerts)"},
       78},
      {"-rule elsewhere",
       elsewhere,  {},
       {"[ok]   alert directory in the container: " + alert_dir_ +
            " shows at /rules (mounted from " + alert_dir_ + ")",
        "[FAIL] vmalert -rule: /etc/*.yml does not cover /rules/alerts.yml; "
        "give vmalert -rule=/rules/alerts.yml"},
       78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    container_.reset();
    container_ = std::make_unique<test::engine::Container>(engine_, alert_dir_,
                                                           c.settings);
    ASSERT_EQ(container_->failure(), "");
    ASSERT_TRUE(container_->wait_running(std::chrono::seconds(60)));
    std::vector<std::string> args = {"--check", "--verify-url",
                                     container_->url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::find(args.begin(), args.end(), "--alert-dir") == args.end()) {
      args.insert(args.end(), {"--alert-dir", alert_dir_});
    }
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code(), c.status) << o.out;
    std::vector<std::string> lines = check_lines(o);
    std::vector<std::string> wanted;
    for (const std::string& line : c.lines) {
      // The first process's line goes on with the engine's own flags.
      auto found = std::find_if(
          lines.begin(), lines.end(),
          [&](const std::string& l) { return l.starts_with(line); });
      ASSERT_NE(found, lines.end()) << line << "\n" << o.out;
      wanted.push_back(*found);
    }
    EXPECT_TRUE(test::e2e::in_order(lines, wanted)) << o.out;
    // No rules loaded: vmalert answers "groups": null.
    EXPECT_THAT(
        lines, Contains("[ok]   --verify-url: vmalert at " + container_->url() +
                        " answers; it serves no group agent-metrics "
                        "yet"));
  }
}

// The alerts vmalert holds now (pending or firing): name, state and
// activeAt; nullopt when it does not answer.
struct HeldAlert {
  std::string name;
  std::string state;
  std::string active_at;
};
std::optional<std::vector<HeldAlert>> held_alerts(const std::string& url) {
  httplib::Client client(url);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  httplib::Result got = client.Get("/api/v1/alerts");
  if (!got || got->status != 200) {
    return std::nullopt;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element answer;
  simdjson::dom::array list;
  if (parser.parse(got->body).get(answer) != simdjson::SUCCESS ||
      answer["data"]["alerts"].get(list) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::vector<HeldAlert> alerts;
  for (simdjson::dom::element alert : list) {
    std::string_view name;
    std::string_view state;
    std::string_view active_at;
    if (alert["name"].get(name) != simdjson::SUCCESS ||
        alert["state"].get(state) != simdjson::SUCCESS ||
        alert["activeAt"].get(active_at) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    alerts.push_back(
        {std::string(name), std::string(state), std::string(active_at)});
  }
  return alerts;
}

// The activeAt of the pending alert `name`, once vmalert holds it (within
// 30 s); empty otherwise.
std::string pending_since(const std::string& url, const std::string& name) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const HeldAlert& alert :
         held_alerts(url).value_or(std::vector<HeldAlert>{})) {
      if (alert.name == name && alert.state == "pending") {
        return alert.active_at;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// Two definitions: _AgentKilled (written with for: 120s) matches a sample
// series of VictoriaMetrics and so is pending for two minutes; Other's
// realms change from run to run.
std::string reload_definitions(const std::string& other_realms) {
  return R"({"Ok":[{"alert_id":1,"name":"_AgentKilled","title":"A",)"
         R"("expr":"probe_up{__FILTER__} > 0","summary":"s",)"
         R"("description":"d","realms":["alpha"]},)"
         R"({"alert_id":2,"name":"Other","title":"O",)"
         R"("expr":"probe_up{__FILTER__} > 0","summary":"s",)"
         R"("description":"d","realms":[)" +
         other_realms + "]}]}";
}

// A hot reload keeps the container and the state of an unchanged rule: the
// pending alert keeps its activeAt. The default reload restarts the
// container, and the alert starts pending anew.
TEST_F(EngineRun, HotReloadKeepsPendingAlertsAndTheDefaultReloadResetsThem) {
  test::VictoriaMetrics vm;
  ASSERT_TRUE(vm.ready());
  const long long now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Samples over the last minute, so every instant query of the next few
  // minutes sees the series.
  ASSERT_TRUE(vm.import(
      R"({"metric":{"__name__":"probe_up","_realm":"alpha"},"values":[1,1,1],)"
      R"("timestamps":[)" +
      std::to_string(now_ms - 60000) + "," + std::to_string(now_ms - 30000) +
      "," + std::to_string(now_ms) + "]}\n"));
  container_.reset();
  container_ =
      std::make_unique<test::engine::Container>(engine_, alert_dir_, vm.url());
  ASSERT_EQ(container_->failure(), "");
  ASSERT_TRUE(container_->wait_running(std::chrono::seconds(30)));

  serve("get_alerts_and_groups", reload_definitions(R"("beta")"));
  Outcome first = run({"--alert-dir", alert_dir_, "--hot-reload",
                       "--verify-url", container_->url()});
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  const std::string active_at =
      pending_since(container_->url(), "_AgentKilled");
  ASSERT_NE(active_at, "") << "the rule never became pending";
  const State before = container_->state();

  struct Case {
    const char* name;
    const char* reload;  // Extra option, or "".
    const char* realms;  // Other's realms after the change.
    bool restarts;
  };
  const Case cases[] = {
      {"hot reload",     "--hot-reload", R"("beta","gamma")", false},
      {"default reload", "",             R"("gamma")",        true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State start = container_->state();
    serve("get_alerts_and_groups", reload_definitions(c.realms));
    std::vector<std::string> args = {"--alert-dir", alert_dir_,
                                     "--hard-refresh", "--verify-url",
                                     container_->url()};
    if (*c.reload != '\0') {
      args.emplace_back(c.reload);
    }
    Outcome o = run(args);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_EQ(sorted(container_->served().value_or(std::vector<ServedRule>{})),
              sorted(test::engine::rules_in(live())));
    State end = c.restarts ? restarted_since(start) : container_->state();
    EXPECT_EQ(end.restart_count, start.restart_count + (c.restarts ? 1 : 0));
    EXPECT_EQ(end.started_at == start.started_at, !c.restarts);
    const std::string since = pending_since(container_->url(), "_AgentKilled");
    ASSERT_NE(since, "") << "the rule is no longer pending";
    if (c.restarts) {
      // Seconds later, in RFC 3339: the first 19 characters compare as
      // times.
      EXPECT_GT(since.substr(0, 19), active_at.substr(0, 19))
          << since << " after the restart, " << active_at << " before";
    } else {
      EXPECT_EQ(since, active_at);
    }
  }
  EXPECT_EQ(before.restart_count + 1, container_->state().restart_count);
}

}  // namespace
}  // namespace tarnvik
