// The run's main path, end to end: a first run and an update run, a run
// with nothing to change, --hard-refresh, the fallback to a full generation
// and a stamp from the future.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rules/update_stamp.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/run_fixture.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// One run is checked from every side it can be seen: the two output streams, the log file, the
// request to the service, the alert directory, the container's copy, the docker commands and the
// signal that reached the process to reload.
TEST_F(Run, FirstRunInEmptyAlertDirGeneratesAndDeploysWithoutBackup) {
  serve_full();
  // The clock is read on both sides of the run, so the new stamp can be checked to lie between the
  // two readings without fixing the time.
  update_stamp::Stamp before = update_stamp::now();
  Outcome o = run({"--alert-dir", alert_dir_});
  update_stamp::Stamp after = update_stamp::now();
  ASSERT_EQ(o.exit_code(), 0) << o.err;

  // The banner: an empty line, five lines of block letters, an empty line.
  std::string banner = o.out.substr(0, o.out.find("\n\n", 1) + 2);
  // The search for the closing blank line starts at index 1, past the newline the output opens
  // with, and the + 2 keeps both newlines of the match. That gives seven lines: an empty one, five
  // of art and an empty one.
  std::vector<std::string> art = plain_lines(banner);
  // This has to stop the test on a mismatch, because indexes up to 6 are read below.
  ASSERT_EQ(art.size(), 7u) << o.out;
  EXPECT_EQ(art[0], "");
  EXPECT_EQ(art[6], "");
  for (std::size_t i = 1; i <= 5; ++i) {
    // The width is counted in glyphs, not bytes: in UTF-8 a block character takes three bytes and
    // a space one, so "█ █" is 7 bytes long but 3 wide.
    std::size_t width = 0;
    for (std::size_t at = 0; at < art[i].size();) {
      std::string_view rest = std::string_view(art[i]).substr(at);
      std::size_t step = 0;
      for (std::string_view glyph : {" ", "▀", "▄", "█"}) {
        if (rest.starts_with(glyph)) {
          step = glyph.size();
        }
      }
      // A character outside the four glyphs leaves the step at 0. Without a hard stop here the
      // loop would never advance.
      ASSERT_NE(step, 0u) << "line " << i << ": " << art[i];
      at += step;
      ++width;
    }
    EXPECT_TRUE(width == 64 || width == 65) << "line " << i << ": " << width;
  }

  std::string log_path = log_file();
  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  // The list is matched exactly and in order. Falling back to a full generation is logged as a
  // warning, while one asked for with --hard-refresh is logged as information.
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
  // The missing alerts.yml is reported as an error, yet the run goes on and exits with 0.
  ASSERT_THAT(log_lines(o.err), testing::SizeIs(1));
  EXPECT_THAT(log_lines(o.err)[0],
              StartsWith("[ERROR] Failed to read alerts.yml because: "));
  EXPECT_THAT(log_lines(o.err)[0], HasSubstr("No such file or directory"));
  // plain_lines leaves out the log record counted above, so this is the one other line on standard
  // error.
  EXPECT_THAT(plain_lines(o.err), ElementsAre(kSentryUnset));
  // The log file has every record, errors included, in order.
  std::vector<std::string> file_records = log_lines(test::read_file(log_path));
  // The extra record is the error, which went to standard error and so is not in stdout_records.
  EXPECT_EQ(file_records.size(), stdout_records.size() + 1);
  EXPECT_TRUE(in_order(file_records, stdout_records));
  // How the error is ordered against the records of standard output shows only in the log file. It
  // comes third, before the generation it leads to.
  EXPECT_THAT(file_records[2], StartsWith("[ERROR] Failed to read alerts.yml"));

  // With no file there is no stamp to send, so the full method is called once, with a null
  // parameter.
  EXPECT_THAT(requests(),
              ElementsAre("method=get_alerts_and_groups id=0 token=ok "
                          "param=null"));
  // new_alerts.yml must be gone once it has become alerts.yml.
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  expect_fresh_stamp(live(), before, after);
  EXPECT_THAT(rules_of(live()),
              ElementsAre(kCpuAlphaBeta, kMemBeta, kAgentKilled));
  // What the container validated and what was put in place must be the same text, stamp included.
  EXPECT_EQ(in_container(), live());
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(new_path), kValidateCall, kReloadCall));
  // stop() gives SIGHUP where a reload reached the process; the tests whose runs reload nothing
  // expect SIGKILL instead.
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

// The end state alone cannot show when the backup was made, so the order is proved by the states
// recorded at each docker command.
TEST_F(Run, IncrementalRunBacksUpAfterValidationAndBeforeReplacement) {
  old_rules();
  serve_changes();
  // The text is kept from before the run, because live() gives the new rules afterwards.
  const std::string old_text = live();
  update_stamp::Stamp before = update_stamp::now();
  Outcome o = run({"--alert-dir", alert_dir_});
  update_stamp::Stamp after = update_stamp::now();
  ASSERT_EQ(o.exit_code(), 0) << o.err;

  const std::string new_path = alert_dir_ + "/new_alerts.yml";
  // The merge is told alert by alert before anything is written: a changed alert, an added one and
  // a removed one.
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
  // Unlike on a first run, alerts.yml can be read, so no error record may appear here.
  EXPECT_EQ(o.err, std::string(kSentryUnset) + "\n");

  // The old stamp goes to the service in its wire form, and names the
  // backup rendered from the parsed stamp (".5" becomes ".500").
  EXPECT_THAT(requests(), ElementsAre("method=get_updated_alerts_and_groups "
                                      "id=0 token=ok "
                                      "param=\"2024-05-01T12:00:00.500\""));
  // The backup is named after the stamp of the rules it holds, not after the time of the run that
  // made it.
  EXPECT_THAT(entries(root_ / "backup"),
              ElementsAre("alerts.yml.2024-05-01 12:00:00.500"));
  EXPECT_EQ(
      test::read_file(root_ / "backup/alerts.yml.2024-05-01 12:00:00.500"),
      old_text);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  expect_fresh_stamp(live(), before, after);
  // CpuHigh has gained beta, DiskFull is new, MemHigh is gone, and the agent rule, which the
  // changes do not mention, is carried over.
  EXPECT_THAT(rules_of(live()),
              ElementsAre(kCpuAlphaBeta, kDiskGamma, kAgentKilled));
  EXPECT_EQ(in_container(), live());

  // No backup yet while the container copied and validated; by the reload
  // the backup exists and alerts.yml holds the new rules.
  EXPECT_THAT(docker_calls(),
              ElementsAre(copy_call(new_path), kValidateCall, kReloadCall));
  // The first line of alerts.yml is its stamp line, which is enough to tell the old rules from the
  // new.
  const std::string old_live = std::string("live=") + kOldStampLine;
  // There is one state for each docker command, in the order copy, validate, reload. The last is
  // compared with the file as it stands after the run.
  EXPECT_THAT(docker_states(),
              ElementsAre("backups=0 | " + old_live, "backups=0 | " + old_live,
                          "backups=1 | live=" + first_line(live())));
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

TEST_F(Run, NoChangesTouchesNothing) {
  old_rules();
  // The answer is a pair of lists, the added or changed alerts and then the removed ones; both are
  // empty here.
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
  // The text is the same byte for byte, so the stamp has not moved on either.
  EXPECT_EQ(live(), old_text);
  EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
  // docker.log appears with the first docker command, so its absence means that none was run.
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  EXPECT_THAT(entries(root_ / "container"), IsEmpty());
  EXPECT_EQ(vmalert_.stop(), SIGKILL);
}

TEST_F(Run, HardRefreshIgnoresAValidFileAndMakesNoBackup) {
  old_rules();
  serve_full();
  // Both answers are on offer, so the choice of method is the tool's own and is checked by the
  // request below.
  serve_changes();
  Outcome o = run({"--alert-dir", alert_dir_, "--hard-refresh"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  std::vector<std::string> records = log_lines(o.out);
  // The records are checked for their order alone, with others allowed between them; the next
  // check rules out an update.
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
  // No backup is made, although the file replaced was readable and had a valid stamp.
  EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

TEST_F(Run, UnusableAlertsFileFallsBackToFullGeneration) {
  // The fixture without its stamp line; the + 1 drops the newline too, so each case can put its
  // own first line in front.
  const std::string body =
      fixture("alerts.yml").substr(fixture("alerts.yml").find('\n') + 1);
  std::string no_summary = "# last_update: 2024-05-01 12:00:00\n" + body;
  // Exactly one whole line goes, indentation and newline included, so the text stays well-formed
  // YAML and only the field is missing.
  no_summary.erase(no_summary.find("      summary: Memory high\n"),
                   std::string_view("      summary: Memory high\n").size());
  // In the "too deep" case the column follows from the limit: "x: " fills columns 1 to 3, so the
  // 64th bracket stands at column 67. With the top-level mapping as the first level, that bracket
  // opens the 65th.
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // Empty: the system's text, not fixed here.
    // What the next record says is at fault; empty: no such record.
    std::string why;
  };
  // clang-format off
  const Case cases[] = {
      {"stampless", "# hand-written\n" + body,                         "Invalid time format in file", ""},
      {"empty",     "",                                                "Invalid time format in file", ""},
      {"bad stamp", "# last_update: 2024-05-01T12:00:00Z\n" + body,
       "Failed to parse timestamp in alerts.yml",
       "input is not of the form YYYY-MM-DD HH:MM:SS[.fraction]"},
      {"bad body",  "# last_update: 2024-05-01 12:00:00\ngroups: [\n",
       "Failed to parse alerts.yml",
       "did not find expected node content at line 3 column 1, while parsing a "
       "flow node at line 3 column 1"},
      {"not UTF-8", "# last_update: 2024-05-01 12:00:00\n\xff\xfe\n",  "", ""},
      {"too deep",  "# last_update: 2024-05-01 12:00:00\n" + body + "x: " +
                    std::string(100000, '[') + std::string(100000, ']') + "\n",
       "Failed to parse alerts.yml",
       "YAML nested deeper than 64 levels at line 24 column 67"},
      {"a rule without its summary", no_summary, "Failed to parse alerts.yml",
       "missing field `summary` at line 22 column 7 in rule `MemHigh`"},
  };
  // clang-format on
  serve_full();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The logs would otherwise still hold the calls of the case before, and the check for a single
    // request would fail.
    std::filesystem::remove_all(root_ / "docker.log");
    std::filesystem::remove_all(root_ / "requests.log");
    // The file has to be written anew for each case, since the run before replaced it with
    // generated rules.
    test::write_file(alert_dir_ + "/alerts.yml", c.text);
    Outcome o = run({"--alert-dir", alert_dir_});
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    std::vector<std::string> errors = log_lines(o.err);
    ASSERT_EQ(errors.size(), 1u) << o.err;
    const std::string prefix = "[ERROR] Failed to read alerts.yml because: ";
    // Only the "not UTF-8" case has no fixed reason; for it the record must merely say something
    // after the prefix.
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
    const std::string why = "[INFO] alerts.yml cannot be read: ";
    // A case with a fixed reason but no detail must not log a detail record. Where the reason
    // itself is not fixed, neither is checked.
    if (!c.why.empty()) {
      EXPECT_THAT(records, testing::Contains(why + c.why));
    } else if (*c.reason != '\0') {
      EXPECT_THAT(records, Not(testing::Contains(StartsWith(why))));
    }
    EXPECT_THAT(requests(), ElementsAre("method=get_alerts_and_groups id=0 "
                                        "token=ok param=null"));
    EXPECT_THAT(rules_of(live()),
                ElementsAre(kCpuAlphaBeta, kMemBeta, kAgentKilled));
    // A file that cannot be read is replaced without a backup, even where, as under "bad stamp",
    // its rules are intact.
    EXPECT_THAT(entries(root_ / "backup"), IsEmpty());
  }
}

// A stamp ahead of the clock makes every run find no changes: a warning
// names both times, and the run goes on as before.
TEST_F(Run, StampAheadOfTheClockIsWarnedAbout) {
  serve_changes(R"({"Ok":[[],[]]})");
  // The newline is kept here, because the stamp put in front below brings none.
  const std::string body =
      fixture("alerts.yml").substr(fixture("alerts.yml").find('\n'));
  update_stamp::Stamp soon = update_stamp::now();
  soon.time_of_day += std::chrono::minutes(4);
  // The four minutes may cross midnight: 23:58 becomes 24:02, which is carried over to 00:02 on
  // the next day.
  if (soon.time_of_day >= std::chrono::hours(24)) {
    soon.time_of_day -= std::chrono::hours(24);
    soon.date += std::chrono::days(1);
  }
  struct Case {
    std::string stamp;
    bool warned;
  };
  // The second stamp is four minutes ahead, under the limit of five, and time passing before the
  // run only shortens its lead.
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
    // The text stops at the bracket because the clock's reading follows it and differs from run to
    // run; the ending is matched separately.
    const std::string warning = "[WARN] The update stamp " + c.stamp +
                                " of alerts.yml is more than 5 minutes ahead "
                                "of the clock (";
    // Counting, rather than searching, also catches a warning that is given twice.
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

// An empty answer never replaces rules the tool can read without
// --allow-empty: one rule is as worth keeping as three, and a file whose
// stamp line is damaged (so every rule is asked for anew) still holds its
// rules.
TEST_F(Run, EmptyAnswerNeverReplacesReadableRules) {
  const std::string one_rule =
      std::string(kOldStampLine) +
      "\n# !!! DO NOT CHANGE !!!\n# This file is Auto Generated.\n"
      "# !!! DO NOT CHANGE !!!\ngroups:\n- name: agent-metrics\n  rules:\n"
      "  - alert: Only\n    expr: up == 0\n    annotations:\n"
      "      summary: s\n      description: d\n";
  std::string damaged = fixture("alerts.yml");
  // One letter is lost from the key, while the time after it and all the rules stay intact.
  damaged.replace(0, std::string_view("# last_update").size(), "# last_updat");
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> args;
    // The number of rules in the file, which the refusal has to name.
    std::size_t held;
  };
  const Case cases[] = {
      {"one rule, --hard-refresh",         one_rule,                          {"--hard-refresh"}, 1},
      {"one rule, stamp damaged",
       "# last_update: someday\n" + one_rule.substr(one_rule.find('\n') + 1),
       {},
       1                                                                                           },
      {"three rules, stamp line mistyped", damaged,                           {},                 3},
  };
  // An empty full answer suits every case: the first asks for it by option, and the others have no
  // stamp line that can be used.
  serve_full(R"({"Ok":[]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root_ / "docker.log");
    test::write_file(alert_dir_ + "/alerts.yml", c.file);
    std::vector<std::string> args = {"--alert-dir", alert_dir_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code(), 1) << o.err;
    // The number shows that the rules were counted even where the stamp line was damaged. The
    // message says "rules" for one as well.
    EXPECT_THAT(o.err, testing::EndsWith("\nError: Refusing to replace " +
                                         std::to_string(c.held) +
                                         " rules with an empty rule set (pass "
                                         "--allow-empty to allow it)\n"));
    // The refusal comes before any docker command, so the container never sees the empty set.
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
    EXPECT_EQ(live(), c.file);
  }
  // Asked for, it goes through.
  Outcome allowed = run({"--alert-dir", alert_dir_, "--allow-empty"});
  EXPECT_EQ(allowed.exit_code(), 0) << allowed.err;
  EXPECT_THAT(rules_of(live()), testing::IsEmpty());
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

}  // namespace
}  // namespace tarnvik::test::e2e
