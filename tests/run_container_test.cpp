// The container's commands, end to end: validation that rejects, commands
// that fail or hang or flood their output, sudo, and alert directories whose
// names docker could misread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"
#include "util/error.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// Follows a deployment that stops at validation: the new file is written and copied into the
// container, the dry run refuses it, and the steps after that must leave no trace.
TEST_F(Run, RejectedValidationKeepsTheLiveFileAndSkipsTheReload) {
  old_rules();
  serve_changes(fixture("broken.json"));
  // Read before the run, so that the comparison below is with the file as it stood beforehand.
  const std::string old_text = live();
  Outcome o = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(o.exit_code(), 1);
  // vmalert's own line is the cause, in the report and in the final record.
  EXPECT_THAT(o.err, StartsWith(std::string(kSentryUnset) + "\n"));
  // The report on stderr spreads the error and its cause over several lines, while the log record
  // joins them with ": " on one line.
  EXPECT_THAT(o.err, HasSubstr("\nError: Failed to validate config file in "
                               "vmalert container\n\nCaused by:\n    0: "));
  EXPECT_THAT(o.err, HasSubstr("bad prometheus expr"));
  EXPECT_THAT(log_lines(o.err),
              ElementsAre(StartsWith("[ERROR] Run failed: Failed to validate "
                                     "config file in vmalert container: ")));
  // The command is announced but its success record is absent, which places the failure in the
  // validation itself and not before it.
  std::vector<std::string> records = log_lines(o.out);
  EXPECT_THAT(records, testing::Contains(kValidate));
  EXPECT_THAT(records, Not(testing::Contains("[INFO] Config Validated")));
  EXPECT_THAT(records, Not(testing::Contains(kReload)));
  EXPECT_EQ(live(), old_text);
  // The refused file stays beside the live one. After a successful run alerts.yml is alone in the
  // directory.
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml", "new_alerts.yml"));
  // The container holds the rejected rules.
  EXPECT_EQ(in_container(), test::read_file(alert_dir_ + "/new_alerts.yml"));
  EXPECT_THAT(in_container(), HasSubstr("Broken"));
  // A backup belongs to the replacement of the live file, which this run does not reach.
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  // ElementsAre demands exactly these two calls in this order, so a retry or a reload would fail
  // the test too.
  EXPECT_THAT(
      docker_calls(),
      ElementsAre(copy_call(alert_dir_ + "/new_alerts.yml"), kValidateCall));
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// The one `docker inspect` a deploying run makes, as docker receives it.
constexpr const char* kStateFormat =
    "{\"policy\":{{json .HostConfig.RestartPolicy.Name}},\"status\":{{json "
    ".State.Status}},\"restarts\":{{.RestartCount}},\"started\":{{json "
    ".State.StartedAt}},\"path\":{{json .Path}},\"args\":{{json .Args}},"
    "\"mounts\":{{json .Mounts}}}";

// A run copies, validates, replaces the live file and then reloads. Failing one command at a time
// shows what the steps before it leave behind: up to validation the old file stays live, and after
// a failed reload the new one does.
TEST_F(Run, ContainerCommandFailuresEndTheRunWhereTheyHappen) {
  struct Case {
    const char* variable;
    const char* mode;
    std::string message;
    // A copy failure gives 1, a validation failure 2 and a reload failure 3. The inspect call is
    // left out of this count, since docker_inspects() lists it separately.
    std::size_t calls;  // Docker calls made.
    bool replaced;      // alerts.yml holds the new rules (and a backup exists).
    int signal;         // What ended the stand-in vmalert.
    // Null when the report has no "Caused by" part, as for a copy that fails without output.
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
  // A failed reload always has a cause, its status when it printed nothing.
  const char* silent =
      "`$ docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; exit $?'` "
      "printed nothing, exit status: 1";
  const Case cases[] = {
      {"FAKE_DOCKER_FAIL_CP",       "exit",    copy,     1, false, SIGKILL, nullptr},
      {"FAKE_DOCKER_FAIL_CP",       "missing", copy,     1, false, SIGKILL, missing},
      {"FAKE_DOCKER_FAIL_VALIDATE", "warn",    validate, 2, false, SIGKILL,
       warning                                                                     },
      {"FAKE_DOCKER_FAIL_RELOAD",   "exit",    reload,   3, true,  SIGKILL, silent },
 // The reload reached vmalert, but the warning makes it a failure.
      {"FAKE_DOCKER_FAIL_RELOAD",   "warn",    reload,   3, true,  SIGHUP,  warning},
      {"FAKE_DOCKER_FAIL_RELOAD",   "missing", reload,   3, true,  SIGKILL, missing},
  };
  // Served once for the whole table, whereas old_rules() is called again for each row because the
  // reload rows replace alerts.yml.
  serve_changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.mode);
    old_rules();
    // Backups and logged calls would otherwise add up over the rows: the second row would see 2
    // docker calls where it expects 1.
    std::filesystem::remove_all(root_ / "backup");
    std::filesystem::remove_all(root_ / "docker.log");
    env_[c.variable] = c.mode;
    test::e2e::ReloadTarget target(root_ / "vmalert.pid");
    Outcome o = run({"--alert-dir", alert_dir_});
    // Removed straight after the run, or the copy failure would still be in force in the later
    // rows and stop them at their first command.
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
    // Compares two truth values: the old stamp line must be there when nothing was replaced and
    // gone when something was. The next two checks tie new_alerts.yml and the backup to the same
    // flag.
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

// Checks the prefix at three places: in the records of the run, in what sudo received, and in what
// docker received through it.
TEST_F(Run, UseSudoPrefixesEveryContainerCommand) {
  serve_full();
  Outcome o = run({"-s", "--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  std::vector<std::string> records = log_lines(o.out);
  // The records show the command quoted as for a shell. The sudo log below holds the arguments
  // joined by spaces, so there the quotes around the sh -c script are gone.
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
  // Four commands go through sudo, against three announced ones checked above; the inspect call
  // comes after validation and before the reload.
  EXPECT_THAT(
      test::e2e::file_lines(root_ / "sudo.log"),
      ElementsAre(
          "docker cp " + new_path + " vmalert:/tmp/alerts.yml",
          "docker exec vmalert sh -c ./vmalert-prod -dryRun -rule "
          "/tmp/alerts.yml -loggerLevel=ERROR; exit $?",
          // The restart policy, read before the replacement.
          "docker inspect --format " + std::string(kStateFormat) + " vmalert",
          "docker exec vmalert sh -c pkill -s 1 /vmalert-prod; exit "
          "$?"));
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(new_path), kValidateCall, kReloadCall));
  EXPECT_THAT(docker_inspects(),
              ElementsAre("[inspect] [--format] [" + std::string(kStateFormat) +
                          "] [vmalert]"));
  // The reload command sends signal 1, which is SIGHUP.
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

TEST_F(Run, AlertDirWithASpaceReachesDockerAsOnePath) {
  serve_full();
  const std::string dir = root_ / "my alerts";
  // The watched path has to follow the directory used here, which is not alert_dir_.
  env_["FAKE_DOCKER_WATCH"] = dir + "/alerts.yml";
  Outcome o = run({"--alert-dir", dir});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  const std::string new_path = dir + "/new_alerts.yml";
  // The quotes belong to the printed command alone. The call docker receives, checked next, has
  // the bare path as a single argument.
  EXPECT_THAT(log_lines(o.out),
              testing::Contains("[INFO] Running `$ docker cp '" + new_path +
                                "' vmalert:/tmp/alerts.yml`"));
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(new_path), kValidateCall, kReloadCall));
  EXPECT_THAT(entries(dir), ElementsAre("alerts.yml"));
  EXPECT_EQ(in_container(), test::read_file(dir + "/alerts.yml"));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// docker cp reads a relative "a:b/..." as CONTAINER:PATH; the path goes as
// "./a:b/..." and stays on the host.
TEST_F(Run, RelativeAlertDirWithAColonStaysOnTheHost) {
  serve_full();
  // The relative directory resolves against this one, so "a:b" is root_/work/a:b on the host.
  const std::string work = root_ / "work";
  env_["FAKE_DOCKER_WATCH"] = work + "/a:b/alerts.yml";
  Outcome o = run({"--alert-dir", "a:b"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(log_lines(o.out), testing::Contains("[INFO] Running `$ docker cp "
                                                  "'./a:b/new_alerts.yml' "
                                                  "vmalert:/tmp/alerts.yml`"));
  EXPECT_THAT(docker_calls(), ElementsAre(copy_call("./a:b/new_alerts.yml"),
                                          kValidateCall, kReloadCall));
  // Equal contents show that the copy came from the host file and that "a" was not taken for a
  // container name.
  EXPECT_EQ(in_container(), test::read_file(work + "/a:b/alerts.yml"));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// A dry run that never ends is stopped with its whole process group: by
// TERM, or by KILL 5 s later when TERM is ignored. A child that left the
// group and holds the output (for 20 s) is not waited for past that.
TEST_F(Run, HungContainerCommandEndsAtTheTimeLimit) {
  old_rules();
  serve_changes();
  // The lower bounds follow from the 2 s limit: 2 s when TERM is enough, 2 + 5 = 7 s when KILL is
  // needed or the output stays open. The upper bounds allow for a slow machine yet stay under the
  // 20 s for which the detached child holds the output.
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
    // A pid left by the previous row could otherwise be read as this row's process. The mode
    // variable needs no such reset, as the next row overwrites it.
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
    // mode is a char pointer; the string_view makes this a comparison of text and not of
    // addresses.
    if (c.mode == std::string_view("detached")) {
      // Out of the group's reach, so still running; ours to end.
      pid_t detached =
          std::atoi(test::read_file(root_ / "container/detached.pid").c_str());
      // atoi() gives 0 for an empty or unreadable file, and kill() with pid 0 would signal the
      // test's own process group, so the test must stop here.
      ASSERT_GT(detached, 0);
      EXPECT_EQ(::kill(detached, SIGKILL), 0);
      EXPECT_TRUE(test::e2e::process_ends_soon(detached));
    }
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_THAT(entries(alert_dir_),
                ElementsAre("alerts.yml", "new_alerts.yml"));
    EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
    // The call log is not cleared between rows, so this looks for the absence of a reload and not
    // for an exact list.
    EXPECT_THAT(docker_calls(), Not(testing::Contains(kReloadCall)));
  }
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

// 200 MB of output from a failing dry run: the run keeps the first MiB of
// it, reports the first lines, and its memory stays far below the flood.
TEST_F(Run, FloodedCommandOutputStaysBounded) {
  old_rules();
  serve_changes();
  env_["FAKE_DOCKER_FAIL_VALIDATE"] = "flood";
  // The small run fails in the same way with 1000 bytes of output, which gives the memory use to
  // measure the flood against.
  env_["FAKE_DOCKER_FLOOD_BYTES"] = "1000";
  Outcome small = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(small.exit_code(), 1);
  env_["FAKE_DOCKER_FLOOD_BYTES"] = "200000000";
  Outcome flood = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(flood.exit_code(), 1);

  // Builds the expected cause: 20 times "flood", joined by a backslash and an n as two characters,
  // since the report keeps the cause on one line. The " [...]" added below marks the cut.
  std::string lines;
  for (int i = 0; i < 20; ++i) {
    lines += std::string(i == 0 ? "" : "\\n") + "flood";
  }
  EXPECT_EQ(plain_text(flood.err),
            std::string(kSentryUnset) + "\n" +
                render_report(
                    Error("Failed to validate config file in vmalert container",
                          Error(lines + " [...]"))));
  // Memory is measured in KiB, so 1024 of them make one MiB. The allowed growth is 64 * 1024 =
  // 65536 KiB, while 200000000 bytes held in full would take about 195312 KiB.
  const long kMiB = 1024;
  // A reading of 0 would make the difference below meaningless.
  EXPECT_GT(small.max_rss_kib, 0);
  EXPECT_LT(flood.max_rss_kib - small.max_rss_kib, 64 * kMiB)
      << small.max_rss_kib << " KiB, then " << flood.max_rss_kib << " KiB";
  // The log file is bounded as well: 64u << 10 is 65536 bytes, far too few for the whole flood.
  EXPECT_LT(std::filesystem::file_size(log_file()), 64u << 10);
}

}  // namespace
}  // namespace tarnvik::test::e2e
