// Files and links, end to end: the default directories, failing file steps,
// planted links and special files, a file changed behind the run's back, and
// directories that are read-only or full.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"
#include "util/error.hpp"

namespace tarnvik::test::e2e {
namespace {

// The cause as the run reports it: a failed write of new_alerts.yml names
// the file first.
std::string named_cause(const std::string& message,
                        const std::string& alert_dir,
                        const std::string& cause) {
  if (message != "Failed to write to new_alerts.yml") {
    return cause;
  }
  return alert_dir + "/new_alerts.yml: " + cause;
}

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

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
    EXPECT_THAT(
        o.err,
        testing::EndsWith(std::string("\nError: ") + c.message +
                          "\n\nCaused by:\n    0: " +
                          named_cause(c.message, c.alert_dir, c.cause) + "\n"));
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
  const std::string no_log = "ERROR: failed to create log file because: ";
  const Error write_error("Failed to write to new_alerts.yml",
                          Error(new_path + ": Is a directory"));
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
       no_log + log_path + " is a symbolic link"},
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
                                       ".other' '" + new_path + "'"      },
      {"removed",                  "rm '" + new_path + "'"                                                 },
 // The same file, written to in place: vmalert's dry run would refuse
  // it now, and the inode alone does not tell.
      {"appended to",              "printf 'junk: [\\n' >> '" + new_path + "'"                             },
      {"overwritten in place",     "printf 'X' | dd of='" + new_path +
                                   "' bs=1 seek=200 conv=notrunc 2>/dev/null"},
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

// Under systemd a read-only alert directory is most often the unit's
// sandbox: the lock warning and the write's cause name the path and where
// to let it be written; outside systemd the texts stay without the hint.
TEST_F(Run, UnderSystemdAReadOnlyAlertDirectoryPointsAtReadWritePaths) {
  Tmpfs mount(alert_dir_, "1m");
  if (!mount.mounted() || !mount.read_only(true)) {
    GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  }
  const std::string hint =
      " (under the service it must be in ReadWritePaths=: systemctl edit "
      "tarnvik.service)";
  for (bool under_systemd : {false, true}) {
    SCOPED_TRACE(under_systemd);
    if (under_systemd) {
      env_["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    }
    serve_full();
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1);
    const std::string end = under_systemd ? hint : "";
    EXPECT_THAT(log_lines(o.out),
                testing::Contains("[WARN] Running without the lock: cannot "
                                  "lock " +
                                  alert_dir_ + "/.tarnvik.lock: " +
                                  system_error_text(EROFS) + end));
    EXPECT_THAT(o.err, testing::EndsWith(render_report(
                           Error("Failed to write to new_alerts.yml",
                                 Error(alert_dir_ + "/new_alerts.yml: " +
                                       system_error_text(EROFS) + end)))));
  }
  env_.erase("INVOCATION_ID");
}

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
    EXPECT_THAT(o.err, testing::EndsWith(
                           std::string("\nError: ") + c.message +
                           "\n\nCaused by:\n    0: " +
                           named_cause(c.message, alert_dir_, c.cause) + "\n"));
    EXPECT_EQ(docker_calls().size(), c.calls);
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_FALSE(test::file_exists(alert_dir_ + "/.reload-pending"));
    // A write that failed leaves no part of the file to keep a disk full.
    EXPECT_EQ(test::file_exists(alert_dir_ + "/new_alerts.yml"),
              c.message != "Failed to write to new_alerts.yml");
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

// A first run into a small, nearly full alert directory: the new file
// fills what is left and fails, and is removed, so the disk is as free as
// before; the next run with room deploys.
TEST_F(Run, FailedFirstWriteLeavesTheDiskAsFreeAsBefore) {
  Tmpfs mount(alert_dir_, "256k");
  if (!mount.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  }
  serve_full(R"({"Ok":[{"alert_id":1,"name":"Big","title":"t",)"
             R"("expr":"up{__FILTER__} == 0","summary":"s","description":")" +
             std::string(std::size_t{1} << 20, 'd') + R"(","realms":["a"]}]})");
  Outcome o = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(o.exit_code(), 1);
  EXPECT_THAT(o.err, testing::EndsWith("\nError: Failed to write to "
                                       "new_alerts.yml\n\nCaused by:\n    0: " +
                                       alert_dir_ +
                                       "/new_alerts.yml: No space left on "
                                       "device\n"));
  EXPECT_THAT(entries(alert_dir_), testing::IsEmpty());
  EXPECT_TRUE(docker_calls().empty());
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

}  // namespace
}  // namespace tarnvik::test::e2e
