// End-to-end runs of the built tool against real processes: the stand-in
// alert service on 127.0.0.1, a fake docker whose container is a folder and
// whose dry run is the real vmalert, and a pass-through sudo.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/token.hpp"
#include "rules/types.hpp"
#include "rules/update_stamp.hpp"
#include "support/clock.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/promtool.hpp"
#include "support/rpc_server.hpp"
#include "support/rules.hpp"
#include "support/sentry_stub.hpp"
#include "support/strace.hpp"
#include "support/tls.hpp"
#include "support/vmalert.hpp"
#include "util/error.hpp"
#include "util/json_quote.hpp"
#include "util/signals.hpp"

namespace tarnvik {
namespace {

using test::e2e::in_order;
using test::e2e::log_lines;
using test::e2e::Outcome;
using test::e2e::process_state;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

constexpr const char* kSigningKey = "e2e-Signing-Key/7fQz!k2w";
constexpr const char* kTeamspace = "ts-e2e-0042";
constexpr const char* kSentryUnset =
    "Failed to read SENTRY_LINK because environment variable not found";
constexpr const char* kOldStampLine = "# last_update: 2024-05-01 12:00:00.5";

const std::string kValidate =
    "[INFO] Running `$ docker exec vmalert sh -c './vmalert-prod -dryRun "
    "-rule /tmp/alerts.yml -loggerLevel=ERROR; exit $?'`";
const std::string kReload =
    "[INFO] Running `$ docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; "
    "exit $?'`";
const std::string kValidateCall =
    "[exec] [vmalert] [sh] [-c] [./vmalert-prod -dryRun -rule /tmp/alerts.yml "
    "-loggerLevel=ERROR; exit $?]";
const std::string kReloadCall =
    "[exec] [vmalert] [sh] [-c] [pkill -s 1 /vmalert-prod; exit $?]";
const std::string kHotReloadLine =
    "docker exec vmalert sh -c 'pkill -HUP -s 1 /vmalert-prod; exit $?'";
const std::string kHotReloadCall =
    "[exec] [vmalert] [sh] [-c] [pkill -HUP -s 1 /vmalert-prod; exit $?]";

std::string fixture(const std::string& name) {
  return test::read_file(std::string(TARNVIK_TEST_E2E) + "/fixtures/" + name);
}

// Lines that are not log records (the set-up messages on standard error).
std::vector<std::string> plain_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    line = text.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (log_lines(line + "\n").empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The same lines as one text, each ended by a line feed.
std::string plain_text(const std::string& text) {
  std::string joined;
  for (const std::string& line : plain_lines(text)) {
    joined += line + "\n";
  }
  return joined;
}

// The lock file that every run leaves is not listed; the tests of the lock
// look for it by name.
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

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

types::Rule rule(std::string alert, std::string expr, std::string summary,
                 std::string description, bool agent_killed = false) {
  return test::make_rule(
      std::move(alert), std::move(expr), std::move(summary),
      std::move(description),
      agent_killed ? std::optional<std::string>("120s") : std::nullopt);
}

const types::Rule kCpuAlphaBeta =
    rule("CpuHigh", "avg by (host) (cpu_usage{_realm=~\"alpha|beta\"}) > 90",
         "CPU high on {{ $labels.host }}", "CPU above 90% on every core");
const types::Rule kAgentKilled =
    rule("_AgentKilled", "absent_over_time(up{_realm=~\"alpha\"}[5m])",
         "Agent gone", "No samples from the agent", true);
const types::Rule kMemBeta =
    rule("MemHigh", "mem_used_percent{_realm=~\"beta\"} > 90", "Memory high",
         "Memory above 90%");
const types::Rule kDiskGamma =
    rule("DiskFull", "disk_used_percent{_realm=~\"gamma\"} > 95", "Disk full",
         "Disk above 95%");

// One scenario's world: its own directories, service, container folder and
// reload target, and the environment the tool runs with.
class Run : public testing::Test {
 protected:
  Run()
      : token_(test::e2e::make_token(kSigningKey, kTeamspace)),
        service_(root_ / "service", root_ / "requests.log", kSigningKey,
                 kTeamspace),
        vmalert_(root_ / "vmalert.pid") {
    for (const char* dir : {"work", "alerts", "service", "container"}) {
      std::filesystem::create_directories(root_ / dir);
    }
    alert_dir_ = root_ / "alerts";
    env_ = {
        {"PATH",                        std::string(TARNVIK_TEST_E2E) + "/bin:/usr/bin:/bin"},
        {"JWT_SIGNING_KEY",             kSigningKey                                         },
        {"PUBLIC_TEAMSPACE_ID",         kTeamspace                                          },
        {"PELLORAN_API_JRPC_URL",       service_.url()                                      },
        {"LOG_FILE_DIR",                root_ / "log"                                       },
        {"BACKUP_FILE_DIR",             root_ / "backup"                                    },
        {"FAKE_DOCKER_ROOT",            root_ / "container"                                 },
        {"FAKE_DOCKER_LOG",             root_ / "docker.log"                                },
        {"FAKE_DOCKER_RELOAD_PID_FILE", root_ / "vmalert.pid"                               },
        {"FAKE_DOCKER_WATCH",           alert_dir_ + "/alerts.yml"                          },
        {"FAKE_SUDO_LOG",               root_ / "sudo.log"                                  },
    };
    for (const char* passed :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(passed)) {
        env_[passed] = value;
      }
    }
    // Far from UTC, and on another date: a stamp or a log-file name taken
    // in local time shows.
    env_["TZ"] = test::zone_with_another_date(test::now_seconds());
    // The docker and sudo stand-ins record their environment and the sh
    // that started them, for the credential check.
    env_["FAKE_DOCKER_PROCESS_LOG"] = root_ / "processes.log";
  }

  void SetUp() override {
    // The tool looks for .env from its working directory up to /; one
    // there would change every setting below.
    for (std::filesystem::path dir = root_ / "work";; dir = dir.parent_path()) {
      ASSERT_FALSE(std::filesystem::is_regular_file(dir / ".env"))
          << "a stray " << (dir / ".env")
          << " would be loaded by the tool under test; remove it";
      if (dir == dir.parent_path()) {
        break;
      }
    }
  }

  // Nothing the tool printed, left on disk (the log file, the rule files,
  // what the stand-ins recorded of every child process's command line and
  // environment) or sent to Sentry holds a credential.
  void TearDown() override {
    const std::string signature = token_.substr(token_.rfind('.') + 1);
    // Only where, never the text: it would print the credential.
    auto check = [&](const std::string& where, const std::string& text) {
      EXPECT_EQ(text.find(kSigningKey), std::string::npos)
          << "the signing key in " << where;
      EXPECT_EQ(text.find(signature), std::string::npos)
          << "the token in " << where;
    };
    for (const Outcome& outcome : outcomes_) {
      check("standard output", outcome.out);
      check("standard error", outcome.err);
    }
    if (sentry_) {
      for (const test::Received& event : sentry_->received()) {
        check("a Sentry event",
              event.target + "\n" + event.auth + "\n" + event.body);
      }
    }
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root_.path(), ignored)) {
      if (entry.is_regular_file(ignored)) {
        check(entry.path().string(), test::read_file(entry.path().string()));
      }
    }
  }

  Outcome run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TARNVIK_BINARY);
    Outcome outcome =
        test::e2e::run_process(args, environment(), root_ / "work");
    outcomes_.push_back(outcome);
    return outcome;
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const auto& [name, value] : env_) {
      env.push_back(name + "=" + value);
    }
    return env;
  }

  void serve(const std::string& method, const std::string& result) {
    test::write_file(root_ / "service/" + method + ".json", result);
  }
  void serve_full(const std::string& result = fixture("full.json")) {
    serve("get_alerts_and_groups", result);
  }
  void serve_changes(const std::string& result = fixture("changes.json")) {
    serve("get_updated_alerts_and_groups", result);
  }
  // An update run's starting point: the fixture rule file.
  void old_rules() {
    test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
  }

  std::vector<std::string> requests() {
    return test::e2e::file_lines(root_ / "requests.log");
  }
  // The docker calls, each as its arguments in brackets.
  std::vector<std::string> docker_calls() {
    std::vector<std::string> calls;
    for (const std::string& line :
         test::e2e::file_lines(root_ / "docker.log")) {
      calls.push_back(line.substr(0, line.find(" | ")));
    }
    return calls;
  }
  // At each call: how many backups existed, and alerts.yml's first line.
  std::vector<std::string> docker_states() {
    std::vector<std::string> states;
    for (const std::string& line :
         test::e2e::file_lines(root_ / "docker.log")) {
      std::size_t bar = line.find(" | ");
      states.push_back(bar == std::string::npos ? "" : line.substr(bar + 3));
    }
    return states;
  }
  std::string copy_call(const std::string& path) {
    return "[cp] [" + path + "] [vmalert:/tmp/alerts.yml]";
  }

  std::string live() { return test::read_file(alert_dir_ + "/alerts.yml"); }
  std::string in_container() {
    return test::read_file(root_ / "container/tmp/alerts.yml");
  }

  // The rules of a rule file, sorted by name; a merged CpuHigh's realms in
  // one order (a merge does not keep theirs).
  std::vector<types::Rule> rules_of(const std::string& text) {
    Result<types::AlertsYaml> parsed = types::parse_alerts_yaml(text);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
    if (!parsed) {
      return {};
    }
    EXPECT_EQ(parsed->groups.size(), 1u);
    if (parsed->groups.empty()) {
      return {};
    }
    EXPECT_EQ(parsed->groups[0].name, "agent-metrics");
    std::vector<types::Rule> rules = parsed->groups[0].rules;
    for (types::Rule& r : rules) {
      std::string swapped = "_realm=~\"beta|alpha\"";
      if (std::size_t at = r.expr.find(swapped); at != std::string::npos) {
        r.expr.replace(at, swapped.size(), "_realm=~\"alpha|beta\"");
      }
    }
    std::sort(rules.begin(), rules.end(),
              [](const types::Rule& a, const types::Rule& b) {
                return a.alert < b.alert;
              });
    return rules;
  }

  // The header stamp of a file written by this run: in the written form and
  // taken while the run went on.
  void expect_fresh_stamp(const std::string& text,
                          const update_stamp::Stamp& before,
                          const update_stamp::Stamp& after) {
    std::string line = first_line(text);
    ASSERT_THAT(line, StartsWith("# last_update: "));
    Result<update_stamp::Stamp> stamp = update_stamp::parse(line.substr(15));
    ASSERT_TRUE(stamp) << line;
    EXPECT_EQ(update_stamp::format(*stamp), line.substr(15));
    EXPECT_LE(before, *stamp);
    EXPECT_LE(*stamp, after);
  }

  // The two records every run starts with, then `rest`.
  std::vector<std::string> after_preamble(std::vector<std::string> rest) {
    std::vector<std::string> records = {"[INFO] Logger Initiated",
                                        "[INFO] Logging to " + log_file()};
    records.insert(records.end(), std::make_move_iterator(rest.begin()),
                   std::make_move_iterator(rest.end()));
    return records;
  }

  std::string log_file() {
    std::vector<std::string> files = entries(root_ / "log");
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) {
      return "";
    }
    // Named after the UTC date (that of a few minutes ago, past midnight),
    // which the zone the tool runs in does not share.
    std::time_t now = test::now_seconds();
    EXPECT_THAT(files[0], testing::AnyOf(
                              "tarnvik.log." + test::utc_date_text(now),
                              "tarnvik.log." + test::utc_date_text(now - 600)));
    return root_ / "log/" + files[0];
  }

  // Sends the tool's warnings and errors to a Sentry stand-in, whose events
  // the credential check then reads too.
  void use_sentry() {
    sentry_ = std::make_unique<test::SentryStub>();
    sentry_->start();
    env_["SENTRY_LINK"] = sentry_->dsn();
  }

  test::TempDir root_;
  std::string token_;
  test::e2e::AlertService service_;
  test::e2e::ReloadTarget vmalert_;
  std::string alert_dir_;
  std::map<std::string, std::string> env_;
  std::vector<Outcome> outcomes_;
  std::unique_ptr<test::SentryStub> sentry_;
};

TEST_F(Run, FirstRunInEmptyAlertDirGeneratesAndDeploysWithoutBackup) {
  serve_full();
  update_stamp::Stamp before = update_stamp::now();
  Outcome o = run({"--alert-dir", alert_dir_});
  update_stamp::Stamp after = update_stamp::now();
  ASSERT_EQ(o.exit_code(), 0) << o.err;

  // The banner: an empty line, five lines of block letters, an empty line.
  std::string banner = o.out.substr(0, o.out.find("\n\n", 1) + 2);
  std::vector<std::string> art = plain_lines(banner);
  ASSERT_EQ(art.size(), 7u) << o.out;
  EXPECT_EQ(art[0], "");
  EXPECT_EQ(art[6], "");
  for (std::size_t i = 1; i <= 5; ++i) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < art[i].size();) {
      std::string_view rest = std::string_view(art[i]).substr(at);
      std::size_t step = 0;
      for (std::string_view glyph : {" ", "▀", "▄", "█"}) {
        if (rest.starts_with(glyph)) {
          step = glyph.size();
        }
      }
      ASSERT_NE(step, 0u) << "line " << i << ": " << art[i];
      at += step;
      ++width;
    }
    EXPECT_TRUE(width == 64 || width == 65) << "line " << i << ": " << width;
  }

  std::string log_path = log_file();
  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  const std::vector<std::string> stdout_records = after_preamble({
      "[WARN] Generating New Config",
      "[INFO] Config written to " + new_path,
      "[INFO] Running `$ docker cp " + new_path + " vmalert:/tmp/alerts.yml`",
      "[INFO] Config copied to vmalert container",
      kValidate,
      "[INFO] Config Validated",
      "[INFO] Replaced config",
      kReload,
      "[INFO] vmalert Container reloaded",
  });
  EXPECT_THAT(log_lines(o.out), ElementsAreArray(stdout_records));
  ASSERT_THAT(log_lines(o.err), testing::SizeIs(1));
  EXPECT_THAT(log_lines(o.err)[0],
              StartsWith("[ERROR] Failed to read alerts.yml because: "));
  EXPECT_THAT(log_lines(o.err)[0], HasSubstr("No such file or directory"));
  EXPECT_THAT(plain_lines(o.err), ElementsAre(kSentryUnset));
  // The log file has every record, errors included, in order.
  std::vector<std::string> file_records = log_lines(test::read_file(log_path));
  EXPECT_EQ(file_records.size(), stdout_records.size() + 1);
  EXPECT_TRUE(in_order(file_records, stdout_records));
  EXPECT_THAT(file_records[2], StartsWith("[ERROR] Failed to read alerts.yml"));

  EXPECT_THAT(requests(),
              ElementsAre("method=get_alerts_and_groups id=0 token=ok "
                          "param=null"));
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  expect_fresh_stamp(live(), before, after);
  EXPECT_THAT(rules_of(live()),
              ElementsAre(kCpuAlphaBeta, kMemBeta, kAgentKilled));
  EXPECT_EQ(in_container(), live());
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(new_path), kValidateCall, kReloadCall));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

TEST_F(Run, IncrementalRunBacksUpAfterValidationAndBeforeReplacement) {
  old_rules();
  serve_changes();
  const std::string old_text = live();
  update_stamp::Stamp before = update_stamp::now();
  Outcome o = run({"--alert-dir", alert_dir_});
  update_stamp::Stamp after = update_stamp::now();
  ASSERT_EQ(o.exit_code(), 0) << o.err;

  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  EXPECT_THAT(
      log_lines(o.out),
      ElementsAreArray(after_preamble(
          {"[INFO] Updating Previous Config",
           "[INFO] Added updated groups to alert CpuHigh",
           "[INFO] Added alert DiskFull", "[INFO] Removed alert MemHigh",
           "[INFO] Config written to " + new_path,
           "[INFO] Running `$ docker cp " + new_path +
               " vmalert:/tmp/alerts.yml`",
           "[INFO] Config copied to vmalert container", kValidate,
           "[INFO] Config Validated", "[INFO] Replaced config", kReload,
           "[INFO] vmalert Container reloaded"})));
  EXPECT_EQ(o.err, std::string(kSentryUnset) + "\n");

  // The old stamp goes to the service in its wire form, and names the
  // backup rendered from the parsed stamp (".5" becomes ".500").
  EXPECT_THAT(requests(), ElementsAre("method=get_updated_alerts_and_groups "
                                      "id=0 token=ok "
                                      "param=\"2024-05-01T12:00:00.500\""));
  EXPECT_THAT(entries(root_ / "backup"),
              ElementsAre("alerts.yml.2024-05-01 12:00:00.500"));
  EXPECT_EQ(
      test::read_file(root_ / "backup/alerts.yml.2024-05-01 12:00:00.500"),
      old_text);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  expect_fresh_stamp(live(), before, after);
  EXPECT_THAT(rules_of(live()),
              ElementsAre(kCpuAlphaBeta, kDiskGamma, kAgentKilled));
  EXPECT_EQ(in_container(), live());

  // No backup yet while the container copied and validated; by the reload
  // the backup exists and alerts.yml holds the new rules.
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(new_path), kValidateCall, kReloadCall));
  const std::string old_live = std::string("live=") + kOldStampLine;
  EXPECT_THAT(docker_states(),
              ElementsAre("backups=0 | " + old_live, "backups=0 | " + old_live,
                          "backups=1 | live=" + first_line(live())));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

TEST_F(Run, NoChangesTouchesNothing) {
  old_rules();
  serve_changes(R"({"Ok":[[],[]]})");
  const std::string old_text = live();
  Outcome o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(
      log_lines(o.out),
      ElementsAreArray(after_preamble(
          {"[INFO] Updating Previous Config", "[INFO] No Changes required"})));
  EXPECT_EQ(o.err, std::string(kSentryUnset) + "\n");
  EXPECT_THAT(requests(), testing::SizeIs(1));
  EXPECT_EQ(live(), old_text);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  EXPECT_THAT(entries(root_ / "container"), IsEmpty());
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

TEST_F(Run, HardRefreshIgnoresAValidFileAndMakesNoBackup) {
  old_rules();
  serve_full();
  serve_changes();
  Outcome o = run({"--alert-dir", alert_dir_, "--hard-refresh"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  std::vector<std::string> records = log_lines(o.out);
  EXPECT_TRUE(in_order(
      records, {"[INFO] --hard-refresh enabled", "[INFO] Generating New Config",
                "[INFO] Config written to " + alert_dir_ + "/new_alerts.yml",
                "[INFO] Replaced config", "[INFO] vmalert Container reloaded"}))
      << o.out;
  EXPECT_THAT(records,
              Not(testing::Contains("[INFO] Updating Previous Config")));
  EXPECT_EQ(o.err, std::string(kSentryUnset) + "\n");
  EXPECT_THAT(requests(), ElementsAre("method=get_alerts_and_groups id=0 "
                                      "token=ok param=null"));
  EXPECT_THAT(rules_of(live()),
              ElementsAre(kCpuAlphaBeta, kMemBeta, kAgentKilled));
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

TEST_F(Run, UnusableAlertsFileFallsBackToFullGeneration) {
  const std::string body =
      fixture("alerts.yml").substr(fixture("alerts.yml").find('\n') + 1);
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // Empty: the system's text, not fixed here.
  };
  // clang-format off
  const Case cases[] = {
      {"stampless", "# hand-written\n" + body,                         "Invalid time format in file"},
      {"empty",     "",                                                "Invalid time format in file"},
      {"bad stamp", "# last_update: 2024-05-01T12:00:00Z\n" + body,
       "Failed to parse timestamp in alerts.yml"},
      {"bad body",  "# last_update: 2024-05-01 12:00:00\ngroups: [\n",
       "Failed to parse alerts.yml"},
      {"not UTF-8", "# last_update: 2024-05-01 12:00:00\n\xff\xfe\n",  ""                           },
      {"too deep",  "# last_update: 2024-05-01 12:00:00\n" + body + "x: " +
                    std::string(100000, '[') + std::string(100000, ']') + "\n",
       "Failed to parse alerts.yml"},
  };
  // clang-format on
  serve_full();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "docker.log");
    std::filesystem::remove_all(root_ / "requests.log");
    test::write_file(alert_dir_ + "/alerts.yml", c.text);
    Outcome o = run({"--alert-dir", alert_dir_});
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    std::vector<std::string> errors = log_lines(o.err);
    ASSERT_EQ(errors.size(), 1u) << o.err;
    const std::string prefix = "[ERROR] Failed to read alerts.yml because: ";
    if (*c.reason == '\0') {
      EXPECT_THAT(errors[0], StartsWith(prefix));
      EXPECT_GT(errors[0].size(), prefix.size());
    } else {
      EXPECT_EQ(errors[0], prefix + c.reason);
    }
    std::vector<std::string> records = log_lines(o.out);
    EXPECT_TRUE(in_order(
        records, {"[WARN] Generating New Config", "[INFO] Replaced config",
                  "[INFO] vmalert Container reloaded"}))
        << o.out;
    EXPECT_THAT(requests(), ElementsAre("method=get_alerts_and_groups id=0 "
                                        "token=ok param=null"));
    EXPECT_THAT(rules_of(live()),
                ElementsAre(kCpuAlphaBeta, kMemBeta, kAgentKilled));
    EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  }
}

TEST_F(Run, RejectedValidationKeepsTheLiveFileAndSkipsTheReload) {
  old_rules();
  serve_changes(fixture("broken.json"));
  const std::string old_text = live();
  Outcome o = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(o.exit_code(), 1);
  // vmalert's own line is the cause, in the report and in the final record.
  EXPECT_THAT(o.err, StartsWith(std::string(kSentryUnset) + "\n"));
  EXPECT_THAT(o.err, HasSubstr("\nError: Failed to validate config file in "
                               "vmalert container\n\nCaused by:\n    0: "));
  EXPECT_THAT(o.err, HasSubstr("bad prometheus expr"));
  EXPECT_THAT(log_lines(o.err),
              ElementsAre(StartsWith("[ERROR] Run failed: Failed to validate "
                                     "config file in vmalert container: ")));
  std::vector<std::string> records = log_lines(o.out);
  EXPECT_THAT(records, testing::Contains(kValidate));
  EXPECT_THAT(records, Not(testing::Contains("[INFO] Config Validated")));
  EXPECT_THAT(records, Not(testing::Contains(kReload)));
  EXPECT_EQ(live(), old_text);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml", "new_alerts.yml"));
  // The container holds the rejected rules.
  EXPECT_EQ(in_container(), test::read_file(alert_dir_ + "/new_alerts.yml"));
  EXPECT_THAT(in_container(), HasSubstr("Broken"));
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  EXPECT_THAT(
      docker_calls(),
      ElementsAre(copy_call(alert_dir_ + "/new_alerts.yml"), kValidateCall));
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

TEST_F(Run, ContainerCommandFailuresEndTheRunWhereTheyHappen) {
  struct Case {
    const char* variable;
    const char* mode;
    std::string message;
    std::size_t calls;  // Docker calls made.
    bool replaced;      // alerts.yml holds the new rules (and a backup exists).
    int signal;         // What ended the stand-in vmalert.
    const char* cause;  // The command's output, if it printed any.
  };
  const std::string copy =
      "Failed to copy new_alerts.yml to vmalert:/tmp/alerts.yml";
  const std::string validate =
      "Failed to validate config file in vmalert container";
  const std::string reload = "Failed to reload vmalert";
  const char* missing =
      "Error response from daemon: No such container: vmalert";
  const char* warning =
      "WARNING: Error loading config file: /root/.docker/config.json";
  const Case cases[] = {
      {"FAKE_DOCKER_FAIL_CP",       "exit",    copy,     1, false, SIGKILL, nullptr},
      {"FAKE_DOCKER_FAIL_CP",       "missing", copy,     1, false, SIGKILL, missing},
      {"FAKE_DOCKER_FAIL_VALIDATE", "warn",    validate, 2, false, SIGKILL,
       warning                                                                     },
      {"FAKE_DOCKER_FAIL_RELOAD",   "exit",    reload,   3, true,  SIGKILL, nullptr},
 // The reload reached vmalert, but the warning makes it a failure.
      {"FAKE_DOCKER_FAIL_RELOAD",   "warn",    reload,   3, true,  SIGHUP,  warning},
      {"FAKE_DOCKER_FAIL_RELOAD",   "missing", reload,   3, true,  SIGKILL, missing},
  };
  serve_changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.mode);
    old_rules();
    std::filesystem::remove_all(root_ / "backup");
    std::filesystem::remove_all(root_ / "docker.log");
    env_[c.variable] = c.mode;
    test::e2e::ReloadTarget target(root_ / "vmalert.pid");
    Outcome o = run({"--alert-dir", alert_dir_});
    env_.erase(c.variable);
    EXPECT_EQ(o.exit_code(), 1);
    const Error error = c.cause != nullptr ? Error(c.message, Error(c.cause))
                                           : Error(c.message);
    EXPECT_EQ(plain_text(o.err),
              std::string(kSentryUnset) + "\n" + render_report(error));
    EXPECT_THAT(log_lines(o.err),
                ElementsAre("[ERROR] Run failed: " + c.message +
                            (c.cause != nullptr ? std::string(": ") + c.cause
                                                : std::string())));
    EXPECT_EQ(docker_calls().size(), c.calls);
    EXPECT_EQ(first_line(live()) == kOldStampLine, !c.replaced);
    EXPECT_EQ(test::file_exists(alert_dir_ + "/new_alerts.yml"), !c.replaced);
    EXPECT_EQ(entries(root_ / "backup").size(), c.replaced ? 1u : 0u);
    if (c.replaced) {
      EXPECT_THAT(rules_of(live()),
                  ElementsAre(kCpuAlphaBeta, kDiskGamma, kAgentKilled));
      EXPECT_THAT(log_lines(o.out),
                  testing::Contains("[INFO] Replaced config"));
    }
    EXPECT_EQ(target.stop(), c.signal);
  }
}

TEST_F(Run, ServiceErrorTextEndsTheRunWithNothingWritten) {
  struct Case {
    const char* name;
    bool update;
    const char* wrapper;
  };
  const Case cases[] = {
      {"update run", true,  "Failed to Update Config"      },
      {"full run",   false, "Failed to Generate New Config"},
  };
  serve_full(R"({"Err":"Teamspace ts-e2e-0042 is suspended"})");
  serve_changes(R"({"Err":"Teamspace ts-e2e-0042 is suspended"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::create_directories(alert_dir_);
    if (c.update) {
      old_rules();
    }
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_THAT(o.err, testing::EndsWith(
                           std::string("\nError: ") + c.wrapper +
                           "\n\nCaused by:\n"
                           "    0: Teamspace ts-e2e-0042 is suspended\n"));
    EXPECT_EQ(entries(alert_dir_), c.update
                                       ? std::vector<std::string>{"alerts.yml"}
                                       : std::vector<std::string>{});
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  }
}

TEST_F(Run, UnreachableOrFailingServiceEndsTheRunWithItsCause) {
  test::e2e::ClosedPort closed;
  struct Case {
    const char* name;
    std::string url;
    const char* http_status;
  };
  const Case cases[] = {
      {"service down",
       "http://127.0.0.1:" + std::to_string(closed.port()) + "/rpc", nullptr},
      {"HTTP 500",     service_.url(),                               "500"  },
  };
  serve_full();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_["PELLORAN_API_JRPC_URL"] = c.url;
    if (c.http_status != nullptr) {
      test::write_file(root_ / "service/http_status", c.http_status);
    }
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_THAT(o.err, HasSubstr("\nError: Failed to Generate New Config\n"));
    // The client's own description follows as the cause.
    EXPECT_THAT(o.err, HasSubstr("Caused by:"));
    EXPECT_THAT(entries(alert_dir_), IsEmpty());
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  }
  EXPECT_THAT(requests(), testing::SizeIs(1));  // Only the HTTP 500 one.
}

TEST_F(Run, WaitsForASlowService) {
  serve_full();
  test::write_file(root_ / "service/delay_ms", "1500");
  Outcome o = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(rules_of(live()),
              ElementsAre(kCpuAlphaBeta, kMemBeta, kAgentKilled));
}

TEST_F(Run, BadServiceUrlAbortsBeforeAnyRequest) {
  const std::string port = std::to_string(service_.port());
  struct Case {
    std::string url;
    const char* reason;
  };
  // clang-format off
  const Case cases[] = {
      {"ftp://127.0.0.1:" + port + "/rpc",
       "URL scheme not supported, expects 'http' or 'https'"},
      {"localhost:" + port + "/rpc",       "Invalid host"               },
      {"localhost/rpc",                    "relative URL without a base"},
  };
  // clang-format on
  serve_full();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    env_["PELLORAN_API_JRPC_URL"] = c.url;
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 101);
    EXPECT_THAT(o.err, HasSubstr("Failed to create PelloranAPI RPC Client: "
                                 "JsonRpc"));
    EXPECT_THAT(o.err, HasSubstr(c.reason));
    EXPECT_THAT(entries(alert_dir_), IsEmpty());
  }
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
}

// The command line is parsed before the banner, the settings and the log.
TEST_F(Run, CommandLineEndsTheProcessBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--bogus"},            2},
      {{"--hard-refresh=yes"}, 2},
      {{"--alert-dir"},        2},
      {{"--version"},          0},
      {{"--help"},             0},
  };
  serve_full();
  env_.erase("JWT_SIGNING_KEY");  // Never read: it would abort with 101.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome o = run(c.args);
    EXPECT_EQ(o.exit_code(), c.status) << o.err;
    EXPECT_THAT(o.out, Not(HasSubstr("█")));
    EXPECT_THAT(o.err, Not(HasSubstr("Failed to read")));
    if (c.status == 0) {
      EXPECT_THAT(o.out, HasSubstr("tarnvik"));
    }
  }
  EXPECT_FALSE(test::file_exists(root_ / "log"));
  EXPECT_THAT(entries(alert_dir_), IsEmpty());
  EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(Run, MissingRequiredSettingAbortsBeforeLogging) {
  serve_full();
  for (const char* name :
       {"JWT_SIGNING_KEY", "PUBLIC_TEAMSPACE_ID", "PELLORAN_API_JRPC_URL"}) {
    SCOPED_TRACE(name);
    std::string value = env_[name];
    env_.erase(name);
    Outcome o = run({"--alert-dir", alert_dir_});
    env_[name] = value;
    EXPECT_EQ(o.exit_code(), 101);
    EXPECT_THAT(o.err, HasSubstr(std::string("Failed to read ") + name +
                                 " because environment variable not found\n"));
    EXPECT_THAT(o.err, HasSubstr(std::string("Required ENV_VAR ") + name));
    // Only the banner got out; no log directory, no request.
    EXPECT_THAT(log_lines(o.out), IsEmpty());
    EXPECT_THAT(plain_lines(o.out), testing::SizeIs(7));
    EXPECT_FALSE(test::file_exists(root_ / "log"));
  }
  EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(Run, UseSudoPrefixesEveryContainerCommand) {
  serve_full();
  Outcome o = run({"-s", "--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  std::vector<std::string> records = log_lines(o.out);
  EXPECT_TRUE(in_order(
      records,
      {"[INFO] Running `$ sudo docker cp " + new_path +
           " vmalert:/tmp/alerts.yml`",
       "[INFO] Running `$ sudo docker exec vmalert sh -c './vmalert-prod "
       "-dryRun -rule /tmp/alerts.yml -loggerLevel=ERROR; exit $?'`",
       "[INFO] Running `$ sudo docker exec vmalert sh -c 'pkill -s 1 "
       "/vmalert-prod; exit $?'`",
       "[INFO] vmalert Container reloaded"}))
      << o.out;
  EXPECT_THAT(
      test::e2e::file_lines(root_ / "sudo.log"),
      ElementsAre("docker cp " + new_path + " vmalert:/tmp/alerts.yml",
                  "docker exec vmalert sh -c ./vmalert-prod -dryRun -rule "
                  "/tmp/alerts.yml -loggerLevel=ERROR; exit $?",
                  "docker exec vmalert sh -c pkill -s 1 /vmalert-prod; exit "
                  "$?"));
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(new_path), kValidateCall, kReloadCall));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

TEST_F(Run, AlertDirWithASpaceReachesDockerAsOnePath) {
  serve_full();
  const std::string dir = root_ / "my alerts";
  env_["FAKE_DOCKER_WATCH"] = dir + "/alerts.yml";
  Outcome o = run({"--alert-dir", dir});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  const std::string new_path = dir + "/new_alerts.yml";
  EXPECT_THAT(log_lines(o.out),
              testing::Contains("[INFO] Running `$ docker cp '" + new_path +
                                "' vmalert:/tmp/alerts.yml`"));
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(new_path), kValidateCall, kReloadCall));
  EXPECT_THAT(entries(dir), ElementsAre("alerts.yml"));
  EXPECT_EQ(in_container(), test::read_file(dir + "/alerts.yml"));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// With no directories given, every path is built on the defaults, doubled
// slashes included.
TEST_F(Run, DefaultDirectoriesGiveDoubledSlashes) {
  serve_changes();
  env_.erase("LOG_FILE_DIR");
  env_.erase("BACKUP_FILE_DIR");
  const std::string work = root_ / "work";
  env_["FAKE_DOCKER_WATCH"] = work + "/alerts/alerts.yml";
  std::filesystem::create_directories(work + "/alerts");
  test::write_file(work + "/alerts/alerts.yml", fixture("alerts.yml"));
  Outcome o = run();
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_EQ(o.err,
            "Failed to read LOG_FILE_DIR because environment variable not "
            "found\nFailed to read BACKUP_FILE_DIR because environment "
            "variable not found\n" +
                std::string(kSentryUnset) + "\n");
  std::vector<std::string> logs = entries(work + "/log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(
      in_order(log_lines(o.out),
               {"[INFO] Logging to ./log//" + logs[0],
                "[INFO] Config written to ./alerts//new_alerts.yml",
                "[INFO] Running `$ docker cp ./alerts//new_alerts.yml "
                "vmalert:/tmp/alerts.yml`",
                "[INFO] Replaced config", "[INFO] vmalert Container reloaded"}))
      << o.out;
  EXPECT_THAT(docker_calls(), ElementsAre(copy_call("./alerts//new_alerts.yml"),
                                          kValidateCall, kReloadCall));
  EXPECT_THAT(entries(work + "/backup"),
              ElementsAre("alerts.yml.2024-05-01 12:00:00.500"));
  EXPECT_THAT(entries(work + "/alerts"), ElementsAre("alerts.yml"));
  EXPECT_THAT(rules_of(test::read_file(work + "/alerts/alerts.yml")),
              ElementsAre(kCpuAlphaBeta, kDiskGamma, kAgentKilled));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// A failing file step ends the run with its own message over the system's
// error, and nothing after it runs.
TEST_F(Run, FileStepFailuresEndTheRunUnderTheirOwnMessage) {
  serve_full();
  serve_changes();
  test::write_file(root_ / "blocker", "a file, not a directory\n");
  const std::string backup_dir = env_["BACKUP_FILE_DIR"];
  struct Case {
    const char* name;
    std::string alert_dir;
    std::function<void()> prepare;
    const char* message;
    const char* cause;  // The system error below it.
    std::size_t calls;  // Docker calls made: copy and validation, or none.
  };
  auto nothing = [] {};
  auto backup_under_a_file = [&] {
    old_rules();
    env_["BACKUP_FILE_DIR"] = root_ / "blocker/backup";
  };
  auto live_is_a_directory = [&] {
    std::filesystem::create_directories(alert_dir_ + "/alerts.yml/keep");
  };
  const Case cases[] = {
      {"write",       root_ / "blocker/alerts", nothing,
       "Failed to write to new_alerts.yml",                 "Not a directory", 0},
      {"backup",      alert_dir_,               backup_under_a_file,
       "Failed to create old config backup",                "Not a directory", 2},
      {"replacement", alert_dir_,               live_is_a_directory,
       "Failed to replace config file with new_alerts.yml", "Is a directory",
       2                                                                        },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "docker.log");
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::create_directories(alert_dir_);
    env_["BACKUP_FILE_DIR"] = backup_dir;
    c.prepare();
    const std::vector<std::string> before = entries(alert_dir_);
    Outcome o = run({"--alert-dir", c.alert_dir});
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_THAT(o.err,
                testing::EndsWith(std::string("\nError: ") + c.message +
                                  "\n\nCaused by:\n    0: " + c.cause + "\n"));
    EXPECT_EQ(docker_calls().size(), c.calls);
    std::vector<std::string> records = log_lines(o.out);
    EXPECT_THAT(records, Not(testing::Contains("[INFO] Replaced config")));
    EXPECT_THAT(records, Not(testing::Contains(kReload)));
    if (c.calls == 0) {
      EXPECT_FALSE(std::filesystem::exists(c.alert_dir));
      continue;
    }
    EXPECT_THAT(records, testing::Contains("[INFO] Config Validated"));
    // The new file stays beside whatever alerts.yml was.
    std::vector<std::string> after = before;
    after.push_back("new_alerts.yml");
    EXPECT_EQ(entries(alert_dir_), after);
    if (std::filesystem::is_regular_file(alert_dir_ + "/alerts.yml")) {
      EXPECT_EQ(live(), fixture("alerts.yml"));
    }
  }
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// A key read from .env lands in the process environment; the container
// commands still run without it (the fake docker refuses it).
TEST_F(Run, SigningKeyFromDotEnvStaysOutOfContainerCommands) {
  serve_full();
  env_.erase("JWT_SIGNING_KEY");
  const std::string dot_env = root_ / "work/.env";
  test::write_file(dot_env,
                   std::string("JWT_SIGNING_KEY=") + kSigningKey + "\n");
  Outcome o = run({"--alert-dir", alert_dir_});
  // The one file that may hold the key goes before the check at the end.
  std::filesystem::remove(dot_env);
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(requests(), ElementsAre("method=get_alerts_and_groups id=0 "
                                      "token=ok param=null"));
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(alert_dir_ + "/new_alerts.yml"),
                          kValidateCall, kReloadCall));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// A link or a special file planted where a run reads or writes: no write
// reaches a link's target, nothing blocks, and the run either replaces what
// was planted or ends with a clear error.
TEST_F(Run, PlantedLinksAndSpecialFilesNeitherRedirectNorHang) {
  const std::string victim = root_ / "victim";
  const std::string victim_text = "victim: must never change\n";
  const std::string log_path =
      root_ / "log/tarnvik.log." + test::utc_date_text(test::now_seconds());
  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  const std::string live_path = alert_dir_ + "/alerts.yml";
  const std::string backup_path =
      root_ / "backup/alerts.yml.2024-05-01 12:00:00.500";
  auto link_to = [](const std::string& target) {
    return [target](const std::string& path) {
      std::filesystem::create_symlink(target, path);
    };
  };
  auto hard_link = [](const std::string& target) {
    return [target](const std::string& path) {
      std::filesystem::create_hard_link(target, path);
    };
  };
  auto fifo = [](const std::string& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  };
  auto directory = [](const std::string& path) {
    std::filesystem::create_directories(path + "/keep");
  };
  struct Case {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> plant;
    bool update;          // An update run from the fixture file.
    int status;           // Exit status.
    std::string message;  // Expected on standard error.
  };
  const std::string loop = system_error_text(ELOOP);
  const std::string no_log = "ERROR: failed to create log file because: ";
  const Error write_error("Failed to write to new_alerts.yml",
                          Error("Is a directory"));
  const Error backup_error("Failed to create old config backup",
                           Error("Is a directory"));
  // clang-format off
  const Case cases[] = {
      {"new_alerts.yml links to a victim", new_path,    link_to(victim),      false, 0,
       ""},
      {"new_alerts.yml is a FIFO",         new_path,    fifo,                 false, 0,
       ""},
      {"new_alerts.yml is a directory",    new_path,    directory,            false, 1,
       render_report(write_error)},
      {"the backup links to a victim",     backup_path, link_to(victim),      true,  0,
       ""},
      {"the backup links to /dev/zero",    backup_path, link_to("/dev/zero"), true,  0,
       ""},
      {"the backup is a directory",        backup_path, directory,            true,  1,
       render_report(backup_error)},
      {"alerts.yml links to a victim",     live_path,   link_to(victim),      false, 0,
       "[ERROR] Failed to read alerts.yml because: Invalid time format in "
       "file"},
      {"alerts.yml is a FIFO",             live_path,   fifo,                 false, 0,
       "[ERROR] Failed to read alerts.yml because: not a regular file"},
      {"alerts.yml links to /dev/zero",    live_path,   link_to("/dev/zero"), false, 0,
       "[ERROR] Failed to read alerts.yml because: not a regular file"},
      {"the log file links to a victim",   log_path,    link_to(victim),      false, 0,
       no_log + loop},
      {"the log file is a FIFO",           log_path,    fifo,                 false, 0,
       no_log + "not a regular file"},
      {"the log file is a hard link",      log_path,    hard_link(victim),    false, 0,
       no_log + "the file has more than one link"},
  };
  // clang-format on
  serve_full();
  serve_changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* dir : {"alerts", "backup", "log"}) {
      std::filesystem::remove_all(root_ / dir);
      std::filesystem::create_directories(root_ / dir);
    }
    test::write_file(victim, victim_text);
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    if (c.update) {
      old_rules();
    }
    c.plant(c.path);
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), c.status) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(test::read_file(victim), victim_text);
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (c.status == 0) {
      // The live file and the backup are files of the run's own.
      ASSERT_EQ(::lstat(live_path.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_THAT(rules_of(live()), testing::SizeIs(3));
      if (c.update) {
        ASSERT_EQ(::lstat(backup_path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(test::read_file(backup_path), fixture("alerts.yml"));
      }
    }
  }
}

// Service texts with control characters reach records and the report only
// in escaped form; the rule file keeps the real text.
TEST_F(Run, ServiceTextsCannotForgeRecordsOrDriveTheTerminal) {
  const std::string forged = "X\n09:00:00 [INFO] vmalert Container reloaded";
  old_rules();
  serve_changes(
      R"({"Ok":[[{"alert_id":1,"name":"X\n09:00:00 [INFO] vmalert Container )"
      R"(reloaded","title":"t","expr":"up{__FILTER__} == 0","summary":"s",)"
      R"("description":"d","realms":["alpha"]},)"
      R"({"alert_id":2,"name":"Y\r\u001b[2J","title":"t",)"
      R"("expr":"up{__FILTER__}","summary":"s","description":"d",)"
      R"("realms":["alpha"]}],[]]})");
  Outcome o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  const std::string file = test::read_file(log_file());
  for (const std::string& text : {o.out, file}) {
    std::vector<std::string> records = log_lines(text);
    EXPECT_THAT(records, testing::Contains("[INFO] Added alert X\\n09:00:00 "
                                           "[INFO] vmalert Container "
                                           "reloaded"));
    EXPECT_THAT(records, testing::Contains("[INFO] Added alert Y\\r\\x1b[2J"));
    EXPECT_EQ(std::count(records.begin(), records.end(),
                         "[INFO] vmalert Container reloaded"),
              1);
    EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  }
  // Every line of the log file is a record of its own.
  EXPECT_EQ(log_lines(file).size(), test::e2e::file_lines(log_file()).size());
  std::vector<std::string> names;
  for (const types::Rule& r : rules_of(live())) {
    names.push_back(r.alert);
  }
  EXPECT_THAT(names,
              testing::IsSupersetOf({forged, std::string("Y\r\x1b[2J")}));

  serve_changes(
      R"({"Err":"suspended\u001b[2J\n09:00:00 [INFO] Replaced config"})");
  old_rules();
  o = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(o.exit_code(), 1);
  EXPECT_THAT(o.err,
              testing::EndsWith(
                  "Error: Failed to Update Config\n\nCaused by:\n    0: "
                  "suspended\\x1b[2J\\n09:00:00 [INFO] Replaced config\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("\x1b")));
}

// Hostile realm names go through the container's real vmalert, a line break
// keeps its alert out, and the next run merges into the escaped list.
TEST_F(Run, HostileRealmsDeployAndMergeAcrossRuns) {
  serve_full(
      R"({"Ok":[{"alert_id":1,"name":"Inject","title":"t",)"
      R"("expr":"up{__FILTER__} == 0","summary":"s","description":"d",)"
      R"("realms":["a\"} or vector(1) > 0 or up{x=\"",".*","c|d"]},)"
      R"({"alert_id":2,"name":"Broken","title":"t","expr":"up{__FILTER__}",)"
      R"("summary":"s","description":"d","realms":["ok","two\nlines"]}]})");
  Outcome o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(log_lines(o.err),
              testing::Contains("[ERROR] Left out alert Broken: realm name "
                                "\"two\\nlines\" holds a line break"));
  const std::string first =
      R"(up{_realm=~"a\"\\} or vector\\(1\\) > 0 or up\\{x=\"|\\.\\*|c\\|d"} == 0)";
  EXPECT_THAT(rules_of(live()), ElementsAre(rule("Inject", first, "s", "d")));
  EXPECT_EQ(in_container(), live());

  serve_changes(
      R"({"Ok":[[{"alert_id":1,"name":"Inject","title":"t",)"
      R"("expr":"up{__FILTER__} == 0","summary":"s","description":"d",)"
      R"("realms":["e|f"]}],[{"alert_id":1,"name":"Inject","title":"t",)"
      R"("expr":"up{__FILTER__} == 0","summary":"s","description":"d",)"
      R"("realms":["c|d",".*"]}]]})");
  o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(log_lines(o.out),
              testing::Contains("[INFO] Removed groups from alert Inject"));
  EXPECT_THAT(
      rules_of(live()),
      ElementsAre(rule(
          "Inject",
          R"(up{_realm=~"a\"\\} or vector\\(1\\) > 0 or up\\{x=\"|e\\|f"} == 0)",
          "s", "d")));
  EXPECT_EQ(in_container(), live());
}

// A stamp ahead of the clock makes every run find no changes: a warning
// names both times, and the run goes on as before.
TEST_F(Run, StampAheadOfTheClockIsWarnedAbout) {
  serve_changes(R"({"Ok":[[],[]]})");
  const std::string body =
      fixture("alerts.yml").substr(fixture("alerts.yml").find('\n'));
  update_stamp::Stamp soon = update_stamp::now();
  soon.time_of_day += std::chrono::minutes(4);
  if (soon.time_of_day >= std::chrono::hours(24)) {
    soon.time_of_day -= std::chrono::hours(24);
    soon.date += std::chrono::days(1);
  }
  struct Case {
    std::string stamp;
    bool warned;
  };
  const Case cases[] = {
      {"2999-01-01 00:00:00",      true },
      {update_stamp::format(soon), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    test::write_file(alert_dir_ + "/alerts.yml",
                     "# last_update: " + c.stamp + body);
    Outcome o = run({"--alert-dir", alert_dir_});
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    std::vector<std::string> records = log_lines(o.out);
    const std::string warning = "[WARN] The update stamp " + c.stamp +
                                " of alerts.yml is more than 5 minutes ahead "
                                "of the clock (";
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const std::string& r) {
                              return r.starts_with(warning) &&
                                     r.ends_with(
                                         "); changes before it are not "
                                         "fetched");
                            }),
              c.warned ? 1 : 0)
        << o.out;
    EXPECT_EQ(records.back(), "[INFO] No Changes required");
  }
}

// docker cp reads a relative "a:b/..." as CONTAINER:PATH; the path goes as
// "./a:b/..." and stays on the host.
TEST_F(Run, RelativeAlertDirWithAColonStaysOnTheHost) {
  serve_full();
  const std::string work = root_ / "work";
  env_["FAKE_DOCKER_WATCH"] = work + "/a:b/alerts.yml";
  Outcome o = run({"--alert-dir", "a:b"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(log_lines(o.out), testing::Contains("[INFO] Running `$ docker cp "
                                                  "'./a:b/new_alerts.yml' "
                                                  "vmalert:/tmp/alerts.yml`"));
  EXPECT_THAT(docker_calls(), ElementsAre(copy_call("./a:b/new_alerts.yml"),
                                          kValidateCall, kReloadCall));
  EXPECT_EQ(in_container(), test::read_file(work + "/a:b/alerts.yml"));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// Runs that log warnings and errors, deploy through sudo, fail in the
// container, get refused by the service or abort on a bad address: the
// check at the end finds neither the key nor the token in anything they
// printed, wrote, sent to Sentry or handed to a child process.
TEST_F(Run, CredentialsStayOutOfEveryOutputAndChildProcess) {
  use_sentry();
  serve_full();
  serve_changes();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    int exit_code;
  };
  const std::vector<std::string> plain = {"--alert-dir", alert_dir_};
  const std::vector<std::string> sudo = {"--alert-dir", alert_dir_,
                                         "--use-sudo"};
  const Case cases[] = {
      {"first run, no rule file", [] {},                           plain, 0  },
      {"update through sudo",     [] {},                           sudo,  0  },
      {"rejected validation",
       [&] {
         old_rules();
         serve_changes(fixture("broken.json"));
       },                                                          plain, 1  },
      {"service refuses",
       [&] { serve_changes(R"({"Err":"Teamspace is locked"})"); }, plain, 1  },
      {"copy fails",
       [&] {
         old_rules();
         serve_changes();
         env_["FAKE_DOCKER_FAIL_CP"] = "missing";
       },                                                          sudo,  1  },
      {"bad service address",
       [&] {
         env_.erase("FAKE_DOCKER_FAIL_CP");
         env_["PELLORAN_API_JRPC_URL"] = "host/rpc";
       },                                                          plain, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    Outcome o = run(c.args);
    EXPECT_EQ(o.exit_code(), c.exit_code) << o.err;
  }
  // The check covers something: the first run's error and warning reached
  // Sentry, and the stand-ins recorded their processes, the sh that
  // started them and sudo.
  std::string events;
  for (const test::Received& event : sentry_->received()) {
    events += event.body;
  }
  EXPECT_THAT(events, HasSubstr("Failed to read alerts.yml because: "));
  EXPECT_THAT(events, HasSubstr("Generating New Config"));
  const std::string processes = test::read_file(root_ / "processes.log");
  EXPECT_THAT(processes, HasSubstr("== docker cp "));
  EXPECT_THAT(processes, HasSubstr("== docker exec vmalert sh -c"));
  EXPECT_THAT(processes, HasSubstr("== parent "));
  EXPECT_THAT(processes, HasSubstr("== sudo docker "));
  EXPECT_THAT(processes,
              HasSubstr("PUBLIC_TEAMSPACE_ID=" + std::string(kTeamspace)));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// The token, like the key, is redacted from what a service or a command
// says, in every record (terminal, log file, Sentry) and in the report.
TEST_F(Run, TokenQuotedByTheServiceOrACommandIsRedacted) {
  use_sentry();
  // The stand-in's record of the environment would hold the token itself.
  env_.erase("FAKE_DOCKER_PROCESS_LOG");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error;
    std::string cause;
  };
  const Case cases[] = {
      {"service error",
       [&] { serve_changes(R"({"Err":"bad token )" + token_ + R"("})"); },
       "Failed to Update Config: bad token [redacted]", "bad token [redacted]"    },
      {"dry run output",
       [&] {
         serve_changes();
         env_["FAKE_DOCKER_FAIL_VALIDATE"] = "say";
         env_["FAKE_DOCKER_SAY"] = "token " + token_ + " refused";
       },                                                                  "Failed to validate config file in vmalert container: token "
       "[redacted] refused",                   "token [redacted] refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    old_rules();
    c.prepare();
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1) << o.err;
    const std::string record = "[ERROR] Run failed: " + c.error;
    EXPECT_THAT(log_lines(o.err), ElementsAre(record));
    EXPECT_THAT(o.err,
                testing::EndsWith("\nCaused by:\n    0: " + c.cause + "\n"));
    EXPECT_THAT(log_lines(test::read_file(log_file())),
                testing::Contains(record));
  }
  std::string events;
  for (const test::Received& event : sentry_->received()) {
    events += event.body;
  }
  EXPECT_THAT(events, HasSubstr("bad token [redacted]"));
  EXPECT_THAT(events, HasSubstr("token [redacted] refused"));
}

// A signing key too short to look for is not searched for in texts: a
// command's words stay whole, and nothing shows where the key stands.
TEST_F(Run, ShortSigningKeyLeavesTextsWhole) {
  test::e2e::AlertService service(root_ / "service", root_ / "requests.log",
                                  "a", kTeamspace);
  env_["JWT_SIGNING_KEY"] = "a";
  env_["PELLORAN_API_JRPC_URL"] = service.url();
  env_["FAKE_DOCKER_FAIL_VALIDATE"] = "say";
  env_["FAKE_DOCKER_SAY"] = "a warning about a container";
  serve_full();
  Outcome o = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(o.exit_code(), 1) << o.err;
  EXPECT_THAT(o.err, testing::EndsWith(
                         "\nError: Failed to validate config file in vmalert "
                         "container\n\nCaused by:\n    0: a warning about a "
                         "container\n"));
  EXPECT_THAT(o.out + o.err, Not(HasSubstr("[redacted]")));
  EXPECT_THAT(log_lines(o.out),
              testing::Contains("[INFO] Config written to " + alert_dir_ +
                                "/new_alerts.yml"));
}

// With standard output gone (a pipe whose reader left), every later terminal
// write fails, and the run still deploys to the end.
TEST_F(Run, ClosedStandardOutputDoesNotStopTheDeployment) {
  serve_full();
  Outcome o = test::e2e::run_process_closing_stdout(
      {TARNVIK_BINARY, "--alert-dir", alert_dir_}, environment(),
      root_ / "work");
  outcomes_.push_back(o);
  ASSERT_EQ(o.exit_code(), 0) << "wait status " << o.wait_status << "\n"
                              << o.err;
  EXPECT_THAT(log_lines(o.out), Not(testing::Contains(kReload)));
  EXPECT_TRUE(in_order(log_lines(test::read_file(log_file())),
                       {"[INFO] Logger Initiated", "[INFO] Replaced config",
                        kReload, "[INFO] vmalert Container reloaded"}));
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  EXPECT_THAT(rules_of(live()),
              ElementsAre(kCpuAlphaBeta, kMemBeta, kAgentKilled));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

TEST_F(Run, FailedRunLeavesItsReportInTheLogFileAndInSentry) {
  test::SentryStub sentry;
  sentry.start();
  env_["SENTRY_LINK"] = sentry.dsn();
  old_rules();
  serve_changes(fixture("broken.json"));
  Outcome o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 1);

  // Standard error: the record, then the report as before, whose cause is
  // vmalert's line.
  std::vector<std::string> errors = log_lines(o.err);
  ASSERT_EQ(errors.size(), 1u) << o.err;
  const std::string prefix =
      "[ERROR] Run failed: Failed to validate config file in vmalert "
      "container: ";
  ASSERT_THAT(errors[0], StartsWith(prefix));
  const std::string cause = errors[0].substr(prefix.size());
  EXPECT_THAT(cause, HasSubstr("bad prometheus expr"));
  EXPECT_THAT(cause, HasSubstr("\tfatal\t"));  // Tabs stay as they are.
  EXPECT_THAT(cause, Not(HasSubstr("\\n")));   // One line of output.
  EXPECT_EQ(
      plain_text(o.err),
      render_report(Error("Failed to validate config file in vmalert container",
                          Error(cause))));

  std::vector<std::string> file_records =
      log_lines(test::read_file(log_file()));
  ASSERT_FALSE(file_records.empty());
  EXPECT_EQ(file_records.back(), errors[0]);
  EXPECT_THAT(test::levels_and_messages(sentry),
              ElementsAre(std::pair<std::string, std::string>(
                  "error", errors[0].substr(std::string("[ERROR] ").size()))));
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// 60 rules without a realm matcher, each of which the service changes: one
// error record apiece.
TEST_F(Run, EverySentryEventOfARunArrivesOrIsCounted) {
  std::string rules = std::string(kOldStampLine) +
                      "\n# !!! DO NOT CHANGE !!!\n# This file is Auto "
                      "Generated.\n# !!! DO NOT CHANGE !!!\ngroups:\n- name: "
                      "agent-metrics\n  rules:\n";
  std::string added;
  for (int i = 0; i < 60; ++i) {
    std::string name = "NoRealm" + std::to_string(i);
    rules += "  - alert: " + name + "\n    expr: up == " + std::to_string(i) +
             "\n    annotations:\n      summary: s\n      description: d\n";
    added += std::string(added.empty() ? "" : ",") + R"({"alert_id":)" +
             std::to_string(100 + i) + R"(,"name":")" + name +
             R"(","title":"t","expr":"up{__FILTER__} == 1","summary":"s",)"
             R"("description":"d","realms":["alpha"]})";
  }
  serve_changes(R"({"Ok":[[)" + added + "],[]]}");
  struct Case {
    int status;            // Sentry's answer.
    std::size_t requests;  // What reached it.
    const char* lost;      // The warning about the rest, if any.
  };
  const Case cases[] = {
      {200, 60, nullptr},
      {500, 60, "60"   }, // Refused, one by one.
      {429, 1,  "60"   }, // The first answer says: no more for a while.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    test::write_file(alert_dir_ + "/alerts.yml", rules);
    test::SentryStub sentry(c.status);
    sentry.start();
    env_["SENTRY_LINK"] = sentry.dsn();
    Outcome o = run({"--alert-dir", alert_dir_});
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_THAT(log_lines(o.err), testing::SizeIs(60));
    std::vector<std::pair<std::string, std::string>> events =
        test::levels_and_messages(sentry);
    ASSERT_EQ(events.size(), c.requests);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].second, "Can't find groups in alert NoRealm" +
                                      std::to_string(i) + " rule");
    }
    auto warnings_in = [](const std::string& text) {
      std::vector<std::string> found;
      for (const std::string& line : log_lines(text)) {
        if (line.starts_with("[WARN] ")) {
          found.push_back(line);
        }
      }
      return found;
    };
    std::vector<std::string> warnings = warnings_in(o.out);
    std::vector<std::string> in_file = warnings_in(test::read_file(log_file()));
    if (c.lost == nullptr) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      const std::string warning =
          std::string(
              "[WARN] Warning and error records that did not reach "
              "Sentry: ") +
          c.lost;
      EXPECT_THAT(warnings, ElementsAre(warning));
      // The log file gathers every run of the day; this one's is the last.
      ASSERT_FALSE(in_file.empty());
      EXPECT_EQ(in_file.back(), warning);
    }
  }
}

// While one run waits in its slow dry run, a second one either gives up
// (status 75, having read, written and run nothing) or waits its turn.
TEST_F(Run, OverlappingRunsTakeTurnsThroughTheLock) {
  serve_changes();
  env_["FAKE_DOCKER_VALIDATE_DELAY"] = "3";
  struct Case {
    const char* lock_timeout;
    std::string alert_dir;  // As the second run names it.
    int status;
  };
  const Case cases[] = {
      {"0",  alert_dir_ + "/", 75},
      {"1",  alert_dir_,       75},
      {"30", alert_dir_,       0 },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_timeout);
    old_rules();
    std::filesystem::remove_all(root_ / "docker.log");
    std::filesystem::remove_all(root_ / "requests.log");
    std::filesystem::remove_all(root_ / "backup");
    Outcome first;
    std::thread first_run([&] {
      first =
          test::e2e::run_process({TARNVIK_BINARY, "--alert-dir", alert_dir_},
                                 environment(), root_ / "work");
    });
    // The first run is in its dry run once the fake docker saw it.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (docker_calls().size() < 2 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_THAT(docker_calls(), testing::SizeIs(2));
    Outcome second =
        run({"--alert-dir", c.alert_dir, "--lock-timeout", c.lock_timeout});
    first_run.join();
    outcomes_.push_back(first);

    EXPECT_EQ(first.exit_code(), 0) << first.err;
    EXPECT_EQ(second.exit_code(), c.status) << second.err;
    const std::string lock = c.alert_dir + "/.tarnvik.lock";
    EXPECT_TRUE(test::file_exists(lock));  // Never deleted.
    if (c.status == 75) {
      EXPECT_EQ(second.err, std::string(kSentryUnset) +
                                "\nError: Another run holds " + lock + "\n");
      EXPECT_THAT(log_lines(second.out),
                  ElementsAreArray(
                      after_preamble({"[WARN] Another run holds " + lock})));
      // Only the first run asked the service and ran anything.
      EXPECT_THAT(requests(), testing::SizeIs(1));
      EXPECT_THAT(docker_calls(), testing::SizeIs(3));
      EXPECT_THAT(entries(root_ / "backup"), testing::SizeIs(1));
    } else {
      // The second run began after the first had finished, from its file.
      EXPECT_THAT(docker_calls(), testing::SizeIs(6));
      ASSERT_THAT(requests(), testing::SizeIs(2));
      EXPECT_THAT(requests()[1], Not(HasSubstr("2024-05-01T12:00:00.500")));
      EXPECT_THAT(entries(root_ / "backup"), testing::SizeIs(2));
    }
    // What is live is what the container validated last.
    EXPECT_EQ(live(), in_container());
    EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  }
}

TEST_F(Run, HelpVersionAndUsageErrorsTakeNoLock) {
  struct Case {
    const char* word;
    int status;
  };
  const Case cases[] = {
      {"--help",                 0},
      {"--version",              0},
      {"--bogus",                2},
      {"--lock-timeout=-1",      2},
      {"--command-timeout=soon", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Outcome o = run({"--alert-dir", alert_dir_, c.word});
    EXPECT_EQ(o.exit_code(), c.status) << o.err;
    EXPECT_FALSE(test::file_exists(alert_dir_ + "/.tarnvik.lock"));
  }
  Outcome help = run({"--help"});
  for (const char* text : {"--lock-timeout", "--command-timeout", "SECONDS"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
}

// Something other than a file at the lock path would leave every run
// unlocked: the run ends before it reads, asks or writes anything.
TEST_F(Run, LockPathThatIsNoFileEndsTheRunBeforeTheService) {
  serve_full();
  serve_changes();
  const std::string lock = alert_dir_ + "/.tarnvik.lock";
  const std::string victim = root_ / "victim";
  struct Case {
    const char* what;
    std::function<bool()> plant;  // False: not possible here.
    const char* named;
  };
  const Case cases[] = {
      {"directory",           [&] { return std::filesystem::create_directory(lock); },
       "a directory"                                                                                       },
      {"link to a directory",
       [&] { return ::symlink(root_.path().c_str(), lock.c_str()) == 0; },
       "a symbolic link"                                                                                   },
      {"link to a file",
       [&] { return ::symlink(victim.c_str(), lock.c_str()) == 0; },
       "a symbolic link"                                                                                   },
      {"FIFO",                [&] { return ::mkfifo(lock.c_str(), 0600) == 0; },       "a FIFO"            },
      {"character device",
       [&] {
         return ::mknod(lock.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
       },                                                                              "a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::create_directories(alert_dir_);
    std::filesystem::remove(root_ / "requests.log");
    test::write_file(victim, "victim\n");
    old_rules();
    if (!c.plant()) {
      ADD_FAILURE() << "cannot make " << c.what << " at " << lock;
      continue;
    }
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1) << o.err;
    const std::string cause =
        std::string(c.named) + " is there, not a regular file";
    EXPECT_THAT(o.err,
                testing::EndsWith("\nError: Cannot lock " + lock +
                                  "\n\nCaused by:\n    0: " + cause + "\n"));
    EXPECT_THAT(
        log_lines(o.err),
        ElementsAre("[ERROR] Run failed: Cannot lock " + lock + ": " + cause));
    EXPECT_THAT(log_lines(o.out), ElementsAreArray(after_preamble({})));
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
    EXPECT_EQ(test::read_file(victim), "victim\n");
  }
}

// Only the file this run wrote and validated takes the place of
// alerts.yml: one that another writer put at new_alerts.yml after the dry
// run, or its absence, ends the run with alerts.yml as it was.
TEST_F(Run, FileChangedAfterTheValidationIsNotDeployed) {
  old_rules();
  serve_changes();
  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  struct Case {
    const char* what;
    std::string command;
  };
  const Case cases[] = {
      {"replaced by another file", "printf 'groups: []\\n' > '" + new_path +
                                       ".other' && mv '" + new_path +
                                       ".other' '" + new_path + "'"},
      {"removed",                  "rm '" + new_path + "'"                                           },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root_ / "docker.log");
    env_["FAKE_DOCKER_AFTER_VALIDATE"] = c.command;
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1) << o.err;
    EXPECT_THAT(
        o.err,
        testing::EndsWith("\nError: Failed to replace config file with "
                          "new_alerts.yml\n\nCaused by:\n    0: new_alerts.yml "
                          "changed after it was validated\n"));
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
    EXPECT_THAT(docker_calls(),
                ElementsAre(copy_call(new_path), kValidateCall));
  }
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// A dry run that never ends is stopped with its whole process group: by
// TERM, or by KILL 5 s later when TERM is ignored. A child that left the
// group and holds the output (for 20 s) is not waited for past that.
TEST_F(Run, HungContainerCommandEndsAtTheTimeLimit) {
  old_rules();
  serve_changes();
  struct Case {
    const char* mode;
    std::chrono::seconds at_least;
    std::chrono::seconds within;
  };
  const Case cases[] = {
      {"hang",     std::chrono::seconds(2), std::chrono::seconds(10)},
      {"stubborn", std::chrono::seconds(7), std::chrono::seconds(15)},
      {"detached", std::chrono::seconds(7), std::chrono::seconds(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(root_ / "container/hang.pid");
    env_["FAKE_DOCKER_FAIL_VALIDATE"] = c.mode;
    auto start = std::chrono::steady_clock::now();
    Outcome o = run({"--alert-dir", alert_dir_, "--command-timeout", "2"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.within);
    const std::string cause =
        "`$ docker exec vmalert sh -c './vmalert-prod -dryRun -rule "
        "/tmp/alerts.yml -loggerLevel=ERROR; exit $?'` did not finish "
        "within 2 s";
    EXPECT_EQ(plain_text(o.err),
              std::string(kSentryUnset) + "\n" +
                  render_report(Error(
                      "Failed to validate config file in vmalert container",
                      Error(cause))));
    std::string pid = test::read_file(root_ / "container/hang.pid");
    EXPECT_TRUE(test::e2e::process_ends_soon(std::atoi(pid.c_str()))) << pid;
    if (c.mode == std::string_view("detached")) {
      // Out of the group's reach, so still running; ours to end.
      pid_t detached =
          std::atoi(test::read_file(root_ / "container/detached.pid").c_str());
      ASSERT_GT(detached, 0);
      EXPECT_EQ(::kill(detached, SIGKILL), 0);
      EXPECT_TRUE(test::e2e::process_ends_soon(detached));
    }
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_THAT(entries(alert_dir_),
                ElementsAre("alerts.yml", "new_alerts.yml"));
    EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
    EXPECT_THAT(docker_calls(), Not(testing::Contains(kReloadCall)));
  }
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// A reload that failed after the replacement is owed until one succeeds,
// even by runs with nothing to change.
TEST_F(Run, FailedReloadIsMadeUpByTheNextRun) {
  old_rules();
  serve_changes();
  const std::string marker = alert_dir_ + "/.reload-pending";
  env_["FAKE_DOCKER_FAIL_RELOAD"] = "exit";
  Outcome failed = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(failed.exit_code(), 1);
  EXPECT_THAT(entries(alert_dir_),
              ElementsAre(".reload-pending", "alerts.yml"));
  const std::string deployed = live();

  // No changes, and the owed reload fails again: the marker stays.
  serve_changes(R"({"Ok":[[],[]]})");
  Outcome again = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(again.exit_code(), 1);
  EXPECT_EQ(plain_text(again.err),
            std::string(kSentryUnset) + "\nError: Failed to reload vmalert\n");
  EXPECT_TRUE(test::file_exists(marker));

  env_.erase("FAKE_DOCKER_FAIL_RELOAD");
  std::filesystem::remove_all(root_ / "docker.log");
  Outcome made_up = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(made_up.exit_code(), 0) << made_up.err;
  EXPECT_THAT(
      log_lines(made_up.out),
      ElementsAreArray(after_preamble(
          {"[INFO] Updating Previous Config", "[INFO] No Changes required",
           "[INFO] Reload pending from an earlier run: " + marker, kReload,
           "[INFO] vmalert Container reloaded"})));
  EXPECT_THAT(docker_calls(), ElementsAre(kReloadCall));
  EXPECT_EQ(live(), deployed);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);

  // Owed nothing, a run without changes is as it always was.
  std::filesystem::remove_all(root_ / "docker.log");
  Outcome quiet = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(quiet.exit_code(), 0) << quiet.err;
  EXPECT_THAT(
      log_lines(quiet.out),
      ElementsAreArray(after_preamble(
          {"[INFO] Updating Previous Config", "[INFO] No Changes required"})));
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
}

// Only a file a run wrote owes a reload: anything else at the marker's path
// is an error naming it, and vmalert is left alone.
TEST_F(Run, MarkerThatIsNoFileIsAnErrorAndOwesNoReload) {
  old_rules();
  serve_changes(R"({"Ok":[[],[]]})");
  const std::string marker = alert_dir_ + "/.reload-pending";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* named;
  };
  const Case cases[] = {
      {"directory",
       [&] { std::filesystem::create_directories(marker + "/keep"); },
       "a directory"                                                                   },
      {"dangling link",
       [&] { std::filesystem::create_symlink(root_ / "nowhere", marker); },
       "a symbolic link"                                                               },
      {"FIFO",          [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }, "a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(marker);
    std::filesystem::remove(root_ / "docker.log");
    c.plant();
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1) << o.err;
    EXPECT_THAT(
        o.err, testing::EndsWith("\nError: Failed to read the reload marker\n\n"
                                 "Caused by:\n    0: " +
                                 marker + " is " + c.named +
                                 ", not a regular file\n"));
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
    EXPECT_EQ(live(), fixture("alerts.yml"));
  }
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// A run that deploys anyway makes the owed reload with its own, once.
TEST_F(Run, OwedReloadComesWithTheNextDeployment) {
  old_rules();
  serve_changes();
  test::write_file(alert_dir_ + "/.reload-pending", "");
  Outcome o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(alert_dir_ + "/new_alerts.yml"),
                          kValidateCall, kReloadCall));
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// 200 MB of output from a failing dry run: the run keeps the first MiB of
// it, reports the first lines, and its memory stays far below the flood.
TEST_F(Run, FloodedCommandOutputStaysBounded) {
  old_rules();
  serve_changes();
  env_["FAKE_DOCKER_FAIL_VALIDATE"] = "flood";
  env_["FAKE_DOCKER_FLOOD_BYTES"] = "1000";
  Outcome small = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(small.exit_code(), 1);
  env_["FAKE_DOCKER_FLOOD_BYTES"] = "200000000";
  Outcome flood = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(flood.exit_code(), 1);

  std::string lines;
  for (int i = 0; i < 20; ++i) {
    lines += std::string(i == 0 ? "" : "\\n") + "flood";
  }
  EXPECT_EQ(plain_text(flood.err),
            std::string(kSentryUnset) + "\n" +
                render_report(
                    Error("Failed to validate config file in vmalert container",
                          Error(lines + " [...]"))));
  const long kMiB = 1024;
  EXPECT_GT(small.max_rss_kib, 0);
  EXPECT_LT(flood.max_rss_kib - small.max_rss_kib, 64 * kMiB)
      << small.max_rss_kib << " KiB, then " << flood.max_rss_kib << " KiB";
  EXPECT_LT(std::filesystem::file_size(log_file()), 64u << 10);
}

// Every file below `dir` with its content, by path below `dir`.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(dir, ignored)) {
    if (entry.is_regular_file(ignored)) {
      files[std::filesystem::relative(entry.path(), dir).string()] =
          test::read_file(entry.path().string());
    }
  }
  return files;
}

// A TMPDIR that names no directory is warned about, and the dry run writes
// its private file to /tmp, which it removes at the end.
TEST_F(Run, DryRunFallsBackToTmpWhenTmpdirIsNoDirectory) {
  old_rules();
  serve_changes();
  test::write_file(root_ / "a-file", "");
  const std::string tmpdirs[] = {root_ / "missing", root_ / "a-file"};
  for (const std::string& tmpdir : tmpdirs) {
    SCOPED_TRACE(tmpdir);
    std::filesystem::remove(root_ / "docker.log");
    env_["TMPDIR"] = tmpdir;
    Outcome o = run({"--alert-dir", alert_dir_, "--dry-run"});
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    // A dry run's records go to standard error, beside its diff on stdout.
    std::vector<std::string> records = log_lines(o.err);
    EXPECT_THAT(records, testing::Contains("[WARN] TMPDIR " + tmpdir +
                                           " is not a directory: using /tmp"));
    const std::string written = "[INFO] Dry run: config written to ";
    auto at = std::find_if(
        records.begin(), records.end(),
        [&](const std::string& r) { return r.starts_with(written); });
    ASSERT_NE(at, records.end());
    const std::string path = at->substr(written.size());
    EXPECT_THAT(path, StartsWith("/tmp/tarnvik-dry-run."));
    EXPECT_THAT(docker_calls(), ElementsAre(copy_call(path), kValidateCall));
    EXPECT_FALSE(test::file_exists(path));
    EXPECT_EQ(live(), fixture("alerts.yml"));
  }
}

// A dry run shows the difference, validates a private copy of the new rules
// and leaves the alert directory, the backups and the stamp as they were.
TEST_F(Run, DryRunShowsTheDifferenceValidatesAndTouchesNothing) {
  old_rules();
  serve_full();
  serve_changes();
  std::filesystem::create_directories(root_ / "tmp");
  std::filesystem::create_directories(root_ / "backup");
  test::write_file(root_ / "backup/alerts.yml.2024-04-01 00:00:00", "old\n");
  env_["TMPDIR"] = root_ / "tmp";
  // A reload owed by an earlier run stays owed; the lock file is there from
  // earlier runs.
  test::write_file(alert_dir_ + "/.reload-pending", "");
  test::write_file(alert_dir_ + "/.tarnvik.lock", "");
  const std::map<std::string, std::string> alerts_before = snapshot(alert_dir_);
  const std::map<std::string, std::string> backups_before =
      snapshot(root_ / "backup");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string diff;
  };
  const Case cases[] = {
      {"incremental",
       {"--dry-run"},
       "~ CpuHigh\n"
       "    realms: alpha -> alpha|beta\n"
       "+ DiskFull\n"
       "    realms: gamma\n"
       "- MemHigh\n"
       "1 added, 1 removed, 1 changed, 1 unchanged\n"},
      {"full",
       {"--dry-run", "--hard-refresh"},
       "~ CpuHigh\n"
       "    realms: alpha -> alpha|beta\n"
       "0 added, 0 removed, 1 changed, 2 unchanged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ / "docker.log");
    std::vector<std::string> args = {"--alert-dir", alert_dir_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = run(args);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    // Standard output holds the diff alone; the banner and the records go
    // to standard error.
    EXPECT_EQ(o.out, c.diff);
    EXPECT_THAT(o.err, StartsWith("\n    ██ ")) << o.err;
    std::vector<std::string> calls = docker_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0],
                StartsWith("[cp] [" + root_ / "tmp/tarnvik-dry-run."));
    EXPECT_EQ(calls[1], kValidateCall);
    std::vector<std::string> records = log_lines(o.err);
    EXPECT_THAT(records, testing::Contains("[INFO] Config Validated"));
    EXPECT_THAT(records, testing::Contains("[INFO] Dry run: nothing deployed"));
    EXPECT_THAT(records, Not(testing::Contains("[INFO] Replaced config")));
    // What was validated is what the difference describes.
    EXPECT_EQ(in_container().substr(0, 15), "# last_update: ");
    EXPECT_EQ(snapshot(alert_dir_), alerts_before);
    EXPECT_EQ(snapshot(root_ / "backup"), backups_before);
    EXPECT_THAT(entries(root_ / "tmp"), IsEmpty());
  }

  // A rejected validation is a failed dry run, and still touches nothing.
  serve_changes(R"({"Ok":[[{"alert_id":9,"name":"Bad","title":"B",)"
                R"("expr":"up{__FILTER__} >","summary":"s",)"
                R"("description":"d","realms":["x"]}],[]]})");
  Outcome rejected = run({"--alert-dir", alert_dir_, "--dry-run"});
  EXPECT_EQ(rejected.exit_code(), 1);
  EXPECT_THAT(rejected.err,
              HasSubstr("Failed to validate config file in vmalert container"));
  EXPECT_THAT(rejected.out, HasSubstr("+ Bad\n    realms: x\n"));
  EXPECT_EQ(snapshot(alert_dir_), alerts_before);
  EXPECT_THAT(entries(root_ / "tmp"), IsEmpty());

  // With nothing to change the dry run ends as a real run does.
  std::filesystem::remove(root_ / "docker.log");
  serve_changes(R"({"Ok":[[],[]]})");
  Outcome unchanged = run({"--alert-dir", alert_dir_, "--dry-run"});
  ASSERT_EQ(unchanged.exit_code(), 0) << unchanged.err;
  EXPECT_EQ(unchanged.out, "");
  EXPECT_THAT(log_lines(unchanged.err),
              testing::IsSupersetOf({"[INFO] No Changes required",
                                     "[INFO] Dry run: a reload is pending "
                                     "from an earlier run; not reloading"}));
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  EXPECT_EQ(snapshot(alert_dir_), alerts_before);
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// The fake docker's reload signals a live vmalert that reads the alert
// directory, as a container with that directory mounted would.
// An empty rule set let through by --allow-empty is verified like any
// other: vmalert serves its group with no rules.
TEST_F(Run, VerifyUrlConfirmsAnAllowedEmptyRuleSet) {
  serve_full(R"({"Ok":[]})");
  test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
  test::LiveVmalert vmalert(alert_dir_ + "/*.yml", root_ / "vmalert.log");
  ASSERT_GT(vmalert.port(), 0);
  test::write_file(root_ / "vmalert.pid", std::to_string(vmalert.pid()));
  Outcome o = run({"--alert-dir", alert_dir_, "--hard-refresh", "--allow-empty",
                   "--verify-url", vmalert.url(), "--verify-timeout", "10"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(log_lines(o.out),
              testing::Contains("[INFO] vmalert serves the new rules"));
  EXPECT_THAT(rules_of(live()), IsEmpty());
  EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
}

TEST_F(Run, VerifyUrlWaitsUntilVmalertServesTheNewRules) {
  serve_full();
  serve_changes();
  test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
  test::LiveVmalert vmalert(alert_dir_ + "/*.yml", root_ / "vmalert.log");
  ASSERT_GT(vmalert.port(), 0);
  test::write_file(root_ / "vmalert.pid", std::to_string(vmalert.pid()));
  Outcome o = run({"--alert-dir", alert_dir_, "--verify-url", vmalert.url()});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_TRUE(
      in_order(log_lines(o.out), {"[INFO] vmalert Container reloaded",
                                  "[INFO] Waiting for vmalert at " +
                                      vmalert.url() + " to serve the new rules",
                                  "[INFO] vmalert serves the new rules"}))
      << o.out;
  EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
}

TEST_F(Run, VerifyUrlFailsWhenVmalertReadsAnotherDirectory) {
  serve_full();
  std::filesystem::create_directories(root_ / "elsewhere");
  test::write_file(root_ / "elsewhere/alerts.yml", fixture("alerts.yml"));
  test::LiveVmalert vmalert(root_ / "elsewhere/*.yml", root_ / "vmalert.log");
  ASSERT_GT(vmalert.port(), 0);
  test::write_file(root_ / "vmalert.pid", std::to_string(vmalert.pid()));
  auto start = std::chrono::steady_clock::now();
  Outcome o = run({"--alert-dir", alert_dir_, "--verify-url", vmalert.url(),
                   "--verify-timeout", "2"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(o.exit_code(), 1);
  const Error error(
      "Failed to verify the reload of vmalert",
      Error("vmalert at " + vmalert.url() +
            " serves 3 rules of group agent-metrics, expected 3 (CpuHigh has "
            "another expression)"));
  EXPECT_THAT(o.err, testing::EndsWith(render_report(error))) << o.err;
  EXPECT_THAT(log_lines(o.out),
              testing::Contains("[INFO] vmalert Container reloaded"));
  // Unconfirmed, so the next run reloads again.
  EXPECT_TRUE(test::file_exists(alert_dir_ + "/.reload-pending"));
}

// promtool's verdict on a file in the exposition format.
bool promtool_accepts(const std::string& path) {
  return test::promtool_check(test::read_file(path)).status == 0;
}

// The samples of an exposition file, by metric name with labels.
std::map<std::string, std::string> samples(const std::string& path) {
  std::map<std::string, std::string> values;
  for (const std::string& line : test::e2e::file_lines(path)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::size_t space = line.rfind(' ');
    values[line.substr(0, space)] = line.substr(space + 1);
  }
  return values;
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

// The default reload stands for a restart (the stand-in counts one); a hot
// reload only signals. Both keep the reload's texts, and -s puts sudo in
// front of either.
TEST_F(Run, HotReloadSignalsInPlaceWithTheReloadTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;  // The reload's command line as logged.
    std::string call;  // As docker receives it.
    const char* restarts;
  };
  const std::string reload_line =
      "docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; exit $?'";
  const Case cases[] = {
      {"default",       {},               reload_line,    kReloadCall,    "1"},
      {"hot",           {"--hot-reload"}, kHotReloadLine, kHotReloadCall, "0"},
      {"hot with sudo",
       {"--hot-reload", "-s"},
       "sudo " + kHotReloadLine,
       kHotReloadCall,                                                    "0"},
  };
  serve_full();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::remove_all(root_ / "container");
    std::filesystem::remove(root_ / "docker.log");
    std::filesystem::remove(root_ / "sudo.log");
    test::e2e::ReloadTarget target(root_ / "vmalert.pid");
    std::vector<std::string> args = {"--alert-dir", alert_dir_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = run(args);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_TRUE(
        in_order(log_lines(o.out),
                 {"[INFO] Replaced config", "[INFO] Running `$ " + c.line + "`",
                  "[INFO] vmalert Container reloaded"}))
        << o.out;
    std::vector<std::string> calls = docker_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], c.call);
    EXPECT_EQ(test::file_exists(root_ / "sudo.log"),
              c.line.starts_with("sudo "));
    EXPECT_EQ(target.stop(), SIGHUP);
    // As the demo asks the stand-in, which refuses the signing key.
    std::vector<std::string> docker_env;
    for (const std::string& entry : environment()) {
      if (!entry.starts_with("JWT_SIGNING_KEY=")) {
        docker_env.push_back(entry);
      }
    }
    Outcome count = test::e2e::run_process(
        {std::string(TARNVIK_TEST_E2E) + "/bin/docker", "inspect", "-f",
         "{{.RestartCount}}", "vmalert"},
        docker_env, root_ / "work");
    EXPECT_EQ(count.out, std::string(c.restarts) + "\n") << count.err;

    // A failed signal fails the run with the reload's own text, and the
    // reload stays owed.
    env_["FAKE_DOCKER_FAIL_RELOAD"] = "exit";
    args.push_back("--hard-refresh");
    Outcome failed = run(args);
    env_.erase("FAKE_DOCKER_FAIL_RELOAD");
    EXPECT_EQ(failed.exit_code(), 1);
    EXPECT_THAT(failed.err,
                testing::EndsWith("\nError: Failed to reload vmalert\n"));
    EXPECT_TRUE(test::file_exists(alert_dir_ + "/.reload-pending"));
  }
}

// vmalert rereads its files on HUP: --verify-url sees the new rules served
// without a restart.
TEST_F(Run, HotReloadIsVerifiedLikeTheDefaultOne) {
  serve_full();
  test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
  test::LiveVmalert vmalert(alert_dir_ + "/*.yml", root_ / "vmalert.log");
  ASSERT_GT(vmalert.port(), 0);
  test::write_file(root_ / "vmalert.pid", std::to_string(vmalert.pid()));
  Outcome o = run({"--alert-dir", alert_dir_, "--hard-refresh", "--hot-reload",
                   "--verify-url", vmalert.url()});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_TRUE(
      in_order(log_lines(o.out), {"[INFO] Running `$ " + kHotReloadLine + "`",
                                  "[INFO] vmalert Container reloaded",
                                  "[INFO] vmalert serves the new rules"}))
      << o.out;
  EXPECT_THAT(docker_calls(), testing::Contains(kHotReloadCall));
  EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
}

// Changes the service reports again, which the merge turns into the rules
// alerts.yml already holds: CpuHigh regains "alpha", MemHigh loses a realm
// it never had.
const std::string kRepeatedChanges =
    R"({"Ok":[[{"alert_id":1,"name":"CpuHigh","title":"CPU",)"
    R"("expr":"avg by (host) (cpu_usage{__FILTER__}) > 90",)"
    R"("summary":"CPU high on {{ $labels.host }}",)"
    R"("description":"CPU above 90% on every core","realms":["alpha"]}],)"
    R"([{"alert_id":3,"name":"MemHigh","title":"Memory",)"
    R"("expr":"mem_used_percent{__FILTER__} > 90","summary":"Memory high",)"
    R"("description":"Memory above 90%","realms":["gamma"]}]]})";

// With --skip-unchanged a merge that changes nothing ends as "no changes"
// does: nothing written, no container command, the stamp kept, an owed
// reload still made. Full runs, real changes and runs without the option
// deploy.
TEST_F(Run, SkipUnchangedDeploysOnlyWhatChanges) {
  const std::string fixture_body =
      fixture("alerts.yml").substr(fixture("alerts.yml").find('\n') + 1);
  // The fixture's rules as a full answer.
  serve_full(
      R"({"Ok":[{"alert_id":1,"name":"CpuHigh","title":"CPU",)"
      R"("expr":"avg by (host) (cpu_usage{__FILTER__}) > 90",)"
      R"("summary":"CPU high on {{ $labels.host }}",)"
      R"("description":"CPU above 90% on every core","realms":["alpha"]},)"
      R"({"alert_id":2,"name":"_AgentKilled","title":"Agent",)"
      R"j("expr":"absent_over_time(up{__FILTER__}[5m])",)j"
      R"("summary":"Agent gone","description":"No samples from the agent",)"
      R"("realms":["alpha"]},)"
      R"({"alert_id":3,"name":"MemHigh","title":"Memory",)"
      R"("expr":"mem_used_percent{__FILTER__} > 90","summary":"Memory high",)"
      R"("description":"Memory above 90%","realms":["beta"]}]})");
  // A rule file as the writer leaves it: real line breaks where the
  // service's texts had backslash-n pairs.
  const std::string paragraphs =
      std::string(kOldStampLine) +
      "\n# !!! DO NOT CHANGE !!!\n# This file is Auto Generated.\n"
      "# !!! DO NOT CHANGE !!!\n"
      "groups:\n- name: agent-metrics\n  rules:\n  - alert: Paragraphs\n"
      "    expr: 'up{_realm=~\"alpha\"} == 0'\n    annotations:\n"
      "      summary: \"first\\nsecond\"\n      description: |-\n"
      "        one\n\n        two\n";
  const std::string paragraph_changes =
      R"({"Ok":[[{"alert_id":1,"name":"Paragraphs","title":"t",)"
      R"("expr":"up{__FILTER__} == 0","summary":"first\\nsecond",)"
      R"("description":"one\\n\\ntwo","realms":["alpha"]}],[]]})";
  const std::vector<std::string> repeat_records = {
      "[INFO] Updating Previous Config",
      "[INFO] Added updated groups to alert CpuHigh",
      "[INFO] Removed groups from alert MemHigh"};
  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  const std::vector<std::string> deployment = {copy_call(new_path),
                                               kValidateCall, kReloadCall};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file;     // alerts.yml before the run.
    std::string changes;  // The service's answer to the incremental call.
    bool owed;            // A reload marker is there before the run.
    bool deploys;
    std::size_t backups;
  };
  const std::string old_file = fixture("alerts.yml");
  const Case cases[] = {
      {"repeated changes",
       {"--skip-unchanged"},
       old_file,                                           kRepeatedChanges,
       false,                                                                              false,
       0                                                                                           },
      {"line breaks as the file holds them",
       {"--skip-unchanged"},
       paragraphs,                                         paragraph_changes,
       false,                                                                              false,
       0                                                                                           },
      {"owed reload",
       {"--skip-unchanged"},
       old_file,                                           kRepeatedChanges,
       true,                                                                               false,
       0                                                                                           },
      {"real changes",
       {"--skip-unchanged"},
       old_file,                                           fixture("changes.json"),
       false,                                                                              true,
       1                                                                                           },
      {"without the option",                 {}, old_file, kRepeatedChanges,        false, true,  1},
      {"hard refresh",
       {"--skip-unchanged", "--hard-refresh"},
       old_file,                                           "",
       false,                                                                              true,
       0                                                                                           },
      {"unreadable alerts.yml",
       {"--skip-unchanged"},
       "# hand-written\n" + fixture_body,
       kRepeatedChanges,                                                            false,
       true,                                                                                      0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::remove_all(root_ / "backup");
    std::filesystem::remove(root_ / "docker.log");
    test::e2e::ReloadTarget target(root_ / "vmalert.pid");
    std::filesystem::create_directories(alert_dir_);
    test::write_file(alert_dir_ + "/alerts.yml", c.file);
    if (c.owed) {
      test::write_file(alert_dir_ + "/.reload-pending", "");
    }
    serve_changes(c.changes.empty() ? fixture("changes.json") : c.changes);
    std::vector<std::string> args = {"--alert-dir", alert_dir_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = run(args);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_THAT(entries(root_ / "backup"), testing::SizeIs(c.backups));
    if (c.deploys) {
      EXPECT_THAT(docker_calls(), ElementsAreArray(deployment));
      EXPECT_THAT(log_lines(o.out),
                  testing::Contains("[INFO] Config written to " + new_path));
      EXPECT_NE(first_line(live()), kOldStampLine);
      EXPECT_EQ(target.stop(), SIGHUP);
      continue;
    }
    std::vector<std::string> records =
        c.file == paragraphs
            ? std::vector<std::string>{"[INFO] Updating Previous Config",
                                       "[INFO] Added updated groups to alert "
                                       "Paragraphs"}
            : repeat_records;
    records.emplace_back("[INFO] No Changes required");
    if (c.owed) {
      records.push_back("[INFO] Reload pending from an earlier run: " +
                        alert_dir_ + "/.reload-pending");
      records.push_back(kReload);
      records.emplace_back("[INFO] vmalert Container reloaded");
    }
    EXPECT_THAT(log_lines(o.out), ElementsAreArray(after_preamble(records)));
    EXPECT_EQ(live(), c.file);
    EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
    if (c.owed) {
      EXPECT_THAT(docker_calls(), ElementsAre(kReloadCall));
      EXPECT_EQ(target.stop(), SIGHUP);
    } else {
      EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
      EXPECT_EQ(target.stop(), SIGKILL);
    }
  }
}

// --detailed-exitcode gives CI the answer in the status: 0 nothing would
// change, 2 rules would change and validate, 1 a failure. Standard output
// holds the diff alone, and the status file is left as it was.
TEST_F(Run, DryRunDetailedExitcodeTellsWhetherRulesWouldChange) {
  const std::string status = root_ / "tarnvik.prom";
  const std::string before = "# written by an earlier run\n";
  const std::string change_diff =
      "~ CpuHigh\n"
      "    realms: alpha -> alpha|beta\n"
      "+ DiskFull\n"
      "    realms: gamma\n"
      "- MemHigh\n"
      "1 added, 1 removed, 1 changed, 1 unchanged\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string changes;
    int status;
    std::string out;
    bool validated;
  };
  const std::vector<std::string> gate = {"--dry-run", "--detailed-exitcode"};
  std::vector<std::string> gate_skipping = gate;
  gate_skipping.emplace_back("--skip-unchanged");
  const Case cases[] = {
      {"no changes reported",            gate,          R"({"Ok":[[],[]]})",     0, "",          false},
      {"merge changes nothing",          gate,          kRepeatedChanges,        0,
       "0 added, 0 removed, 0 changed, 3 unchanged\n",                                           true },
      {"merge changes nothing, skipped", gate_skipping, kRepeatedChanges,        0, "",
       false                                                                                          },
      {"rules change",                   gate,          fixture("changes.json"), 2, change_diff, true },
      {"rules change, plain dry run",
       {"--dry-run"},
       fixture("changes.json"),
       0,                                                                           change_diff,
       true                                                                                           },
      {"rejected",                       gate,          fixture("broken.json"),  1, "",          true },
  };
  old_rules();
  const std::string old_text = live();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ / "docker.log");
    test::write_file(status, before);
    serve_changes(c.changes);
    std::vector<std::string> args = {"--alert-dir", alert_dir_, "--status-file",
                                     status};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code(), c.status) << o.err;
    if (c.status == 1) {
      EXPECT_THAT(o.out, HasSubstr("+ Broken"));
      EXPECT_THAT(o.err, HasSubstr("\nError: Failed to validate config file in "
                                   "vmalert container\n"));
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    EXPECT_THAT(log_lines(o.err),
                testing::IsSupersetOf({"[INFO] Logger Initiated",
                                       "[INFO] Updating Previous Config"}));
    EXPECT_EQ(test::file_exists(root_ / "docker.log"), c.validated);
    EXPECT_EQ(test::read_file(status), before);
    EXPECT_EQ(live(), old_text);
  }
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

TEST_F(Run, EmptyRuleSetReplacesRulesOnlyWithAllowEmpty) {
  old_rules();
  serve_full(R"({"Ok":[]})");
  const std::string old_text = live();
  Outcome refused = run({"--alert-dir", alert_dir_, "--hard-refresh"});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_THAT(refused.err,
              testing::EndsWith(
                  "\n" + render_report(Error("Refusing to replace 3 rules with "
                                             "an empty rule set (pass "
                                             "--allow-empty to allow it)"))));
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  EXPECT_EQ(live(), old_text);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));

  // Removals that would leave nothing are refused alike.
  serve_changes(R"({"Ok":[[],[)"
                R"({"alert_id":1,"name":"CpuHigh","title":"C","expr":"x",)"
                R"("summary":"s","description":"d","realms":["alpha"]},)"
                R"({"alert_id":2,"name":"_AgentKilled","title":"A","expr":"x",)"
                R"("summary":"s","description":"d","realms":["alpha"]},)"
                R"({"alert_id":3,"name":"MemHigh","title":"M","expr":"x",)"
                R"("summary":"s","description":"d","realms":["beta"]}]]})");
  Outcome emptied = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(emptied.exit_code(), 1);
  EXPECT_THAT(emptied.err, HasSubstr("Refusing to replace 3 rules"));
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  EXPECT_EQ(live(), old_text);

  Outcome allowed =
      run({"--alert-dir", alert_dir_, "--hard-refresh", "--allow-empty"});
  ASSERT_EQ(allowed.exit_code(), 0) << allowed.err;
  EXPECT_THAT(docker_calls(), testing::SizeIs(3));
  Result<types::AlertsYaml> deployed = types::parse_alerts_yaml(live());
  ASSERT_TRUE(deployed);
  EXPECT_EQ(deployed->groups, (std::vector<types::Alert>{
                                  types::Alert{"agent-metrics", {}}
  }));

  // A first run has nothing to protect.
  std::filesystem::remove_all(alert_dir_);
  std::filesystem::remove(root_ / "docker.log");
  Outcome first = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  EXPECT_THAT(docker_calls(), testing::SizeIs(3));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// Under cron: nothing at all when all is well, only what is wrong otherwise;
// the log file still gets every record.
TEST_F(Run, QuietShowsOnlyWarningsAndErrors) {
  serve_full();
  Outcome first = run({"--alert-dir", alert_dir_, "-q"});
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  // No banner, no info records.
  EXPECT_THAT(log_lines(first.out),
              ElementsAre("[WARN] Generating New Config"));
  EXPECT_EQ(plain_lines(first.out), std::vector<std::string>{});
  EXPECT_THAT(log_lines(first.err),
              ElementsAre(StartsWith("[ERROR] Failed to read alerts.yml")));
  EXPECT_EQ(plain_lines(first.err), std::vector<std::string>{});
  EXPECT_TRUE(in_order(log_lines(test::read_file(log_file())),
                       {"[INFO] Logger Initiated", "[INFO] Replaced config",
                        "[INFO] vmalert Container reloaded"}));

  serve_changes(R"({"Ok":[[],[]]})");
  Outcome unchanged = run({"--alert-dir", alert_dir_, "--quiet"});
  ASSERT_EQ(unchanged.exit_code(), 0);
  EXPECT_EQ(unchanged.out, "");
  EXPECT_EQ(unchanged.err, "");

  serve_changes();
  env_["FAKE_DOCKER_FAIL_VALIDATE"] = "exit";
  Outcome failed = run({"--alert-dir", alert_dir_, "--quiet"});
  EXPECT_EQ(failed.exit_code(), 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err,
              testing::EndsWith(render_report(Error(
                  "Failed to validate config file in vmalert container"))));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// ---- Faults during a run ----

std::string text_if_any(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// Whether `pid` holds a file open whose path begins with `prefix` (a
// canonical path), for writing or for reading only.
bool holds_open(pid_t pid, const std::string& prefix, bool writing) {
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* dir = ::opendir((proc + "/fd").c_str());
  if (dir == nullptr) {
    return false;
  }
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    char target[4096];
    ssize_t size =
        ::readlink((proc + "/fd/" + name).c_str(), target, sizeof target);
    if (size <= 0 || !std::string_view(target, static_cast<std::size_t>(size))
                          .starts_with(prefix)) {
      continue;
    }
    std::istringstream info(text_if_any(proc + "/fdinfo/" + name));
    std::string key;
    std::string flags;
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    long mode = std::strtol(flags.c_str(), nullptr, 8);
    if (((mode & O_ACCMODE) != O_RDONLY) == writing) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Waits until `reach()` holds for the running `pid`, stops the process,
// asks `inside()` while it stands still, and kills it with SIGKILL. True
// when it died inside the step `inside` tells; false when it ended first or
// had moved on (it is killed all the same).
bool kill_inside(pid_t pid, const std::function<bool()>& reach,
                 const std::function<bool()>& inside) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!reach()) {
    char state = process_state(pid);
    if (state == 'Z' || state == 'X' ||
        std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      return false;
    }
  }
  ::kill(pid, SIGSTOP);
  while (process_state(pid) != 'T' && process_state(pid) != 'Z' &&
         process_state(pid) != 'X') {
  }
  bool in_step = process_state(pid) == 'T' && inside();
  ::kill(pid, SIGKILL);
  return in_step;
}

// Ends a container command that the fake docker left hanging (its pid in
// `pid_file`), with its whole process group.
void end_hung_command(const std::string& pid_file) {
  std::string text = text_if_any(pid_file);
  if (text.empty()) {
    return;
  }
  pid_t pid = std::atoi(text.c_str());
  pid_t group = ::getpgid(pid);
  if (group > 0 && group != ::getpgrp()) {
    ::kill(-group, SIGKILL);
  }
  EXPECT_TRUE(test::e2e::process_ends_soon(pid));
  std::filesystem::remove(pid_file);
}

// Every backup in `dir` (a name "alerts.yml." + a stamp) holds a rule file
// with that stamp in its header, and is one of `known`. A copy left
// unfinished under a hidden name is no backup.
void expect_backups_named_after_their_file(
    const std::string& dir, const std::vector<std::string>& known) {
  for (const std::string& name : entries(dir)) {
    SCOPED_TRACE(name);
    if (name.starts_with(".")) {
      continue;
    }
    ASSERT_THAT(name, StartsWith("alerts.yml."));
    const std::string text = test::read_file(dir + "/" + name);
    std::string line = first_line(text);
    ASSERT_THAT(line, StartsWith("# last_update: "));
    Result<update_stamp::Stamp> stamp = update_stamp::parse(line.substr(15));
    ASSERT_TRUE(stamp) << line;
    EXPECT_EQ("alerts.yml." + update_stamp::format(*stamp), name);
    EXPECT_NE(std::find(known.begin(), known.end(), text), known.end())
        << "a backup that is no rule file of this alert directory";
  }
}

// A 9 MB text: "word " 1.8 million times.
std::string huge_text() {
  std::string words;
  for (int i = 0; i < 1800000; ++i) {
    words += "word ";
  }
  return words;
}

// One whole run, watched with strace: the backup and the new alerts.yml are
// each on disk before they take their names, so a crash cannot leave either
// name on an empty or partial file.
TEST_F(Run, SyncsTheBackupAndTheNewRulesBeforeTheyTakeTheirNames) {
  old_rules();
  serve_changes();
  // strace shows a descriptor's path with the links resolved.
  const std::string alerts = std::filesystem::canonical(alert_dir_).string();
  std::filesystem::create_directories(root_ / "backup");
  const std::string backups =
      std::filesystem::canonical(root_ / "backup").string();
  env_["BACKUP_FILE_DIR"] = backups;
  std::vector<std::string> calls = test::sync_and_rename_calls(
      {TARNVIK_BINARY, "--alert-dir", alerts}, environment(), root_ / "work");
  const std::string backup = backups + "/alerts.yml.2024-05-01 12:00:00.500";
  struct Case {
    std::string file;   // Synced, then renamed
    std::string name;   // onto this;
    bool written_back;  // its write-back started before the sync.
  };
  const Case cases[] = {
      {backups + "/.alerts.yml.2024-05-01 12:00:00.500.partial", backup,                 false},
      {alerts + "/new_alerts.yml",                               alerts + "/alerts.yml", true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int synced = test::first_sync_of(calls, c.file);
    int renamed = test::first_rename_of(calls, c.file, c.name);
    ASSERT_GE(renamed, 0) << testing::PrintToString(calls);
    ASSERT_GE(synced, 0) << testing::PrintToString(calls);
    EXPECT_LT(synced, renamed);
    if (c.written_back) {
      int started = test::first_writeback_of(calls, c.file);
      ASSERT_GE(started, 0) << testing::PrintToString(calls);
      EXPECT_LT(started, synced);
    }
  }
  EXPECT_EQ(test::read_file(backup), fixture("alerts.yml"));
  EXPECT_EQ(live(), in_container());
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// A run killed (SIGKILL) inside each step leaves alerts.yml whole, the old
// file or the new one; the next run then deploys, or finds no changes and
// makes the reload that is owed. The replacement is caught under strace, as
// it enters the rename of new_alerts.yml: the marker is written by then.
TEST_F(Run, KilledRunLeavesWholeFilesAndTheNextRunRecovers) {
  const std::string old_small = fixture("alerts.yml");
  // A long comment makes the backup copy take a while.
  const std::string old_padded =
      old_small + "# " + std::string(std::size_t{100} << 20, 'x') + "\n";
  // An alert with a 9 MB description: a long write and a long sync.
  const std::string huge_changes =
      R"({"Ok":[[{"alert_id":7,"name":"Huge","title":"t",)"
      R"("expr":"up{__FILTER__} == 0","summary":"s","description":")" +
      huge_text() + R"(","realms":["alpha"]},)" +
      fixture("changes.json")
          .substr(fixture("changes.json").find("{\"alert_id\":1"));
  std::filesystem::create_directories(root_ / "backup");
  const std::string alerts = std::filesystem::canonical(alert_dir_).string();
  const std::string backups =
      std::filesystem::canonical(root_ / "backup").string() + "/";
  const std::string new_path = alerts + "/new_alerts.yml";
  const std::string marker = alert_dir_ + "/.reload-pending";
  const std::string hang_pid = root_ / "container/hang.pid";
  pid_t pid = -1;
  auto hung = [&] { return test::file_exists(hang_pid); };
  auto asked = [&] { return !requests().empty(); };
  auto writing_new = [&] { return holds_open(pid, new_path, true); };
  auto backing_up = [&] { return holds_open(pid, backups, true); };

  enum Step { service, write, copy, validate, backup, replace, reload };
  struct Case {
    const char* name;
    Step step;
    const std::string& old_text;
    std::string changes;
    const char* fail_variable;  // Set to "hang": the step never ends.
    // Null for the replacement, which strace kills at the rename.
    std::function<bool()> reach;
    std::function<bool()> inside;
  };
  const Case cases[] = {
      {"service call", service,  old_small,  fixture("changes.json"), nullptr,
       asked,                                                                                             asked     },
      {"write",        write,    old_small,  huge_changes,            nullptr,               writing_new,
       writing_new                                                                                                  },
      {"copy",         copy,     old_small,  fixture("changes.json"), "FAKE_DOCKER_FAIL_CP",
       hung,                                                                                              hung      },
      {"validation",   validate, old_small,  fixture("changes.json"),
       "FAKE_DOCKER_FAIL_VALIDATE",                                                          hung,        hung      },
      {"backup",       backup,   old_padded, fixture("changes.json"), nullptr,
       backing_up,                                                                                        backing_up},
      {"replacement",  replace,  old_small,  fixture("changes.json"), nullptr,
       nullptr,                                                                                           nullptr   },
      {"reload",       reload,   old_small,  fixture("changes.json"),
       "FAKE_DOCKER_FAIL_RELOAD",                                                            hung,        hung      },
  };
  for (const Case& c : cases) {
    int hits = 0;
    for (int attempt = 0; attempt < 4 && hits == 0; ++attempt) {
      SCOPED_TRACE(std::string(c.name) + ", attempt " +
                   std::to_string(attempt));
      for (const std::string& name : entries(alert_dir_)) {
        std::filesystem::remove(alert_dir_ + "/" + name);
      }
      for (const std::string& name : entries(root_ / "backup")) {
        std::filesystem::remove(root_ / "backup/" + name);
      }
      std::filesystem::remove(root_ / "docker.log");
      std::filesystem::remove(root_ / "requests.log");
      std::filesystem::remove(root_ / "container/tmp/alerts.yml");
      test::write_file(alert_dir_ + "/alerts.yml", c.old_text);
      serve_changes(c.changes);
      if (c.step == service) {
        test::write_file(root_ / "service/delay_ms", "20000");
      }
      if (c.fail_variable != nullptr) {
        env_[c.fail_variable] = "hang";
      }
      bool hit = false;
      {
        std::vector<std::string> argv = {TARNVIK_BINARY, "--alert-dir",
                                         alert_dir_};
        if (!c.reach) {
          argv = test::killed_at_first_rename(argv,
                                              alert_dir_ + "/new_alerts.yml");
        }
        test::e2e::Started started(argv, environment(), root_ / "work");
        pid = started.pid();
        // Under strace it dies entering the rename: always inside the step.
        hit = !c.reach || kill_inside(pid, c.reach, c.inside);
        Outcome killed = started.wait();
        outcomes_.push_back(killed);
        EXPECT_TRUE(WIFSIGNALED(killed.wait_status) &&
                    WTERMSIG(killed.wait_status) == SIGKILL)
            << killed.wait_status << "\n"
            << killed.err;
      }
      hits += hit ? 1 : 0;
      end_hung_command(hang_pid);
      std::filesystem::remove(root_ / "service/delay_ms");
      if (c.fail_variable != nullptr) {
        env_.erase(c.fail_variable);
      }

      // Whole: the old file, or the one the container validated.
      const std::string now_live = live();
      const bool replaced = now_live != c.old_text;
      if (replaced) {
        EXPECT_EQ(now_live, in_container());
        EXPECT_FALSE(test::file_exists(new_path));
        EXPECT_TRUE(test::file_exists(marker));
      }
      if (hit) {
        std::size_t calls[] = {0, 0, 1, 2, 2, 2, 3};
        EXPECT_EQ(docker_calls().size(), calls[c.step]);
        EXPECT_EQ(replaced, c.step == reload);
        EXPECT_EQ(test::file_exists(marker), c.step >= replace);
        EXPECT_EQ(test::file_exists(new_path), c.step >= write && !replaced);
        if (c.step >= validate && !replaced) {
          EXPECT_EQ(test::read_file(new_path), in_container());
        }
      }
      expect_backups_named_after_their_file(root_ / "backup", {c.old_text});

      // The next run.
      serve_changes(replaced ? R"({"Ok":[[],[]]})" : fixture("changes.json"));
      test::e2e::ReloadTarget target(root_ / "vmalert.pid");
      Outcome next = run({"--alert-dir", alert_dir_});
      ASSERT_EQ(next.exit_code(), 0) << next.err;
      if (replaced) {
        EXPECT_EQ(live(), now_live);
        EXPECT_THAT(
            log_lines(next.out),
            testing::Contains("[INFO] Reload pending from an earlier run: " +
                              marker));
      } else {
        EXPECT_THAT(rules_of(live()),
                    ElementsAre(kCpuAlphaBeta, kDiskGamma, kAgentKilled));
      }
      EXPECT_EQ(log_lines(next.out).back(),
                "[INFO] vmalert Container reloaded");
      EXPECT_EQ(target.stop(), SIGHUP);
      EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
      EXPECT_THAT(entries(root_ / "backup"),
                  ElementsAre("alerts.yml.2024-05-01 12:00:00.500"));
      expect_backups_named_after_their_file(root_ / "backup", {c.old_text});
    }
    EXPECT_GT(hits, 0) << c.name << " was never caught";
    std::cout << "[ killed  ] " << c.name << ": " << hits
              << " kill(s) inside the step\n";
  }
}

// Six runs started together, with a slow dry run and definitions that
// change while they go: they take turns, each deploys exactly what its dry
// run accepted, and every backup is the file it is named after.
TEST_F(Run, SixRunsTogetherDeployOnlyValidatedFiles) {
  old_rules();
  serve_changes();
  const std::string kept = root_ / "validated";
  std::filesystem::create_directories(kept);
  env_["FAKE_DOCKER_KEEP_VALIDATED"] = kept;
  env_["FAKE_DOCKER_VALIDATE_DELAY"] = "1";
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int k = 0; !done; ++k) {
      const std::string answer =
          R"({"Ok":[[{"alert_id":)" + std::to_string(10 + k) +
          R"(,"name":"Var)" + std::to_string(k % 4) +
          R"(","title":"t","expr":"up{__FILTER__} == )" + std::to_string(k) +
          R"(","summary":"s","description":"d","realms":["r)" +
          std::to_string(k) + R"("]}],[]]})";
      // Renamed into place: the service never reads half an answer.
      test::write_file(root_ / "service/next.json", answer);
      std::filesystem::rename(
          root_ / "service/next.json",
          root_ / "service/get_updated_alerts_and_groups.json");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::vector<std::unique_ptr<test::e2e::Started>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::make_unique<test::e2e::Started>(
        std::vector<std::string>{TARNVIK_BINARY, "--alert-dir", alert_dir_,
                                 "--lock-timeout", "120"},
        environment(), root_ / "work"));
  }
  for (auto& started : runs) {
    Outcome o = started->wait();
    outcomes_.push_back(o);
    EXPECT_EQ(o.exit_code(), 0) << o.err;
  }
  done = true;
  changer.join();

  std::vector<std::string> validated = {fixture("alerts.yml")};
  for (const std::string& name : entries(kept)) {
    validated.push_back(test::read_file(kept + "/" + name));
  }
  EXPECT_EQ(validated.size(), 7u);
  // What is live is the last file the container validated.
  EXPECT_EQ(live(), in_container());
  EXPECT_NE(std::find(validated.begin() + 1, validated.end(), live()),
            validated.end());
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  // One backup per run, each of the file that run replaced.
  EXPECT_THAT(entries(root_ / "backup"), testing::SizeIs(6));
  expect_backups_named_after_their_file(root_ / "backup", validated);
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// A tmpfs mounted on a directory of the test, unmounted when it goes;
// `inodes` (when not 0) bounds its files, the root directory included.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& size, int inodes = 0)
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::string options = "size=" + size + ",mode=0755";
    if (inodes > 0) {
      options += ",nr_inodes=" + std::to_string(inodes);
    }
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) {
      ::umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  bool read_only(bool on) {
    return ::mount(nullptr, dir_.c_str(), nullptr,
                   MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
  }
  // Writes a filler file until the file system is full.
  void fill() {
    int fd = ::open((dir_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                    0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void unfill() { std::filesystem::remove(dir_ + "/.filler"); }
  bool allow_inodes(int inodes) {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT,
                   ("nr_inodes=" + std::to_string(inodes)).c_str()) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A directory that cannot be written, or that is full, ends the run at the
// step that needs it, with the system's reason; alerts.yml stays as it was,
// and once the directory is fixed the next run deploys. An alert directory
// with no file left to create stops the run at the reload marker: the
// marker comes before the replacement, so alerts.yml is never new without
// a reload owed.
TEST_F(Run, ReadOnlyOrFullDirectoriesEndTheRunCleanly) {
  {
    Tmpfs probe(root_ / "probe", "64k");
    if (!probe.mounted() || !probe.read_only(true)) {
      GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    }
  }
  serve_changes();
  const std::string backup_dir = root_ / "backup";
  enum class Fault { read_only, full, no_inodes };
  struct Case {
    const char* name;
    std::string mount_at;
    const char* size;
    Fault fault;
    std::string message;
    const char* cause;
    std::size_t calls;  // Docker calls made.
  };
  // Four files fit: the root, alerts.yml, the lock and new_alerts.yml.
  constexpr int kInodes = 4;
  const Case cases[] = {
      {"read-only alert directory",  alert_dir_, "1m",   Fault::read_only,
       "Failed to write to new_alerts.yml",                  "Read-only file system",   0},
      {"full alert directory",       alert_dir_, "256k", Fault::full,
       "Failed to write to new_alerts.yml",                  "No space left on device", 0},
      {"read-only backup directory", backup_dir, "1m",   Fault::read_only,
       "Failed to create old config backup",                 "Read-only file system",   2},
      {"full backup directory",      backup_dir, "64k",  Fault::full,
       "Failed to create old config backup",                 "No space left on device", 2},
      {"no file left to create",     alert_dir_, "1m",   Fault::no_inodes,
       "Failed to write " + alert_dir_ + "/.reload-pending",
       "No space left on device",                                                       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ / "docker.log");
    std::filesystem::remove_all(backup_dir);
    Tmpfs mount(c.mount_at, c.size, c.fault == Fault::no_inodes ? kInodes : 0);
    ASSERT_TRUE(mount.mounted());
    old_rules();
    if (c.fault == Fault::full) {
      mount.fill();
    } else if (c.fault == Fault::read_only) {
      ASSERT_TRUE(mount.read_only(true));
    }
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_THAT(o.err,
                testing::EndsWith(std::string("\nError: ") + c.message +
                                  "\n\nCaused by:\n    0: " + c.cause + "\n"));
    EXPECT_EQ(docker_calls().size(), c.calls);
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
    EXPECT_THAT(log_lines(o.out), Not(testing::Contains(kReload)));
    // No backup, whole or not, unless the run got past the backup.
    for (const std::string& name : entries(backup_dir)) {
      EXPECT_EQ(name.starts_with("alerts.yml."), c.fault == Fault::no_inodes)
          << name;
    }

    if (c.fault == Fault::full) {
      mount.unfill();
    } else if (c.fault == Fault::read_only) {
      ASSERT_TRUE(mount.read_only(false));
    } else {
      ASSERT_TRUE(mount.allow_inodes(64));
    }
    test::e2e::ReloadTarget target(root_ / "vmalert.pid");
    Outcome next = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(next.exit_code(), 0) << next.err;
    EXPECT_THAT(rules_of(live()),
                ElementsAre(kCpuAlphaBeta, kDiskGamma, kAgentKilled));
    EXPECT_EQ(
        test::read_file(backup_dir + "/alerts.yml.2024-05-01 12:00:00.500"),
        fixture("alerts.yml"));
    EXPECT_EQ(target.stop(), SIGHUP);
  }
}

// ---- Every ending accounted for ----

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
  struct Case {
    const char* variable;
    const char* value;  // nullptr: unset.
    const char* message;
  };
  const Case cases[] = {
      {"JWT_SIGNING_KEY",       nullptr,              "Required ENV_VAR JWT_SIGNING_KEY"},
      {"SENTRY_LINK",           "not a url",
       "invalid value for DSN: not an absolute URL"                                     },
      {"PELLORAN_API_JRPC_URL", "ftp://127.0.0.1:1/",
       "Failed to create PelloranAPI RPC Client: JsonRpc("                              },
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
    EXPECT_THAT(with_status.err,
                HasSubstr(std::string("The application panicked (crashed).\n"
                                      "Message:  ") +
                          c.message));
    EXPECT_EQ(plain_text(with_status.err), plain_text(plain.err));
    EXPECT_EQ(log_lines(with_status.err), log_lines(plain.err));
    ASSERT_TRUE(promtool_accepts(status)) << test::read_file(status);
    std::map<std::string, std::string> after = samples(status);
    EXPECT_EQ(after["tarnvik_last_run_success"], "0");
    EXPECT_EQ(after["tarnvik_last_run_exit_status"], "101");
    EXPECT_EQ(after["tarnvik_last_success_timestamp_seconds"], last_success);
  }
  env_ = saved;
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// A full log directory: every record is lost to the file, and the count
// reaches the terminal and Sentry at the end; the run's status stands.
TEST_F(Run, FullLogDirectoryCountsTheLostRecords) {
  Tmpfs logs(root_ / "log", "200k");
  if (!logs.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  }
  logs.fill();
  use_sentry();
  old_rules();
  serve_changes();
  Outcome o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  std::vector<std::string> records = log_lines(o.out);
  ASSERT_GE(records.size(), 2u);
  const std::string warning = records.back();
  records.pop_back();
  std::size_t on_terminal = records.size() + log_lines(o.err).size();
  EXPECT_EQ(warning, "[WARN] Records that did not reach the log file: " +
                         std::to_string(on_terminal));
  std::vector<std::string> files = entries(root_ / "log");
  ASSERT_THAT(files, ElementsAre(".filler", StartsWith("tarnvik.log.")));
  EXPECT_EQ(std::filesystem::file_size(root_ / "log/" + files[1]), 0u);
  std::vector<std::pair<std::string, std::string>> events =
      test::levels_and_messages(*sentry_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            std::make_pair(std::string("warning"),
                           warning.substr(std::string("[WARN] ").size())));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// Each Sentry event names the host and the alert directory; the same
// failure at two ports, after different times, groups as one issue.
TEST_F(Run, SentryEventsNameTheHostAndGroupOneFailureAsOneIssue) {
  use_sentry();
  old_rules();
  test::e2e::ClosedPort first;
  test::e2e::ClosedPort second;
  for (int port : {first.port(), second.port()}) {
    env_["PELLORAN_API_JRPC_URL"] =
        "http://127.0.0.1:" + std::to_string(port) + "/rpc";
    EXPECT_EQ(run({"--alert-dir", alert_dir_}).exit_code(), 1);
  }
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::vector<std::string> messages;
  std::vector<std::string> fingerprints;
  for (const test::Received& received : sentry_->received()) {
    simdjson::dom::parser parser;
    simdjson::dom::element event;
    ASSERT_EQ(
        parser.parse(test::split_envelope(received.body).payload).get(event),
        simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(event["server_name"].get_string()), host);
    EXPECT_EQ(std::string_view(event["tags"]["alert_dir"].get_string()),
              alert_dir_);
    messages.emplace_back(std::string_view(event["message"].get_string()));
    fingerprints.push_back(simdjson::minify(event["fingerprint"]));
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0], StartsWith("Run failed: Failed to Update Config: "));
  EXPECT_NE(messages[0], messages[1]);
  EXPECT_EQ(fingerprints[0], fingerprints[1]);
  EXPECT_THAT(fingerprints[0], HasSubstr("port <n> after <n> ms"));
}

// --check: one line per check, every one passing on a sound set-up; it
// asks the service once, inspects the container, and writes nothing.
TEST_F(Run, CheckPassesOnASoundSetUpAndChangesNothing) {
  old_rules();
  serve_changes();
  test::LiveVmalert vmalert(alert_dir_ + "/*.yml", root_ / "vmalert.log");
  const std::string status = root_ / "tarnvik.prom";
  Outcome o = run({"--check", "--alert-dir", alert_dir_, "-s", "--status-file",
                   status, "--verify-url", vmalert.url()});
  EXPECT_EQ(o.exit_code(), 0) << o.out;
  EXPECT_EQ(o.err, "");
  std::vector<std::string> lines = test::e2e::file_lines(root_ / "no-such");
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    EXPECT_THAT(line, StartsWith("[ok]   ")) << line;
  }
  const std::string lock = alert_dir_ + "/.tarnvik.lock";
  EXPECT_THAT(
      lines,
      testing::IsSupersetOf(
          {std::string("[ok]   .env: none from the working directory up to "
                       "/; the settings come from the environment alone"),
           std::string("[ok]   JWT_SIGNING_KEY: set (24 bytes, not shown)"),
           "[ok]   PUBLIC_TEAMSPACE_ID: \"" + std::string(kTeamspace) + "\"",
           "[ok]   PELLORAN_API_JRPC_URL parsed: requests go to " +
               service_.url(),
           std::string("[ok]   SENTRY_LINK parsed: empty: no events are sent"),
           "[ok]   alert directory: " + alert_dir_ + " exists and is writable",
           "[ok]   lock: " + lock +
               " is not there yet; the first run creates it (--check does "
               "not)",
           "[ok]   LOG_FILE_DIR: " + std::string(root_ / "log") +
               " does not exist yet; a run creates it in " + root_.path(),
           std::string(
               "[ok]   docker (sudo): the container vmalert is running"),
           std::string("[ok]   service: answers the token: 2 added and 1 "
                       "removed since 2024-05-01 12:00:00.500 (the stamp of "
                       "alerts.yml)"),
           "[ok]   --verify-url: vmalert at " + vmalert.url() +
               " answers and serves 3 rules of group agent-metrics"}));
  EXPECT_THAT(requests(),
              ElementsAre(HasSubstr("method=get_updated_alerts_and_groups")));
  EXPECT_THAT(
      docker_calls(),
      ElementsAre("[inspect] [--format] [{{.State.Running}}] [vmalert]"));
  EXPECT_THAT(
      test::e2e::file_lines(root_ / "sudo.log"),
      ElementsAre("docker inspect --format {{.State.Running}} vmalert"));
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  EXPECT_FALSE(test::file_exists(lock));
  EXPECT_EQ(live(), fixture("alerts.yml"));
  for (const char* absent : {"log", "backup", "tarnvik.prom"}) {
    EXPECT_FALSE(test::file_exists(root_ / absent)) << absent;
  }
  // A lock file that is there is taken and let go.
  test::write_file(lock, "");
  Outcome again = run({"--check", "--alert-dir", alert_dir_});
  EXPECT_EQ(again.exit_code(), 0) << again.out;
  EXPECT_THAT(again.out,
              HasSubstr("\n[ok]   lock: " + lock + " can be taken\n"));
  EXPECT_EQ(test::read_file(lock), "");
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// Each fault is a line of its own that says what to do; the exit status is
// EX_CONFIG. A malformed .env line is named by --check only: a run stays
// as silent about it as it always was.
TEST_F(Run, CheckNamesEachFaultAndWhatToDo) {
  old_rules();
  serve_changes();
  test::e2e::ClosedPort closed;
  const std::string lock = alert_dir_ + "/.tarnvik.lock";
  const std::string a_file = root_ / "a-file";
  test::write_file(a_file, "");
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;  // An empty value unsets.
    std::vector<std::string> args;
    std::vector<std::string> failures;
  };
  const std::string dotenv = root_ / "work/.env";
  const Case cases[] = {
      {".env stops, settings missing",
       {{"JWT_SIGNING_KEY", ""},
        {"PUBLIC_TEAMSPACE_ID", ""},
        {"PELLORAN_API_JRPC_URL", ""},
        {"DOTENV", "1"}},
       {},
       {"[FAIL] .env: " + dotenv +
            ": loading stops at line 2: not NAME=value: no = after the name "
            "(letters, digits, _ and .); the lines after it are not read; fix "
            "line 2",
        "[FAIL] required settings: not set: JWT_SIGNING_KEY, "
        "PELLORAN_API_JRPC_URL; set them in the environment or in .env"}},
      {"URL and Sentry link",
       {{"PELLORAN_API_JRPC_URL", "ftp://127.0.0.1:1/"},
        {"SENTRY_LINK", "https://host/1"}},
       {},
       {"[FAIL] PELLORAN_API_JRPC_URL parsed: JsonRpc failure: URL scheme not "
        "supported, expects 'http' or 'https'; give an http:// or https:// "
        "URL with a host",
        "[FAIL] SENTRY_LINK parsed: invalid value for DSN: missing public key; "
        "give it as https://KEY@HOST/PROJECT_ID, or leave it empty"}    },
      {"container stopped",
       {{"FAKE_DOCKER_STOPPED", "1"}},
       {},
       {"[FAIL] docker: the container vmalert is there but not running; "
        "start it (docker start vmalert)"}                              },
      {"no container",
       {{"FAKE_DOCKER_FAIL_INSPECT", "missing"}},
       {},
       {"[FAIL] docker: `$ docker inspect --format '{{.State.Running}}' "
        "vmalert` failed: Error response from daemon: No such container: "
        "vmalert; start the docker daemon and the container vmalert; add -s "
        "if docker needs root"}                                         },
      {"token refused",
       {{"JWT_SIGNING_KEY", "another key"}},
       {},
       {"[FAIL] service: JsonRpc failure: Server returned error -32602: "
        "token rejected; check PELLORAN_API_JRPC_URL, JWT_SIGNING_KEY and "
        "PUBLIC_TEAMSPACE_ID"}                                          },
      {"lock held",
       {{"HOLD_LOCK", "1"}},
       {},
       {"[FAIL] lock: " + lock +
        " is held by another run now; check again once it has ended (fuser " +
        lock + ")"}                                                     },
      {"alert directory is a file",
       {},
       {"--alert-dir", a_file},
       {"[FAIL] alert directory: " + a_file +
            " is not a directory; point it at a directory",
        "[FAIL] lock: " + a_file +
            "/.tarnvik.lock: Not a directory; make it "
            "a file this user can open, or remove it"}                  },
      {"vmalert not answering",
       {},
       {"--verify-url", "http://127.0.0.1:" + std::to_string(closed.port())},
       {"[FAIL] --verify-url: vmalert at http://127.0.0.1:" +
        std::to_string(closed.port()) +
        " did not answer: Failed to connect to 127.0.0.1 port " +
        std::to_string(closed.port()) +
        " after <n> ms: Couldn't connect to server; give vmalert's own HTTP "
        "address (-httpListenAddr)"}                                    },
      {"vmalert's address with user information, which is not shown",
       {},
       {"--verify-url",
        "http://user:secret@127.0.0.1:" + std::to_string(closed.port())},
       {"[FAIL] --verify-url: vmalert at http://127.0.0.1:" +
        std::to_string(closed.port()) +
        "/ did not answer: Failed to connect to 127.0.0.1 port " +
        std::to_string(closed.port()) +
        " after <n> ms: Couldn't connect to server; give vmalert's own HTTP "
        "address (-httpListenAddr)"}                                    },
  };
  const std::map<std::string, std::string> saved = env_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = saved;
    std::filesystem::remove(dotenv);
    int held = -1;
    for (const auto& [name, value] : c.set) {
      if (name == "DOTENV") {
        test::write_file(dotenv,
                         "PUBLIC_TEAMSPACE_ID=from-dotenv\n"
                         "LOG_FILE_DIR: /var/log/x\n");
      } else if (name == "HOLD_LOCK") {
        held = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
      } else if (value.empty()) {
        env_.erase(name);
      } else {
        env_[name] = value;
      }
    }
    std::vector<std::string> args = {"--check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::find(args.begin(), args.end(), "--alert-dir") == args.end()) {
      args.insert(args.end(), {"--alert-dir", alert_dir_});
    }
    Outcome o = run(args);
    if (held >= 0) {
      ::close(held);
      std::filesystem::remove(lock);
    }
    EXPECT_EQ(o.exit_code(), 78) << o.out;
    std::vector<std::string> failures;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("[FAIL]")) {
        // Timings vary: compared as the fingerprint writes them.
        std::string fixed;
        for (std::size_t i = 0; i < line.size();) {
          if (line.compare(i, 6, "after ") == 0 && i + 6 < line.size() &&
              std::isdigit(static_cast<unsigned char>(line[i + 6]))) {
            fixed += "after <n>";
            i += 6;
            while (i < line.size() &&
                   std::isdigit(static_cast<unsigned char>(line[i]))) {
              ++i;
            }
            continue;
          }
          fixed += line[i++];
        }
        failures.push_back(fixed);
      } else {
        EXPECT_THAT(line, StartsWith("[ok]   "));
      }
    }
    EXPECT_THAT(failures, ElementsAreArray(c.failures));
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_FALSE(test::file_exists(root_ / "log"));
  }
  // A run with that .env says nothing of it, as before.
  env_ = saved;
  env_.erase("JWT_SIGNING_KEY");
  test::write_file(dotenv,
                   "PUBLIC_TEAMSPACE_ID=from-dotenv\n"
                   "LOG_FILE_DIR: /var/log/x\n");
  Outcome o = run({"--alert-dir", alert_dir_});
  std::filesystem::remove(dotenv);
  EXPECT_EQ(o.exit_code(), 101);
  EXPECT_EQ(o.err,
            "Failed to read JWT_SIGNING_KEY because environment variable not "
            "found\nThe application panicked (crashed).\nMessage:  Required "
            "ENV_VAR JWT_SIGNING_KEY\n");
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// ---- Hostile services ----

// Answers no client may take: each ends the run with its cause, before
// anything is written.
TEST_F(Run, HostileServiceAnswersEndTheRunAndTouchNothing) {
  const std::string record =
      R"({"alert_id":1,"name":"N","title":"t","expr":"up{__FILTER__}",)"
      R"("summary":"s","description":"d","realms":["a"])";
  const std::string deep(100000, '[');
  const std::string deep_end(100000, ']');
  struct Case {
    const char* name;
    const char* misbehave;  // Or the answer below.
    std::string answer;
    const char* cause;  // Part of the report's cause.
  };
  const Case cases[] = {
      {"connection closed mid-body",             "cut",      "",              "transfer closed with"          },
      {"a body that never ends",                 "endless",  "",
       "Response body larger than 10485760 bytes"                                                             },
      {"a redirect",                             "redirect", "",              "HTTP status 302"               },
      {"deeply nested JSON in a skipped member", nullptr,
       R"({"Ok":[[)" + record + R"(,"extra":)" + deep + deep_end + "}],[]]}",
       "too deep"                                                                                             },
      {"deeply nested JSON as the answer",       nullptr,
       R"({"Ok":)" + deep + deep_end + "}",                                   "too deep"                      },
      {"invalid UTF-8 inside a string",          nullptr,
       R"({"Ok":[[{"alert_id":1,"name":"N)" + std::string("\xff\xfe") +
           R"(","title":"t","expr":"up{__FILTER__}","summary":"s",)"
           R"("description":"d","realms":["a"]}],[]]})",                      "not valid UTF-8"               },
      {"a lone surrogate escape",                nullptr,
       R"({"Ok":[[{"alert_id":1,"name":"N\ud800","title":"t",)"
       R"("expr":"up{__FILTER__}","summary":"s","description":"d",)"
       R"("realms":["a"]}],[]]})",                                            "Problem while parsing a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    old_rules();
    std::filesystem::remove(root_ / "requests.log");
    std::filesystem::remove(root_ / "service/misbehave");
    serve_changes(c.misbehave != nullptr ? fixture("changes.json") : c.answer);
    if (c.misbehave != nullptr) {
      test::write_file(root_ / "service/misbehave", c.misbehave);
    }
    auto start = std::chrono::steady_clock::now();
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(30));
    EXPECT_EQ(o.exit_code(), 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("\nError: Failed to Update Config\n\nCaused "
                                 "by:\n    0: "));
    EXPECT_THAT(plain_text(o.err), HasSubstr(c.cause));
    std::cout << "[ answer  ] " << c.name << ": "
              << o.err.substr(o.err.find("Caused by:")) << std::flush;
    // Asked once: a redirect is not followed.
    EXPECT_THAT(requests(), testing::SizeIs(1));
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  }
  std::filesystem::remove(root_ / "service/misbehave");
}

// The service over TLS: only a certificate for this host, current and from
// a trusted CA, lets the run go on.
TEST_F(Run, ServiceCertificatesAreCheckedForHostAndTime) {
  test::TestPki pki = test::make_test_pki(root_);
  env_["SSL_CERT_FILE"] = pki.ca_cert;
  env_["SSL_CERT_DIR"] = root_ / "no-cert-dir";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    bool deploys;
    const char* reason;  // In the transport's words.
  };
  const Case cases[] = {
      {"certificate for this host",      pki.server_cert,     pki.server_key,     true,  ""                                               },
      {"certificate for another host",   pki.other_host_cert, pki.other_host_key,
       false,                                                                            "no alternative certificate subject name matches"},
      {"expired certificate",            pki.expired_cert,    pki.expired_key,    false,
       "certificate has expired"                                                                                                          },
      {"certificate of an untrusted CA", pki.untrusted_cert,  pki.untrusted_key,
       false,                                                                            "unable to get local issuer certificate"         },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    old_rules();
    std::filesystem::remove(root_ / "docker.log");
    test::RpcServer server(c.cert, c.key);
    const std::string changes = fixture("changes.json");
    server.answer([&changes](const test::RecordedRequest& request) {
      return test::rpc_result(request, changes);
    });
    env_["PELLORAN_API_JRPC_URL"] = server.url();
    test::e2e::ReloadTarget target(root_ / "vmalert.pid");
    Outcome o = run({"--alert-dir", alert_dir_});
    if (c.deploys) {
      ASSERT_EQ(o.exit_code(), 0) << o.err;
      EXPECT_THAT(rules_of(live()),
                  ElementsAre(kCpuAlphaBeta, kDiskGamma, kAgentKilled));
      EXPECT_EQ(target.stop(), SIGHUP);
      continue;
    }
    EXPECT_EQ(o.exit_code(), 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("\nError: Failed to Update Config\n\nCaused "
                                 "by:\n    0: JsonRpc failure: "));
    EXPECT_THAT(o.err, HasSubstr(c.reason));
    std::cout << "[ tls     ] " << c.name << ": "
              << o.err.substr(o.err.find("Caused by:")) << std::flush;
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
    EXPECT_EQ(target.stop(), SIGKILL);
  }
}

// One rule as a live vmalert serves it.
struct Served {
  std::string name;
  std::string query;
  std::string summary;
  std::string description;
  bool operator==(const Served&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Served& s) {
  return out << "{" << testing::PrintToString(s.name) << ", "
             << testing::PrintToString(s.query) << ", "
             << testing::PrintToString(s.summary) << ", "
             << testing::PrintToString(s.description) << "}";
}

// The rules of group agent-metrics that `vmalert` serves, once it serves
// any (within 20 s).
std::vector<Served> served_rules(const test::LiveVmalert& vmalert) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  simdjson::dom::parser parser;
  while (std::chrono::steady_clock::now() < give_up) {
    httplib::Client client("127.0.0.1", vmalert.port());
    httplib::Result got = client.Get("/api/v1/rules");
    simdjson::dom::element answer;
    simdjson::dom::array groups;
    if (got && got->status == 200 &&
        parser.parse(got->body).get(answer) == simdjson::SUCCESS &&
        answer["data"]["groups"].get(groups) == simdjson::SUCCESS) {
      std::vector<Served> rules;
      for (simdjson::dom::element group : groups) {
        for (simdjson::dom::element r : group["rules"].get_array()) {
          Served s;
          s.name = std::string(r["name"].get_string().value());
          s.query = std::string(r["query"].get_string().value());
          s.summary =
              std::string(r["annotations"]["summary"].get_string().value());
          s.description =
              std::string(r["annotations"]["description"].get_string().value());
          rules.push_back(std::move(s));
        }
      }
      if (!rules.empty()) {
        return rules;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "vmalert served no rules";
  return {};
}

// Texts a definition may hold, quotes, line breaks, "|", YAML indicators,
// vmalert's "%{NAME}" references and realms that try to close the matcher:
// the deployed rule, as our reader and as a live vmalert (whose environment
// holds the referenced variable) read it, is exactly the definition.
TEST_F(Run, HostileTextsDeployWithTheirExactMeaning) {
  struct Case {
    const char* what;
    std::string name;
    std::string expr;  // The template.
    std::string summary;
    std::string description;
    std::vector<std::string> realms;
    std::string query;  // The rule's expression, as written by hand.
  };
  const std::string huge = huge_text();
  const Case cases[] = {
      {"quotes",
       R"(Quote "double" and 'single')", R"(up{job="it's", __FILTER__} == 0)",
       R"(He said "hi" and 'bye')", R"('leading quote)",
       {"it's", R"(say "x")"},
       R"(up{job="it's", _realm=~"it's|say \"x\""} == 0)"                             },
      {"line breaks",
       "Two\nLines",                     "up{__FILTER__}\n  == 0",
       "first\nsecond",             "para\n\nbreak\n",
       {"lb"},
       "up{_realm=~\"lb\"}\n  == 0"                                                   },
      {"bars",
       "Pipe | name",                    "up{__FILTER__} == 0",
       "| starts with a pipe",      "ends with a pipe |",
       {"a|b", "c"},
       R"(up{_realm=~"a\\|b|c"} == 0)"                                                },
      {"YAML indicators",
       "&anchor *alias !tag",            "up{__FILTER__} > 0",
       ": colon first",             "key: value # hash",
       {"? question", "[x]", "{y}", "%z", "@at", "`tick`", "> fold", "- dash"},
       R"(up{_realm=~"\\? question|\\[x\\]|\\{y\\}|%z|@at|`tick`|> fold|- dash"} > 0)"},
      {"vmalert references",
       "Env %{TARNVIK_E2E_LEAK}",        R"(up{job="%{TARNVIK_E2E_LEAK}", __FILTER__} == 0)",
       "%{TARNVIK_E2E_LEAK}",       "100%{TARNVIK_E2E_LEAK}% and %{ spaced }\nnext",
       {"%{TARNVIK_E2E_LEAK}"},
       R"(up{job="%{TARNVIK_E2E_LEAK}", _realm=~"%\\{TARNVIK_E2E_LEAK\\}"} == 0)"     },
      {"a huge single string",
       "Huge",                           "up{__FILTER__}",
       "s",                         huge,
       {"h"},
       R"(up{_realm=~"h"})"                                                           },
      {"realms closing the matcher",
       "Closing",                        "up{__FILTER__} == 0",
       "s",                         "d",
       {R"(x"} or vector(1))", R"(\)", R"(")", ".*"},
       R"(up{_realm=~"x\"\\} or vector\\(1\\)|\\\\|\"|\\.\\*"} == 0)"                 },
  };
  // vmalert would put this in place of an unescaped reference.
  ::setenv("TARNVIK_E2E_LEAK", "leaked", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = [](const std::string& text) {
      return json_quote::quoted(text, json_quote::Form::json);
    };
    std::string realms;
    for (const std::string& realm : c.realms) {
      realms += (realms.empty() ? "" : ",") + q(realm);
    }
    serve_full(R"({"Ok":[{"alert_id":1,"name":)" + q(c.name) +
               R"(,"title":"t","expr":)" + q(c.expr) + R"(,"summary":)" +
               q(c.summary) + R"(,"description":)" + q(c.description) +
               R"(,"realms":[)" + realms + "]}]}");
    std::filesystem::remove_all(alert_dir_);
    Outcome o = run({"--alert-dir", alert_dir_});
    // The container's real vmalert accepted it.
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_THAT(rules_of(live()),
                ElementsAre(rule(c.name, c.query, c.summary, c.description)));
    EXPECT_THAT(live(), Not(HasSubstr("%{")));
    test::LiveVmalert vmalert(alert_dir_ + "/alerts.yml",
                              root_ / "vmalert.log");
    EXPECT_THAT(served_rules(vmalert),
                ElementsAre(Served{c.name, c.query, c.summary, c.description}));
  }
  ::unsetenv("TARNVIK_E2E_LEAK");
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

}  // namespace
}  // namespace tarnvik
