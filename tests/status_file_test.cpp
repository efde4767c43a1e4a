/*
 * Checks the text that render builds for a run and the way write_status_file puts such text on
 * disk. The render tests compare one full output literally and hand other shapes to
 * promtool_check. The file tests work in a TempDir, write through write_status_file and then look
 * at what is left: content, mode, error chain and temporary name. Runs come from one helper with a
 * fixed end time, so the expected numbers can stand as literals. The time of the last success has
 * to outlive a later failed run, which is why last_success_in is tested as a parser of its own.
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

// Only the exit status and the rule count vary between tests. The change counts 1, 2 and 3 differ
// from each other, so mixing up added, removed and changed shows in the output.
RunStatus status(int exit_status, std::optional<std::size_t> rules) {
  RunStatus s;
  // A quarter of a second is exact in binary, so this time equals the double 1766225496.25 used
  // below and prints as 1766225496.250 without a rounding question.
  s.finished = system_clock::time_point(seconds(1766225496)) +
               std::chrono::milliseconds(250);
  s.duration = std::chrono::duration<double>(1.5);
  s.exit_status = exit_status;
  s.rules = rules;
  s.added = 1;
  s.removed = 2;
  s.changed = 3;
  return s;
}

TEST(Render, WritesEveryMetricWithHelpAndType) {
  // The whole text is compared, so the order of the metrics, the help wording, the three decimals
  // (1.5 becomes 1.500) and the version label are all pinned. A change to one of them in render
  // needs the same change here.
  EXPECT_EQ(render(status(0, 120), 1766225496.25),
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
            "# HELP tarnvik_build_info The version of tarnvik that wrote this "
            "file, as a label; always 1.\n"
            "# TYPE tarnvik_build_info gauge\n"
            "tarnvik_build_info{version=\"2.0.1\"} 1\n");
}

// Every shape the file can take passes the exposition format's own checker.
TEST(Render, PassesPromtoolInEveryShape) {
  // The last success is an argument of its own because a failed run does not hold that time.
  struct Case {
    const char* name;
    RunStatus status;
    std::optional<double> last_success;
  };
  // The second case has neither a rule count nor a success. The third has a count of 0, which is a
  // value and not the same as std::nullopt, together with a success older than the run.
  const Case cases[] = {
      {"success",                 status(0,  3),            1766225496.25},
      {"failure, never success",  status(1,  std::nullopt), std::nullopt },
      {"failure after a success", status(75, 0),            1766000000.0 },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = render(c.status, c.last_success);
    test::Verdict verdict = test::promtool_check(text);
    // The rendered text follows the checker's output in the message, so a failure shows the input
    // that caused it.
    EXPECT_EQ(verdict.status, 0) << verdict.output << text;
    // An empty output is asked for besides status 0, so a remark that comes with a zero status
    // fails the test too.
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
  // The second text names the metric in a HELP line first and lacks a final newline, yet must give
  // 42. The next two catch loose matching: "_total" extends the name, and "1x" starts with a
  // number, so a prefix match or a parse that ignores the tail would return 1.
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
    // Comparing optionals checks presence and value at once: an empty one equals only another
    // empty one.
    EXPECT_EQ(last_success_in(c.text), c.value);
  }
}

// The order failure, success, failure on one path matters: the first write shows the metric
// absent, the second creates it and the third must keep it.
TEST(WriteStatusFile, CarriesTheLastSuccessOverAFailure) {
  test::TempDir dir;
  const std::string path = dir / "tarnvik.prom";
  RunStatus failed = status(1, 2);

  ASSERT_TRUE(write_status_file(path, failed));
  // The bare name is searched for, so its HELP and TYPE lines must be absent as well as the
  // sample.
  EXPECT_THAT(test::read_file(path),
              Not(HasSubstr("tarnvik_last_success_timestamp_seconds")));

  ASSERT_TRUE(write_status_file(path, status(0, 2)));
  // The leading newline ties the match to the start of a line. Without it, text inside a comment
  // line could match.
  EXPECT_THAT(test::read_file(path),
              HasSubstr("\ntarnvik_last_success_timestamp_seconds "
                        "1766225496.250\n"));

  // One minute separates the two times: the last run moves from 1766225496.250 to 1766225556.250,
  // while the last success must stay at the former.
  failed.finished += seconds(60);
  ASSERT_TRUE(write_status_file(path, failed));
  std::string text = test::read_file(path);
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
  // A file created with mode 0666 would end up as 0644, 0640 and 0600 under these masks, so
  // relying on the creation mode passes only the first round. Later rounds also replace an
  // existing file.
  for (mode_t mask : {mode_t{0022}, mode_t{0027}, mode_t{0077}}) {
    SCOPED_TRACE(mask);
    // The mask belongs to the whole process. It is put back before the assertions, because a
    // failing ASSERT returns at once and would leave the strict mask to later tests.
    const mode_t old_mask = ::umask(mask);
    Result<void> written = write_status_file(path, status(0, 2));
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 07777 drops the file type but keeps the set-ID and sticky bits, so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(WriteStatusFile, ReportsAnUnwritablePlace) {
  test::TempDir dir;
  // A regular file used as a directory gives a different system error from a missing directory, so
  // the two causes can be told apart.
  test::write_file(dir / "file", "x");
  struct Case {
    std::string path;
    const char* cause;
  };
  const Case cases[] = {
      {dir / "missing/tarnvik.prom", "No such file or directory"},
      {dir / "file/tarnvik.prom",    "Not a directory"          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<void> written = write_status_file(c.path, status(0, 1));
    ASSERT_FALSE(written);
    // The chain is compared as a whole: the outer message with the path first, then the system's
    // cause, and nothing more.
    EXPECT_EQ(written.error().chain(),
              (std::vector<std::string>{
                  "Failed to write the status file " + c.path, c.cause}));
  }
  // A directory in the way of the rename leaves no temporary file behind.
  std::filesystem::create_directories(dir / "taken.prom/inside");
  ASSERT_FALSE(write_status_file(dir / "taken.prom", status(0, 1)));
  EXPECT_FALSE(test::file_exists(dir / "taken.prom.tmp"));
}

// A link or FIFO planted at the temporary name is replaced, not written
// through or waited on.
TEST(WriteStatusFile, ReplacesWhatIsPlantedAtTheTemporaryName) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to a victim");
    test::TempDir dir;
    const std::string path = dir / "tarnvik.prom";
    const std::string victim = dir / "victim";
    test::write_file(victim, "victim\n");
    if (fifo) {
      // Opening a FIFO for writing blocks while it has no reader, so code that simply opened the
      // name would hang here instead of failing.
      ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(victim, path + ".tmp");
    }
    ASSERT_TRUE(write_status_file(path, status(0, 1)));
    // In the link round, a write that followed the link would have changed this content.
    EXPECT_EQ(test::read_file(victim), "victim\n");
    EXPECT_EQ(test::promtool_check(test::read_file(path)).status, 0);
    EXPECT_FALSE(test::file_exists(path + ".tmp"));
  }
}

}  // namespace
}  // namespace tarnvik::status_file
