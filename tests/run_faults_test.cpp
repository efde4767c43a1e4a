// Faults during a run, end to end: runs that overlap and the run lock, and
// runs killed at any point, after which the files are whole and the next run
// recovers.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rules/update_stamp.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"
#include "support/strace.hpp"
#include "util/error.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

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

}  // namespace
}  // namespace tarnvik::test::e2e
