#include "deploy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "docker.hpp"
#include "file_io.hpp"
#include "file_names.hpp"
#include "rules/types.hpp"
#include "support/files.hpp"
#include "support/rpc_server.hpp"
#include "support/rules.hpp"

namespace tarnvik::deploy {
namespace {

constexpr const char* kOldText = "# the rules before this run\ngroups: []\n";
constexpr const char* kOldStamp = "2024-03-05T14:07:09.120";

// Sets an environment variable for one row and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name); old != nullptr) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The process the stand-in's reload sends SIGHUP to, as it would to the
// restarted vmalert.
class ReloadTarget {
 public:
  ReloadTarget() : pid_(::fork()) {
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ReloadTarget() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ReloadTarget(const ReloadTarget&) = delete;
  ReloadTarget& operator=(const ReloadTarget&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A port on 127.0.0.1 where nothing listens: vmalert never confirms.
std::string silent_url() {
  return "http://127.0.0.1:9";
}

// A shell command that puts a copy of the file at `path` in its place: the
// same bytes, another file.
std::string same_bytes_new_file(const std::string& path) {
  std::string command = "mv '";
  command.append(path).append("' '").append(path).append(".v' && cp '");
  command.append(path).append(".v' '").append(path).append("'");
  return command;
}

// PATH with the stand-in docker first.
std::string stand_in_path() {
  const char* path = std::getenv("PATH");
  std::string with = std::string(TARNVIK_TEST_E2E) + "/bin:";
  with += path != nullptr ? path : "/bin";
  return with;
}

std::vector<types::Rule> new_rules() {
  return {test::make_rule("NodeDown", "up == 0")};
}

// new_alerts.yml in `alert_dir` with `rules`, as a run writes it.
Result<file_io::WrittenConfig> write_new(
    const std::string& alert_dir, const std::vector<types::Rule>& rules) {
  return file_io::write_new_config(
      alert_dir, types::AlertsYaml{{types::Alert{"agent-metrics", rules}}},
      "2024-03-06T00:00:00.000");
}

enum class Step {
  none,
  copy,
  validate,
  policy,
  backup,
  marker,
  replace,
  reload,
  verify,
  rolled_back,     // --rollback after a failed verify.
  rollback_fails,  // The same, and vmalert never answers again.
};

struct Case {
  Step fails;
  bool alerts_new;     // alerts.yml holds the new rules (else the old text).
  bool new_file_left;  // new_alerts.yml still there.
  bool backup;         // The backup under the old stamp.
  bool marker;         // .reload-pending as a regular file afterwards.
  const char* error;   // Start of the error's message; empty: success.
};

// Steps 1 to 7 of an update run, each made to fail in turn, against the
// stand-in docker: what is on disk afterwards is the header's table.
TEST(Deploy, WhatIsOnDiskAfterAFailureAtEachStep) {
  const Case cases[] = {
      {Step::copy,           false, true,  false, false, "Failed to copy"      },
      {Step::validate,       false, true,  false, false, "Failed to validate"  },
      {Step::policy,         false, true,  false, false,
       "The container vmalert has the restart policy \"no\""                   },
      {Step::backup,         false, true,  false, false, "Failed to create old"},
      {Step::marker,         false, true,  true,  false, "Failed to write "    },
      {Step::replace,        false, true,  true,  false, "Failed to replace"   },
      {Step::reload,         true,  false, true,  true,  "Failed to reload"    },
      {Step::verify,         true,  false, true,  true,  "Failed to verify"    },
      {Step::none,           true,  false, true,  false, ""                    },
      {Step::rolled_back,    false, false, true,  false,
       "Rolled back alerts.yml to the rules it held before"                    },
      {Step::rollback_fails, false, false, true,  true,
       "vmalert did not serve the new rules, and the rollback failed"          },
  };
  ScopedEnv on_path("PATH", stand_in_path());
  // A vmalert that goes on serving the old rules (none) whatever it is sent.
  test::RpcServer old_vmalert;
  old_vmalert.answer(
      test::ScriptedAnswer{200, R"({"status":"success","data":{"groups":[]}})",
                           std::chrono::milliseconds(0)});
  for (const Case& row : cases) {
    SCOPED_TRACE(static_cast<int>(row.fails));
    test::TempDir dir;
    const std::string alert_dir = dir / "alerts";
    std::filesystem::create_directories(alert_dir);
    test::write_file(file_names::current_config(alert_dir), kOldText);
    ReloadTarget vmalert;
    test::write_file(dir / "vmalert.pid", std::to_string(vmalert.pid()));
    ScopedEnv root("FAKE_DOCKER_ROOT", dir.path());
    ScopedEnv lock_dir("TARNVIK_LOCK_DIR", dir.path());
    ScopedEnv pid_file("FAKE_DOCKER_RELOAD_PID_FILE", dir / "vmalert.pid");
    ScopedEnv fail_cp("FAKE_DOCKER_FAIL_CP",
                      row.fails == Step::copy ? "exit" : "");
    ScopedEnv fail_validate("FAKE_DOCKER_FAIL_VALIDATE",
                            row.fails == Step::validate ? "exit" : "");
    ScopedEnv fail_reload("FAKE_DOCKER_FAIL_RELOAD",
                          row.fails == Step::reload ? "exit" : "");
    ScopedEnv policy("FAKE_DOCKER_RESTART_POLICY",
                     row.fails == Step::policy ? "no" : "always");
    // Another file at the validated path: the replacement must refuse it.
    const std::string new_path = file_names::new_config(alert_dir);
    ScopedEnv after_validate(
        "FAKE_DOCKER_AFTER_VALIDATE",
        row.fails == Step::replace ? same_bytes_new_file(new_path) : "");

    Target target;
    target.alert_dir = alert_dir;
    target.backup_dir = dir / "backup";
    if (row.fails == Step::backup) {
      // A file where the backup directory must go.
      test::write_file(dir / "blocker", "");
      target.backup_dir = dir / "blocker/backup";
    }
    const std::string marker = file_names::reload_marker(alert_dir);
    if (row.fails == Step::marker) {
      std::filesystem::create_directory(marker);
    }
    if (row.fails == Step::verify || row.fails == Step::rollback_fails) {
      target.verify_url = silent_url();
      target.verify_timeout = std::chrono::seconds(1);
    }
    if (row.fails == Step::rolled_back) {
      target.verify_url = old_vmalert.url("");
      target.verify_timeout = std::chrono::seconds(1);
    }
    target.rollback =
        row.fails == Step::rolled_back || row.fails == Step::rollback_fails;
    const std::vector<types::Rule> rules = new_rules();
    Result<file_io::WrittenConfig> written = write_new(alert_dir, rules);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    const std::string new_text = test::read_file(new_path);
    const docker::Container container(false, std::chrono::seconds(20), {});

    Outcome outcome =
        deploy(target, container, *written, std::string(kOldStamp), rules);

    if (*row.error == '\0') {
      EXPECT_TRUE(outcome.result.has_value())
          << outcome.result.error().message();
    } else {
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_THAT(outcome.result.error().message(),
                  testing::StartsWith(row.error));
    }
    EXPECT_EQ(outcome.replaced, row.alerts_new);
    EXPECT_EQ(test::read_file(file_names::current_config(alert_dir)),
              row.alerts_new ? new_text : kOldText);
    EXPECT_EQ(test::file_exists(new_path), row.new_file_left);
    if (row.new_file_left) {
      EXPECT_EQ(test::read_file(new_path), new_text);
    }
    const std::string backup =
        file_names::backup_file(target.backup_dir, kOldStamp);
    EXPECT_EQ(test::file_exists(backup), row.backup);
    if (row.backup) {
      EXPECT_EQ(test::read_file(backup), kOldText);
    }
    struct stat info {};
    bool marker_file =
        ::lstat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    EXPECT_EQ(marker_file, row.marker);
  }
}

// A replacement that fails leaves an earlier run's marker: that run's
// rules may still wait for their reload.
TEST(Deploy, FailedReplacementKeepsAnEarlierRunsMarker) {
  ScopedEnv on_path("PATH", stand_in_path());
  test::TempDir dir;
  const std::string alert_dir = dir / "alerts";
  std::filesystem::create_directories(alert_dir);
  const std::string marker = file_names::reload_marker(alert_dir);
  test::write_file(marker, "");
  const std::string new_path = file_names::new_config(alert_dir);
  ScopedEnv root("FAKE_DOCKER_ROOT", dir.path());
  ScopedEnv lock_dir("TARNVIK_LOCK_DIR", dir.path());
  ScopedEnv after_validate("FAKE_DOCKER_AFTER_VALIDATE",
                           "rm '" + new_path + "' && : >'" + new_path + "'");
  const std::vector<types::Rule> rules = new_rules();
  Result<file_io::WrittenConfig> written = write_new(alert_dir, rules);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  Target target;
  target.alert_dir = alert_dir;
  target.backup_dir = dir / "backup";
  const docker::Container container(false, std::chrono::seconds(20), {});

  Outcome outcome = deploy(target, container, *written, std::nullopt, rules);

  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_FALSE(outcome.replaced);
  EXPECT_TRUE(test::file_exists(marker));
  EXPECT_FALSE(test::file_exists(file_names::current_config(alert_dir)));
  EXPECT_FALSE(std::filesystem::exists(target.backup_dir));
}

}  // namespace
}  // namespace tarnvik::deploy
