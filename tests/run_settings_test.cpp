// The command line, the settings and --check, end to end.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"
#include "support/vmalert.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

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
               " answers and serves 3 rules of group agent-metrics",
           "[ok]   --status-file: " + root_.path() +
               " is writable; the run writes " + status}));
  EXPECT_THAT(requests(),
              ElementsAre(HasSubstr("method=get_updated_alerts_and_groups")));
  EXPECT_THAT(docker_calls(), IsEmpty());
  EXPECT_THAT(docker_inspects(),
              ElementsAre("[inspect] [--format] [{{.State.Running}}] [vmalert]",
                          HasSubstr("[{\"policy\":{{json "
                                    ".HostConfig.RestartPolicy.Name}},")));
  EXPECT_THAT(test::e2e::file_lines(root_ / "sudo.log"),
              ElementsAre("docker inspect --format {{.State.Running}} vmalert",
                          StartsWith("docker inspect --format {\"policy\":")));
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
            "a file this user can open, or remove it",
        // The stand-in container mounts the fixture's alert directory.
        "[FAIL] alert directory in the container: " + a_file +
            " is not mounted into the container vmalert: its mounts are " +
            alert_dir_ +
            " at /alerts; give --alert-dir the directory the container "
            "mounts, or mount it (docker run --mount "
            "type=bind,source=DIR,target=/alerts)"}                     },
      {"status file's directory missing, settings from a file",
       {{"JWT_SIGNING_KEY", ""}, {"ENV_FILE", "1"}},
       {"--status-file", root_ / "textfile/tarnvik.prom", "--env-file",
        root_ / "tarnvik.env"},
       {"[FAIL] required settings: not set: JWT_SIGNING_KEY; set them in the "
        "environment or in " +
            (root_ / "tarnvik.env"),
        "[FAIL] --status-file: " + (root_ / "textfile") +
            ": No such file or directory; create it (node_exporter's textfile "
            "directory), or point --status-file elsewhere"}             },
      {"an env file that cannot be read",
       {},
       {"--env-file", root_ / "missing.env"},
       {"[FAIL] --env-file: " + (root_ / "missing.env") +
        " cannot be read: No such file or directory; make it a readable "
        "regular file"}                                                 },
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
      } else if (name == "ENV_FILE") {
        // Read instead of a .env; its settings count as a run's.
        test::write_file(root_ / "tarnvik.env",
                         "LOG_FILE_DIR=" + (root_ / "log") + "\n");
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
            "found\nError: Required ENV_VAR JWT_SIGNING_KEY: set it in the "
            "environment or in .env (tarnvik --check lists every setting)\n");
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

}  // namespace
}  // namespace tarnvik::test::e2e
