/*
 * Checks the metrics file that tells a monitoring system how the last run went. A run's status is
 * rendered as Prometheus text, and writing it first reads the previous file, since the time of the
 * last success and the run counters live on only there. The tests therefore cover both directions,
 * text from a status and values back from text, and then the two joined over several writes to one
 * path. Others cover file mode, failing paths and what already sits at the temporary name. The
 * builders below supply a fixed finish time, so expected numbers can be written out literally.
 */
#include "status_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/promtool.hpp"

namespace tarnvik::status_file {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::HasSubstr;
using testing::Not;

// Builds a run with fixed times and counts. It leaves the outcome, failed step, pending reload and
// lost records at their defaults, so a test that needs them sets them itself; a non-zero exit
// status alone does not make the outcome failed.
RunStatus status(int exit_status, std::optional<std::size_t> rules) {
  RunStatus s;
  // The quarter second shows that fractions survive: 1766225496 s plus 250 ms is rendered as
  // 1766225496.250.
  s.finished = system_clock::time_point(seconds(1766225496)) +
               std::chrono::milliseconds(250);
  s.duration = std::chrono::duration<double>(1.5);
  s.exit_status = exit_status;
  s.rules = rules;
  // Three different values, so that a mix-up between the kinds shows in the rendered text.
  s.added = 1;
  s.removed = 2;
  s.changed = 3;
  return s;
}

// Sets the fields that status() leaves alone, so that the pending reload, the failed step and both
// lost record counts are rendered with values other than 0.
RunStatus failed_reload() {
  RunStatus s = status(1, 4);
  s.outcome = Outcome::failed;
  s.failed_step = run_step::Step::reload;
  s.reload_pending = true;
  s.lost_log_records = 13;
  s.lost_sentry_records = 2;
  return s;
}

TEST(Render, WritesEveryMetricWithHelpAndType) {
  // Compares the whole text, so order, help wording and number format are all pinned, and so is
  // the version label: a new version, metric or step needs an edit here. The five counts are
  // deployed, unchanged, failed, stopped and aborted, in that order, which is why 7, 0, 2, 0, 1
  // come out as they do. Series at 0 are still written.
  EXPECT_EQ(render(status(0, 120), 1766225496.25, {7, 0, 2, 0, 1}),
            "# HELP tarnvik_last_run_timestamp_seconds When the last run "
            "ended, in seconds since the epoch.\n"
            "# TYPE tarnvik_last_run_timestamp_seconds gauge\n"
            "tarnvik_last_run_timestamp_seconds 1766225496.250\n"
            "# HELP tarnvik_last_run_success Whether the last run succeeded "
            "(1) or failed (0).\n"
            "# TYPE tarnvik_last_run_success gauge\n"
            "tarnvik_last_run_success 1\n"
            "# HELP tarnvik_last_run_exit_status The exit status of the last "
            "run.\n"
            "# TYPE tarnvik_last_run_exit_status gauge\n"
            "tarnvik_last_run_exit_status 0\n"
            "# HELP tarnvik_last_success_timestamp_seconds When the last "
            "successful run ended, in seconds since the epoch.\n"
            "# TYPE tarnvik_last_success_timestamp_seconds gauge\n"
            "tarnvik_last_success_timestamp_seconds 1766225496.250\n"
            "# HELP tarnvik_rules The rules alerts.yml holds after the last "
            "run.\n"
            "# TYPE tarnvik_rules gauge\n"
            "tarnvik_rules 120\n"
            "# HELP tarnvik_last_run_rule_changes Rules the last run added, "
            "removed and changed.\n"
            "# TYPE tarnvik_last_run_rule_changes gauge\n"
            "tarnvik_last_run_rule_changes{kind=\"added\"} 1\n"
            "tarnvik_last_run_rule_changes{kind=\"removed\"} 2\n"
            "tarnvik_last_run_rule_changes{kind=\"changed\"} 3\n"
            "# HELP tarnvik_last_run_duration_seconds How long the last run "
            "took, in seconds.\n"
            "# TYPE tarnvik_last_run_duration_seconds gauge\n"
            "tarnvik_last_run_duration_seconds 1.500\n"
            "# HELP tarnvik_last_run_failed_step The step the last run "
            "failed at (1), one series per step; all 0 after a success.\n"
            "# TYPE tarnvik_last_run_failed_step gauge\n"
            "tarnvik_last_run_failed_step{step=\"lock\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"settings\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"service\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"marker\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"guard\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"write\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"copy\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"validate\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"backup\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"replace\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"reload\"} 0\n"
            "tarnvik_last_run_failed_step{step=\"verify\"} 0\n"
            "# HELP tarnvik_reload_pending Whether a reload of vmalert is "
            "still owed after the last run (1) or not (0).\n"
            "# TYPE tarnvik_reload_pending gauge\n"
            "tarnvik_reload_pending 0\n"
            "# HELP tarnvik_runs_total Runs by how they ended, counted on "
            "from the previous status file.\n"
            "# TYPE tarnvik_runs_total counter\n"
            "tarnvik_runs_total{outcome=\"deployed\"} 7\n"
            "tarnvik_runs_total{outcome=\"unchanged\"} 0\n"
            "tarnvik_runs_total{outcome=\"failed\"} 2\n"
            "tarnvik_runs_total{outcome=\"stopped\"} 0\n"
            "tarnvik_runs_total{outcome=\"aborted\"} 1\n"
            "# HELP tarnvik_last_run_lost_records Records of the last run "
            "that did not reach the log file or Sentry.\n"
            "# TYPE tarnvik_last_run_lost_records gauge\n"
            "tarnvik_last_run_lost_records{destination=\"log_file\"} 0\n"
            "tarnvik_last_run_lost_records{destination=\"sentry\"} 0\n"
            "# HELP tarnvik_build_info The version of tarnvik that wrote this "
            "file, as a label; always 1.\n"
            "# TYPE tarnvik_build_info gauge\n"
            "tarnvik_build_info{version=\"2.0.1\"} 1\n");
}

// Every shape the file can take passes the exposition format's own checker.
TEST(Render, PassesPromtoolInEveryShape) {
  struct Case {
    const char* name;
    RunStatus status;
    std::optional<double> last_success;
  };
  // The optional values are what change the shape: a run can end without a rule count, and there
  // may be no success to report yet. A count of 0 is a value and differs from having none.
  const Case cases[] = {
      {"success",     status(0,    3),                   1766225496.25},
      {"failure, never success",             status(1, std::nullopt), std::nullopt},
      {"failure after a success", status(75,            0),        1766000000.0},
      {"failed reload, records lost",           failed_reload(),1766000000.0           },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = render(c.status, c.last_success, {3, 2, 1, 0, 0});
    test::Verdict verdict = test::promtool_check(text);
    EXPECT_EQ(verdict.status, 0) << verdict.output << text;
    // The output must be empty as well, so a remark the checker prints next to a zero status also
    // fails the test.
    EXPECT_EQ(verdict.output, "");
  }
  // The checker does reject what is wrong.
  EXPECT_NE(test::promtool_check("tarnvik_rules{ 1\n").status, 0);
}

TEST(LastSuccessIn, FindsOnlyTheWholeSampleLine) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The name must open the line and be followed by a space and a complete number. The HELP line
  // holds the name but is skipped, the longer name ending in _total does not match, and 1x is
  // refused rather than read as 1. A last line without a line feed still counts.
  const Case cases[] = {
      {"tarnvik_last_success_timestamp_seconds 17.5\n",    17.5        },
      {"# HELP tarnvik_last_success_timestamp_seconds x\n"
       "tarnvik_last_success_timestamp_seconds 42", 42.0        },
      {"tarnvik_last_success_timestamp_seconds_total 1\n", std::nullopt},
      {"tarnvik_last_success_timestamp_seconds 1x\n",      std::nullopt},
      {"",                                                 std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(last_success_in(c.text), c.value);
  }
}

TEST(WriteStatusFile, CarriesTheLastSuccessOverAFailure) {
  test::TempDir dir;
  const std::string path = dir / "tarnvik.prom";
  RunStatus failed = status(1, 2);

  // Nothing has succeeded yet, so the metric is left out altogether, help text included, instead
  // of being written as 0, which would read as a success in 1970.
  ASSERT_TRUE(write_status_file(path, failed));
  EXPECT_THAT(test::read_file(path),
              Not(HasSubstr("tarnvik_last_success_timestamp_seconds")));

  ASSERT_TRUE(write_status_file(path, status(0, 2)));
  EXPECT_THAT(test::read_file(path),
              HasSubstr("\ntarnvik_last_success_timestamp_seconds "
                        "1766225496.250\n"));

  // Moves the failed run a minute past the success so the two times can be told apart: the last
  // run becomes 1766225496 + 60 = 1766225556, while the last success keeps the value read from the
  // file.
  failed.finished += seconds(60);
  ASSERT_TRUE(write_status_file(path, failed));
  std::string text = test::read_file(path);
  // The leading line feed ties the match to the start of a line, so help or type text cannot
  // satisfy it.
  EXPECT_THAT(text, HasSubstr("\ntarnvik_last_success_timestamp_seconds "
                              "1766225496.250\n"));
  EXPECT_THAT(text, HasSubstr("\ntarnvik_last_run_timestamp_seconds "
                              "1766225556.250\n"));
  EXPECT_THAT(text, HasSubstr("\ntarnvik_last_run_success 0\n"));
  EXPECT_FALSE(test::file_exists(path + ".tmp"));
  EXPECT_EQ(test::promtool_check(text).status, 0);
}

// node_exporter reads the file as another user, so a strict umask (a
// hardened service's 0027) must not hide it.
TEST(WriteStatusFile, IsReadableByAllWhateverTheUmask) {
  test::TempDir dir;
  const std::string path = dir / "tarnvik.prom";
  for (mode_t mask : {mode_t{0022}, mode_t{0027}, mode_t{0077}}) {
    // The trace prints the mask in decimal, so 0027 shows up as 23.
    SCOPED_TRACE(mask);
    const mode_t old_mask = ::umask(mask);
    // The result is held until the old mask is back. The umask belongs to the whole process, and a
    // failing ASSERT returns at once, which would leave the strict mask to later tests.
    Result<void> written = write_status_file(path, status(0, 2));
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A mode given at creation is not enough for this: 0644 under a umask of 0077 comes out as
    // 0600. The mask 07777 drops the file type bits from st_mode and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(WriteStatusFile, ReportsAnUnwritablePlace) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  struct Case {
    std::string path;
    const char* cause;
  };
  // The first path lacks its parent directory, and the second uses a regular file as one, so the
  // system gives a different cause for each.
  const Case cases[] = {
      {dir / "missing/tarnvik.prom", "No such file or directory"},
      {dir / "file/tarnvik.prom",    "Not a directory"          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<void> written = write_status_file(c.path, status(0, 1));
    ASSERT_FALSE(written);
    // The chain runs from the outside in: first what was attempted, with the full path, then the
    // system's own reason, and nothing else.
    EXPECT_EQ(written.error().chain(),
              (std::vector<std::string>{
                  "Failed to write the status file " + c.path, c.cause}));
  }
  // A directory in the way of the rename leaves no temporary file behind.
  std::filesystem::create_directories(dir / "taken.prom/inside");
  // Here the directory itself is writable, so the failure comes only when the finished file is to
  // take the name of an existing directory. By then the temporary file exists and has to be
  // removed on the error path.
  ASSERT_FALSE(write_status_file(dir / "taken.prom", status(0, 1)));
  EXPECT_FALSE(test::file_exists(dir / "taken.prom.tmp"));
}

// A link or FIFO planted at the temporary name is replaced, not written
// through or waited on.
TEST(WriteStatusFile, ReplacesWhatIsPlantedAtTheTemporaryName) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to a victim");
    // Made anew in each round, so the link round leaves nothing behind for the FIFO round.
    test::TempDir dir;
    const std::string path = dir / "tarnvik.prom";
    const std::string victim = dir / "victim";
    test::write_file(victim, "victim\n");
    if (fifo) {
      // Nobody reads from this FIFO, so a plain open for writing would block and the test would
      // hang instead of failing.
      ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(victim, path + ".tmp");
    }
    ASSERT_TRUE(write_status_file(path, status(0, 1)));
    // Writing through the link would have put the metrics into this file.
    EXPECT_EQ(test::read_file(victim), "victim\n");
    EXPECT_EQ(test::promtool_check(test::read_file(path)).status, 0);
    EXPECT_FALSE(test::file_exists(path + ".tmp"));
  }
}

// The enum convention: every step has its series, and only the failed one
// is 1; a success leaves all at 0.
TEST(Render, MarksOnlyTheFailedStep) {
  // An empty value stands for a successful run. The others are the first step, one in the middle
  // and the last, so an error at either end of the list shows.
  for (std::optional<run_step::Step> failed :
       {std::optional<run_step::Step>(), std::optional(run_step::Step::lock),
        std::optional(run_step::Step::validate),
        std::optional(run_step::Step::verify)}) {
    SCOPED_TRACE(failed ? run_step::name(*failed) : "none");
    RunStatus s = status(failed ? 1 : 0, 3);
    s.failed_step = failed;
    std::string text = render(s, std::nullopt);
    std::size_t ones = 0;
    for (run_step::Step step : run_step::kSteps) {
      std::string series = "\ntarnvik_last_run_failed_step{step=\"" +
                           std::string(run_step::name(step)) + "\"} ";
      // An empty optional equals no step, so after a success each series is expected at 0.
      bool marked = failed == step;
      EXPECT_THAT(text, HasSubstr(series + (marked ? "1\n" : "0\n")));
      ones += marked ? 1 : 0;
    }
    // Guards the loop itself: if the failed step were absent from kSteps, no series would have
    // been expected at 1 and the checks above would pass without testing it.
    EXPECT_EQ(ones, failed ? 1u : 0u);
  }
}

TEST(RunsIn, ReadsTheCountersAndNamesALineThatIsNotOne) {
  struct Case {
    const char* text;
    std::optional<RunCounts> runs;
  };
  // An empty optional means that the read must fail. Outcomes without a line count as 0, so empty
  // text gives all zeros and is no error. Fractions, negative numbers and a missing value are
  // refused, and a single such line fails the whole read.
  const Case cases[] = {
      {"",                                                   RunCounts{}             },
      {"tarnvik_runs_total{outcome=\"deployed\"} 4\n"
       "tarnvik_runs_total{outcome=\"aborted\"} 9\n", RunCounts{4, 0, 0, 0, 9}},
 // An outcome of a later version is passed over.
      {"tarnvik_runs_total{outcome=\"later\"} 3\n"
       "tarnvik_runs_total{outcome=\"failed\"} 2",    RunCounts{0, 0, 2, 0, 0}},
      {"tarnvik_runs_total{outcome=\"failed\"} 2.5\n",       std::nullopt            },
      {"tarnvik_runs_total{outcome=\"failed\"} -1\n",        std::nullopt            },
      {"tarnvik_runs_total{outcome=\"failed\"}\n",           std::nullopt            },
      {"tarnvik_runs_total{outcome=\"failed\"} \n",          std::nullopt            },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<RunCounts> runs = runs_in(c.text);
    // Stops here on a mismatch, because the branches below use the value or the error without
    // asking again.
    ASSERT_EQ(runs.has_value(), c.runs.has_value());
    if (c.runs) {
      EXPECT_EQ(*runs, *c.runs);
    } else {
      EXPECT_THAT(runs.error().message(), HasSubstr("is not a count"));
    }
  }
}

// Each run adds one to its outcome's counter; a file that cannot be read
// starts them again at 0 and says why, while no file at all says nothing.
TEST(WriteStatusFile, CountsRunsOnFromThePreviousFile) {
  test::TempDir dir;
  const std::string path = dir / "tarnvik.prom";
  // With no file yet there is nothing to report, which keeps a first run apart from a damaged
  // file.
  EXPECT_FALSE(read_previous(path).unreadable);
  RunStatus s = status(0, 2);
  const Outcome outcomes[] = {Outcome::deployed, Outcome::unchanged,
                              Outcome::deployed, Outcome::failed};
  for (Outcome outcome : outcomes) {
    // Only the outcome changes while the exit status stays 0, so the counter must follow the
    // outcome: two deployed, one unchanged and one failed run give 2, 1, 1, 0, 0.
    s.outcome = outcome;
    ASSERT_TRUE(write_status_file(path, s));
  }
  Previous previous = read_previous(path);
  EXPECT_FALSE(previous.unreadable);
  EXPECT_EQ(previous.runs, (RunCounts{2, 1, 1, 0, 0}));
  std::string text = test::read_file(path);
  EXPECT_THAT(text,
              HasSubstr("\ntarnvik_runs_total{outcome=\"deployed\"} 2\n"));
  EXPECT_EQ(test::promtool_check(text).status, 0);

  // Overwrites the good file with a counter that is no number. The message must quote the
  // offending line, and the counts fall back to zeros instead of keeping part of what was read.
  test::write_file(path, "tarnvik_runs_total{outcome=\"deployed\"} x\n");
  previous = read_previous(path);
  ASSERT_TRUE(previous.unreadable);
  EXPECT_EQ(previous.unreadable->message(),
            "its line \"tarnvik_runs_total{outcome=\"deployed\"} x\" is not "
            "a count");
  EXPECT_EQ(previous.runs, RunCounts{});

  std::filesystem::remove(path);
  // A directory does exist at the path, so this must not pass for the silent case of no file.
  // Linux lets a directory be opened for reading and refuses only the read itself, so a check on
  // the open alone would miss it.
  std::filesystem::create_directory(path);
  previous = read_previous(path);
  ASSERT_TRUE(previous.unreadable);
  EXPECT_EQ(previous.unreadable->message(), "Is a directory");
}

}  // namespace
}  // namespace tarnvik::status_file
