// The reload, end to end: the .reload-pending marker and the reload it owes,
// --verify-url against a live vmalert, and --hot-reload.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"
#include "support/vmalert.hpp"
#include "util/error.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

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
            std::string(kSentryUnset) +
                "\nError: Failed to reload vmalert\n\nCaused by:\n    0: `$ "
                "docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; exit "
                "$?'` printed nothing, exit status: 1\n");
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
  // Under --quiet, where the deployment's line is written.
  Outcome o =
      run({"--alert-dir", alert_dir_, "--hard-refresh", "--allow-empty",
           "--verify-url", vmalert.url(), "--verify-timeout", "10", "-q"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(log_lines(test::read_file(log_file())),
              testing::Contains("[INFO] vmalert serves the new rules"));
  // A --hard-refresh run without a status file compares no rules: its line
  // gives the count alone.
  EXPECT_THAT(log_lines(o.out).back(),
              testing::MatchesRegex("\\[INFO\\] Deployed: 0 rules; reload by "
                                    "restart \\(TERM\\); vmalert served them "
                                    "after [0-9]+\\.[0-9] s"));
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
  // Without --quiet every step has its record, and no line more.
  EXPECT_THAT(log_lines(o.out), testing::Not(testing::Contains(
                                    testing::StartsWith("[INFO] Deployed: "))));
  EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
}

// Under --quiet a deployment leaves one line on the terminal: what changed,
// how it was reloaded, and how long vmalert took to serve it.
TEST_F(Run, QuietDeploymentEndsWithItsOneLine) {
  serve_full();
  serve_changes();
  test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
  test::LiveVmalert vmalert(alert_dir_ + "/*.yml", root_ / "vmalert.log");
  ASSERT_GT(vmalert.port(), 0);
  test::write_file(root_ / "vmalert.pid", std::to_string(vmalert.pid()));
  Outcome o =
      run({"--alert-dir", alert_dir_, "--verify-url", vmalert.url(), "-q"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_TRUE(in_order(log_lines(test::read_file(log_file())),
                       {"[INFO] vmalert Container reloaded",
                        "[INFO] vmalert serves the new rules"}));
  // The deployment's line ends the run, with how long vmalert took.
  EXPECT_THAT(log_lines(o.out).back(),
              testing::MatchesRegex(
                  "\\[INFO\\] Deployed: 1 added, 1 removed, 1 changed; 3 "
                  "rules; reload by restart \\(TERM\\); vmalert served them "
                  "after [0-9]+\\.[0-9] s"));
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
                testing::EndsWith("\nError: Failed to reload vmalert\n\n"
                                  "Caused by:\n    0: `$ " +
                                  c.line +
                                  "` printed nothing, exit status: "
                                  "1\n"));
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

// A run whose replacement fails leaves the marker an earlier run left: the
// alerts.yml already in place still waits for its reload, which the next
// run makes.
TEST_F(Run, FailedReplacementKeepsTheReloadAnEarlierRunOwes) {
  old_rules();
  serve_changes();
  const std::string marker = alert_dir_ + "/.reload-pending";
  test::write_file(marker, "");
  env_["FAKE_DOCKER_AFTER_VALIDATE"] = "rm '" + alert_dir_ + "/new_alerts.yml'";
  Outcome failed = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(failed.exit_code(), 1);
  EXPECT_THAT(failed.err, HasSubstr("\nError: Failed to replace config file "
                                    "with new_alerts.yml\n"));
  EXPECT_EQ(live(), fixture("alerts.yml"));
  EXPECT_TRUE(test::file_exists(marker));

  env_.erase("FAKE_DOCKER_AFTER_VALIDATE");
  std::filesystem::remove(root_ / "docker.log");
  serve_changes(R"({"Ok":[[],[]]})");
  Outcome next = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(next.exit_code(), 0) << next.err;
  EXPECT_THAT(docker_calls(), ElementsAre(kReloadCall));
  EXPECT_FALSE(test::file_exists(marker));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

}  // namespace
}  // namespace tarnvik::test::e2e
