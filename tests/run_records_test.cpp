// Where a run's records go, end to end: standard output, the log file and
// Sentry, and the credentials that none of them, nor any child process, may
// hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"
#include "support/sentry_stub.hpp"
#include "util/error.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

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

// Under cron: nothing at all when all is well, only what is wrong otherwise;
// the log file still gets every record.
TEST_F(Run, QuietShowsOnlyWarningsAndErrors) {
  serve_full();
  Outcome first = run({"--alert-dir", alert_dir_, "-q"});
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  // No banner, no info records but the deployment's one line.
  EXPECT_THAT(log_lines(first.out),
              ElementsAre("[WARN] Generating New Config",
                          "[INFO] Deployed: 3 added, 0 removed, 0 changed; 3 "
                          "rules; reload by restart (TERM)"));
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
  std::vector<std::string> files = entries(root_ / "log");
  ASSERT_THAT(files, ElementsAre(".filler", StartsWith("tarnvik.log.")));
  EXPECT_EQ(warning, "[WARN] Records that did not reach the log file " +
                         (root_ / "log") + "/" + files[1] + ": " +
                         std::to_string(on_terminal) +
                         " (No space left on device)");
  EXPECT_EQ(std::filesystem::file_size(root_ / "log/" + files[1]), 0u);
  std::vector<std::pair<std::string, std::string>> events =
      test::levels_and_messages(*sentry_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            std::make_pair(std::string("warning"),
                           warning.substr(std::string("[WARN] ").size())));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// Each Sentry event names the host and the alert directory, and tells a
// dry run from a real one; the same failure at two ports, after different
// times, groups as one issue.
TEST_F(Run, SentryEventsNameTheHostAndGroupOneFailureAsOneIssue) {
  use_sentry();
  old_rules();
  test::e2e::ClosedPort first;
  test::e2e::ClosedPort second;
  for (int port : {first.port(), second.port()}) {
    env_["PELLORAN_API_JRPC_URL"] =
        "http://127.0.0.1:" + std::to_string(port) + "/rpc";
    std::vector<std::string> args = {"--alert-dir", alert_dir_};
    if (port == second.port()) {
      args.emplace_back("--dry-run");
    }
    EXPECT_EQ(run(args).exit_code(), 1);
  }
  std::vector<std::string> dry_run_tags;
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
    dry_run_tags.emplace_back(event["tags"]["dry_run"].get_string().value());
    messages.emplace_back(std::string_view(event["message"].get_string()));
    fingerprints.push_back(simdjson::minify(event["fingerprint"]));
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0], StartsWith("Run failed: Failed to Update Config: "));
  EXPECT_NE(messages[0], messages[1]);
  EXPECT_EQ(fingerprints[0], fingerprints[1]);
  EXPECT_THAT(fingerprints[0], HasSubstr("port <n> after <n> ms"));
  EXPECT_THAT(dry_run_tags, ElementsAre("false", "true"));
}

}  // namespace
}  // namespace tarnvik::test::e2e
