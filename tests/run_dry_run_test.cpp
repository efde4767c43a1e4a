// The dry run and the options that decide what is deployed, end to end:
// --dry-run, --detailed-exitcode, --skip-unchanged and --allow-empty.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rules/types.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"
#include "util/error.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// Every file below `dir` with its content, by path below `dir`.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // A map compares names and contents together, so one equality check finds a file that was added,
  // removed or altered.
  std::map<std::string, std::string> files;
  std::error_code ignored;
  // Given an error code, the iterator does not throw for a directory that is missing but starts at
  // its end, and the snapshot is empty.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(dir, ignored)) {
    // Directories are passed over, so an empty one leaves no trace in the snapshot.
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
  // The two ways to name no directory: a path where nothing exists, and one that leads to an
  // ordinary file.
  const std::string tmpdirs[] = {root_ / "missing", root_ / "a-file"};
  for (const std::string& tmpdir : tmpdirs) {
    SCOPED_TRACE(tmpdir);
    // Removed so that docker_calls() lists the commands of this run alone.
    std::filesystem::remove(root_ / "docker.log");
    env_["TMPDIR"] = tmpdir;
    Outcome o = run({"--alert-dir", alert_dir_, "--dry-run"});
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    // A dry run's records go to standard error, beside its diff on stdout.
    std::vector<std::string> records = log_lines(o.err);
    EXPECT_THAT(records, testing::Contains("[WARN] TMPDIR " + tmpdir +
                                           " is not a directory: using /tmp"));
    const std::string written = "[INFO] Dry run: config written to ";
    // The end of the file's name is not known beforehand, so the path is taken from the record
    // that reports it.
    auto at = std::find_if(
        records.begin(), records.end(),
        [&](const std::string& r) { return r.starts_with(written); });
    // The iterator is read on the next line, so a missing record has to stop the test here.
    ASSERT_NE(at, records.end());
    const std::string path = at->substr(written.size());
    EXPECT_THAT(path, StartsWith("/tmp/tarnvik-dry-run."));
    // The container is given the private file itself, and no reload follows the validation.
    EXPECT_THAT(docker_calls(), ElementsAre(copy_call(path), kValidateCall));
    // The file is looked for by its exact path, since /tmp is shared and cannot be expected to be
    // empty.
    EXPECT_FALSE(test::file_exists(path));
    EXPECT_EQ(live(), fixture("alerts.yml"));
  }
}

// A dry run shows the difference, validates a private copy of the new rules
// and leaves the alert directory, the backups and the stamp as they were.
TEST_F(Run, DryRunShowsTheDifferenceValidatesAndTouchesNothing) {
  // Both answers are served because the two cases call different methods, one for the changes and
  // one for the full set.
  old_rules();
  serve_full();
  serve_changes();
  std::filesystem::create_directories(root_ / "tmp");
  std::filesystem::create_directories(root_ / "backup");
  // An existing backup lets the comparison notice one that is deleted or rewritten, not just one
  // that is added.
  test::write_file(root_ / "backup/alerts.yml.2024-04-01 00:00:00", "old\n");
  // With a TMPDIR of the test's own, an empty directory afterwards proves that the private copy
  // was removed.
  env_["TMPDIR"] = root_ / "tmp";
  // A reload owed by an earlier run stays owed; the lock file is there from
  // earlier runs.
  test::write_file(alert_dir_ + "/.reload-pending", "");
  test::write_file(alert_dir_ + "/.tarnvik.lock", "");
  // Taken after the marker and the lock file are written, so both must outlast the dry runs
  // unchanged.
  const std::map<std::string, std::string> alerts_before = snapshot(alert_dir_);
  const std::map<std::string, std::string> backups_before =
      snapshot(root_ / "backup");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string diff;
  };
  // The same old rules give two diffs. The changes drop MemHigh and add DiskFull, leaving the
  // agent rule as the one unchanged. The full answer still has MemHigh and the agent rule and
  // lacks DiskFull, so two are unchanged and only CpuHigh differs.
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
    // Both calls are indexed below, so any other number has to stop the test.
    ASSERT_EQ(calls.size(), 2u);
    // Only the start of the path can be compared, as the rest of the name differs from run to run.
    EXPECT_THAT(calls[0],
                StartsWith("[cp] [" + root_ / "tmp/tarnvik-dry-run."));
    EXPECT_EQ(calls[1], kValidateCall);
    std::vector<std::string> records = log_lines(o.err);
    EXPECT_THAT(records, testing::Contains("[INFO] Config Validated"));
    EXPECT_THAT(records, testing::Contains("[INFO] Dry run: nothing deployed"));
    EXPECT_THAT(records, Not(testing::Contains("[INFO] Replaced config")));
    // What was validated is what the difference describes.
    EXPECT_EQ(in_container().substr(0, 15), "# last_update: ");
    // This covers the rules with their stamp, the reload marker and the lock file at once.
    EXPECT_EQ(snapshot(alert_dir_), alerts_before);
    EXPECT_EQ(snapshot(root_ / "backup"), backups_before);
    EXPECT_THAT(entries(root_ / "tmp"), IsEmpty());
  }

  // A rejected validation is a failed dry run, and still touches nothing.
  serve_changes(R"({"Ok":[[{"alert_id":9,"name":"Bad","title":"B",)"
                R"("expr":"up{__FILTER__} >","summary":"s",)"
                R"("description":"d","realms":["x"]}],[]]})");
  // The expression served ends in ">" with nothing to compare against, so the container's
  // validation rejects it.
  Outcome rejected = run({"--alert-dir", alert_dir_, "--dry-run"});
  EXPECT_EQ(rejected.exit_code(), 1);
  EXPECT_THAT(rejected.err,
              HasSubstr("Failed to validate config file in vmalert container"));
  // The diff is on standard output even though the validation failed, so a reader can see which
  // rule was at fault.
  EXPECT_THAT(rejected.out, HasSubstr("+ Bad\n    realms: x\n"));
  EXPECT_EQ(snapshot(alert_dir_), alerts_before);
  // The private copy is removed on the failing path too.
  EXPECT_THAT(entries(root_ / "tmp"), IsEmpty());

  // With nothing to change the dry run ends as a real run does.
  std::filesystem::remove(root_ / "docker.log");
  // Two empty lists end the run before there is anything to validate, which the missing docker.log
  // below confirms.
  serve_changes(R"({"Ok":[[],[]]})");
  Outcome unchanged = run({"--alert-dir", alert_dir_, "--dry-run"});
  ASSERT_EQ(unchanged.exit_code(), 0) << unchanged.err;
  // The plan says so, rather than nothing at all.
  EXPECT_EQ(unchanged.out, "No changes\n");
  // The owed reload is mentioned but not made, and the snapshot below still finds its marker.
  EXPECT_THAT(log_lines(unchanged.err),
              testing::IsSupersetOf({"[INFO] No Changes required",
                                     "[INFO] Dry run: a reload is pending "
                                     "from an earlier run; not reloading"}));
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  EXPECT_EQ(snapshot(alert_dir_), alerts_before);
  // None of the four dry runs may have sent a reload; a single one would show here as SIGHUP.
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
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
  // The rules without their stamp line, for the case that puts an ordinary comment in its place
  // and so makes the file unreadable to the tool.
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
  // The raw string keeps both backslashes, so the JSON decodes to a backslash and an "n", not to a
  // line break. The file above holds real breaks in the same places, and the comparison must take
  // the two for equal.
  const std::string paragraph_changes =
      R"({"Ok":[[{"alert_id":1,"name":"Paragraphs","title":"t",)"
      R"("expr":"up{__FILTER__} == 0","summary":"first\\nsecond",)"
      R"("description":"one\\n\\ntwo","realms":["alpha"]}],[]]})";
  // The merge logs what it applies even when the outcome equals the old rules, because whether
  // anything changed is known only afterwards.
  const std::vector<std::string> repeat_records = {
      "[INFO] Updating Previous Config",
      "[INFO] Added updated groups to alert CpuHigh",
      "[INFO] Removed groups from alert MemHigh"};
  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  // A deployment is always these three commands in this order; the cases that do not deploy run
  // the reload alone or nothing.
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
  // A backup is expected where an update is deployed, with or without real changes. The hard
  // refresh and the unreadable file deploy through a full generation, which makes none. The option
  // holds back neither of them, although the full answer describes the rules already there.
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
    // A case that deploys leaves new rules and perhaps a backup behind, so each one starts from
    // emptied directories.
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::remove_all(root_ / "backup");
    std::filesystem::remove(root_ / "docker.log");
    // Each case gets a process of its own to signal, so that stop() tells of this run's reload and
    // not of an earlier one's.
    test::e2e::ReloadTarget target(root_ / "vmalert.pid");
    std::filesystem::create_directories(alert_dir_);
    test::write_file(alert_dir_ + "/alerts.yml", c.file);
    if (c.owed) {
      test::write_file(alert_dir_ + "/.reload-pending", "");
    }
    // An empty text stands for the default changes. The hard refresh uses it, since it asks for
    // the full answer and never for the changes.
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
      // A deployment writes a new stamp even where the rules come out the same.
      EXPECT_NE(first_line(live()), kOldStampLine);
      EXPECT_EQ(target.stop(), SIGHUP);
      // The checks below are for runs that deploy nothing.
      continue;
    }
    // The case with line breaks is told apart by its file, as it is the one whose rules hold
    // another alert.
    std::vector<std::string> records =
        c.file == paragraphs
            ? std::vector<std::string>{"[INFO] Updating Previous Config",
                                       "[INFO] Added updated groups to alert "
                                       "Paragraphs"}
            : repeat_records;
    records.emplace_back("[INFO] No Changes required");
    // An owed reload comes after the finding that nothing changed, and it is logged with the path
    // of the marker that asked for it.
    if (c.owed) {
      records.push_back("[INFO] Reload pending from an earlier run: " +
                        alert_dir_ + "/.reload-pending");
      records.push_back(kReload);
      records.emplace_back("[INFO] vmalert Container reloaded");
    }
    EXPECT_THAT(log_lines(o.out), ElementsAreArray(after_preamble(records)));
    // The stamp is kept along with the rules, so the next run asks for changes since the same
    // moment.
    EXPECT_EQ(live(), c.file);
    // This also shows that the marker is gone once the owed reload has been made, and that no
    // new_alerts.yml is left.
    EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
    if (c.owed) {
      // The reload stands alone: the rules did not change, so nothing is copied or validated.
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
  // The text is one the test made up, so a status file written by the run could not be mistaken
  // for it.
  const std::string before = "# written by an earlier run\n";
  const std::string change_diff =
      "~ CpuHigh\n"
      "    realms: alpha -> alpha|beta\n"
      "+ DiskFull\n"
      "    realms: gamma\n"
      "- MemHigh\n"
      "1 added, 1 removed, 1 changed, 1 unchanged\n";
  // `validated` says whether any docker command is expected. `out` is compared whole, except for a
  // failing case, where only parts of the output are checked.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string changes;
    int status;
    std::string out;
    bool validated;
  };
  // Each kind of change alone: a gate that let one kind through as "no
  // change" would let a deletion into production.
  const std::string cpu_beta =
      R"({"alert_id":1,"name":"CpuHigh","title":"CPU","expr":"avg by (host) )"
      R"((cpu_usage{__FILTER__}) > 90","summary":"CPU high on {{ )"
      R"($labels.host }}","description":"CPU above 90% on every core",)"
      R"("realms":["beta"]})";
  // DiskFull is not among the old rules, so this alone is a pure addition and all three old rules
  // stay unchanged.
  const std::string disk_gamma =
      R"({"alert_id":4,"name":"DiskFull","title":"Disk","expr":)"
      R"("disk_used_percent{__FILTER__} > 95","summary":"Disk full",)"
      R"("description":"Disk above 95%","realms":["gamma"]})";
  // MemHigh holds no realm but beta, so taking that one away removes the whole rule instead of
  // changing it.
  const std::string mem_beta =
      R"({"alert_id":3,"name":"MemHigh","title":"Memory","expr":)"
      R"("mem_used_percent{__FILTER__} > 90","summary":"Memory high",)"
      R"("description":"Memory above 90%","realms":["beta"]})";
  const std::vector<std::string> gate = {"--dry-run", "--detailed-exitcode"};
  // The same gate with --skip-unchanged, under which a merge that changes nothing also goes
  // without validation.
  std::vector<std::string> gate_skipping = gate;
  gate_skipping.emplace_back("--skip-unchanged");
  // The status follows the outcome of the merge, not what the service reported: repeated changes
  // give 0. Without --skip-unchanged they are still validated and counted as 3 unchanged, with it
  // the output is just "No changes". A plain dry run gives 0 even when rules would change.
  const Case cases[] = {
      {"no changes reported",            gate,          R"({"Ok":[[],[]]})",                   0, "No changes\n",
       false                                                                                                           },
      {"merge changes nothing",          gate,          kRepeatedChanges,                      0,
       "0 added, 0 removed, 0 changed, 3 unchanged\n",                                                            true },
      {"merge changes nothing, skipped", gate_skipping, kRepeatedChanges,                      0,
       "No changes\n",                                                                                            false},
      {"rules change",                   gate,          fixture("changes.json"),               2, change_diff,    true },
      {"rules change, plain dry run",
       {"--dry-run"},
       fixture("changes.json"),
       0,                                                                                         change_diff,
       true                                                                                                            },
      {"rejected",                       gate,          fixture("broken.json"),                1, "",             true },
      {"only added",                     gate,          R"({"Ok":[[)" + disk_gamma + "],[]]}", 2,
       "+ DiskFull\n    realms: gamma\n1 added, 0 removed, 0 changed, 3 "
       "unchanged\n",                                                                                             true },
      {"only removed",                   gate,          R"({"Ok":[[],[)" + mem_beta + "]]}",   2,
       "- MemHigh\n0 added, 1 removed, 0 changed, 2 unchanged\n",                                                 true },
      {"only changed",                   gate,          R"({"Ok":[[)" + cpu_beta + "],[]]}",   2,
       "~ CpuHigh\n    realms: alpha -> alpha|beta\n0 added, 0 removed, 1 "
       "changed, 2 "
       "unchanged\n",                                                                                             true },
  };
  // Once is enough for all the cases, since no dry run may alter the file; each case checks that
  // at its end.
  old_rules();
  const std::string old_text = live();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ / "docker.log");
    // Written again for each case, so that a change is blamed on the case that made it.
    test::write_file(status, before);
    serve_changes(c.changes);
    std::vector<std::string> args = {"--alert-dir", alert_dir_, "--status-file",
                                     status};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code(), c.status) << o.err;
    // A rejected rule set still prints its diff, with the failure reported on standard error.
    if (c.status == 1) {
      EXPECT_THAT(o.out, HasSubstr("+ Broken"));
      EXPECT_THAT(o.err, HasSubstr("\nError: Failed to validate config file in "
                                   "vmalert container\n"));
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    // A subset is enough here, because the records that follow differ from case to case.
    EXPECT_THAT(log_lines(o.err),
                testing::IsSupersetOf({"[INFO] Logger Initiated",
                                       "[INFO] Updating Previous Config"}));
    // The log must exist exactly when a validation is expected, so both a skipped check and a
    // needless one are caught.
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
  // --hard-refresh makes the run ask for the full answer, which is empty, although the old stamp
  // is valid.
  Outcome refused = run({"--alert-dir", alert_dir_, "--hard-refresh"});
  EXPECT_EQ(refused.exit_code(), 1);
  // The expected ending is built with the tool's own report function, so only the message is fixed
  // here and not its layout.
  EXPECT_THAT(refused.err,
              testing::EndsWith(
                  "\n" + render_report(Error("Refusing to replace 3 rules with "
                                             "an empty rule set (pass "
                                             "--allow-empty to allow it)"))));
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  EXPECT_EQ(live(), old_text);
  // The refusal leaves no half-finished new_alerts.yml behind.
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));

  // Removals that would leave nothing are refused alike.
  serve_changes(R"({"Ok":[[],[)"
                R"({"alert_id":1,"name":"CpuHigh","title":"C","expr":"x",)"
                R"("summary":"s","description":"d","realms":["alpha"]},)"
                R"({"alert_id":2,"name":"_AgentKilled","title":"A","expr":"x",)"
                R"("summary":"s","description":"d","realms":["alpha"]},)"
                R"({"alert_id":3,"name":"MemHigh","title":"M","expr":"x",)"
                R"("summary":"s","description":"d","realms":["beta"]}]]})");
  // Each of the three removals names the one realm its rule holds, so the merge would end with no
  // rules. The answer itself is not empty, which shows that the result is what gets checked.
  Outcome emptied = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(emptied.exit_code(), 1);
  EXPECT_THAT(emptied.err, HasSubstr("Refusing to replace 3 rules"));
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  EXPECT_EQ(live(), old_text);

  Outcome allowed =
      run({"--alert-dir", alert_dir_, "--hard-refresh", "--allow-empty"});
  // The same command as the first one refused, with the option added, now goes through.
  ASSERT_EQ(allowed.exit_code(), 0) << allowed.err;
  // The refused runs left no docker.log, so the three commands, copy, validate and reload, all
  // belong to this run.
  EXPECT_THAT(docker_calls(), testing::SizeIs(3));
  // The new stamp cannot be known beforehand, so the text is parsed and only its groups are
  // compared.
  Result<types::AlertsYaml> deployed = types::parse_alerts_yaml(live());
  ASSERT_TRUE(deployed);
  // The group itself stays in the file with an empty list of rules; it is not dropped along with
  // them.
  EXPECT_EQ(deployed->groups, (std::vector<types::Alert>{
                                  types::Alert{"agent-metrics", {}}
  }));

  // A first run has nothing to protect.
  std::filesystem::remove_all(alert_dir_);
  std::filesystem::remove(root_ / "docker.log");
  // This run has neither --allow-empty nor an alert directory, which was removed with everything
  // in it, and still has to deploy the empty set.
  Outcome first = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  EXPECT_THAT(docker_calls(), testing::SizeIs(3));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// The diff on standard output shows what the service sent, so a definition
// that quotes the token, or its signature alone, shows "[redacted]" there.
TEST_F(Run, DryRunDiffShowsNoCredential) {
  // The part after the last dot. Were there no dot, rfind would give npos, the + 1 would wrap to 0
  // and the whole token would be taken.
  const std::string signature = token_.substr(token_.rfind('.') + 1);
  struct Case {
    const char* what;
    std::string quoted;
  };
  // The second case catches masking that looks for the complete token and misses a piece of it.
  const Case cases[] = {
      {"the token",           token_   },
      {"its signature alone", signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    old_rules();
    // The quoted text is placed in the alert's name because the name is what the diff prints.
    serve_changes(
        R"({"Ok":[[{"alert_id":9,"name":"Leak )" + c.quoted +
        R"(","title":"t","expr":"up{__FILTER__} == 0",)"
        R"("summary":"s","description":"d","realms":["alpha"]}],[]]})");
    Outcome o = run({"--alert-dir", alert_dir_, "--dry-run"});
    EXPECT_EQ(o.exit_code(), 0) << o.err;
    // The output is compared whole: "Leak " stays and only the quoted part is masked, whether it
    // was the token or its signature. The three old rules count as unchanged.
    EXPECT_EQ(o.out,
              "+ Leak [redacted]\n    realms: alpha\n1 added, 0 removed, 0 "
              "changed, 3 unchanged\n");
    EXPECT_EQ(live(), fixture("alerts.yml"));
  }
  // The rule text itself goes as it came: the container's copy, validated,
  // holds it, as the answer does. Neither is the tool's output.
  std::filesystem::remove(root_ / "container/tmp/alerts.yml");
  // This replaces the served answer that quotes the credential, as the line before removed the
  // container's copy of it.
  serve_changes();
  // Both runs were dry runs, so no reload may have reached the process.
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

}  // namespace
}  // namespace tarnvik::test::e2e
