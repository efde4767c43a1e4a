/*
 * Tests the logger in two ways: piece by piece inside the test process, and as a whole set-up in
 * child processes. The direct tests compare formatted lines, colour choice, file names, stream
 * matching and the loss count with fixed text. The set-up tests go through set_up_in_child, which
 * rebuilds the environment, changes directory, installs the logger and then runs a callback, so
 * the parent can check exit status, captured output and files on disk. They skip themselves when
 * the process already has a logger, since installation works once per process. Times vary from run
 * to run, so small helpers strip them before comparing.
 */
#include "logging/logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "logging/logger_internal.hpp"
#include "support/child.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "util/error.hpp"

namespace tarnvik::logger {
namespace {

using std::chrono::sys_days;
using test::ChildResult;
using test::file_exists;
using test::read_file;
using test::run_in_child;
using test::TempDir;
using test::write_file;
using namespace std::chrono_literals;

// set_up_in_child unsets these in the child before it applies a test's own values, so that nothing
// from the developer's or the build machine's environment reaches the result.
constexpr const char* kSettings[] = {
    "LOG_FILE_DIR",        "BACKUP_FILE_DIR",       "JWT_SIGNING_KEY",
    "PUBLIC_TEAMSPACE_ID", "PELLORAN_API_JRPC_URL", "SENTRY_LINK"};

// 2024-05-01 12:00:05.987 UTC.
const std::chrono::system_clock::time_point kNoon =
    sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 5s + 987ms;

log::Record record(log::Level level, std::string_view message,
                   std::string_view target = "tarnvik") {
  return log::Record{level, target, message, "src/docker.cpp", 42, 4711};
}

// Splits at newlines and drops them. A final newline adds no empty last element, while an empty
// line in the middle stays: "a\n\nb\n" gives "a", "", "b". Empty text gives no lines, so the size
// can be used as a line count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline is still kept: end becomes the text's size, start then moves
    // one past it, and the loop ends.
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The line's text after its "HH:MM:SS " time, or "" when it has no time.
std::string after_time(const std::string& line) {
  // Static, so the pattern is compiled once and not again for each line.
  static const std::regex time(R"(^\d\d:\d\d:\d\d )");
  if (!std::regex_search(line, time)) {
    return "";
  }
  // Nine characters: eight for "HH:MM:SS" and one for the space after it.
  return line.substr(9);
}

// A line without a time becomes "" and keeps its place. The result thus has as many elements as
// the text has lines, and a line that lost its time shows up as a mismatch instead of vanishing.
std::vector<std::string> without_times(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(text)) {
    out.push_back(after_time(line));
  }
  return out;
}

// The same message and target go through every level, so the expected lines show what the level
// alone adds. Colour wraps only the level tag and the space after it; the reset comes before the
// process number or the message.
TEST(FormatLine, WritesTimeLevelAndMessage) {
  struct Case {
    log::Level level;
    std::chrono::system_clock::time_point at;
    bool colour;
    const char* line;
  };
  // Midnight UTC, used for both ends of the day: on its own it must print 00:00:00, and with
  // 23:59:59.999 added it must still print 23:59:59 and not roll over.
  const sys_days day{std::chrono::year{2024} / 5 / 1};
  const Case cases[] = {
      {log::Level::info,  kNoon,                           false, "12:00:05 [INFO] Logger Initiated\n" },
      {log::Level::error, kNoon,                           false, "12:00:05 [ERROR] Logger Initiated\n"},
      {log::Level::warn,  day,                             false, "00:00:00 [WARN] Logger Initiated\n" },
 // Seconds are cut, not rounded.
      {log::Level::info,  day + 23h + 59min + 59s + 999ms, false,
       "23:59:59 [INFO] Logger Initiated\n"                                                            },
      {log::Level::debug, kNoon,                           false,
       "12:00:05 [DEBUG] (4711) tarnvik::docker: Logger Initiated\n"                                   },
      {log::Level::trace, kNoon,                           false,
       "12:00:05 [TRACE] (4711) tarnvik::docker: [src/docker.cpp:42] Logger "
       "Initiated\n"                                                                                   },
      {log::Level::error, kNoon,                           true,
       "12:00:05 \x1b[31m[ERROR] \x1b[0mLogger Initiated\n"                                            },
      {log::Level::warn,  kNoon,                           true,
       "12:00:05 \x1b[33m[WARN] \x1b[0mLogger Initiated\n"                                             },
      {log::Level::info,  kNoon,                           true,
       "12:00:05 \x1b[34m[INFO] \x1b[0mLogger Initiated\n"                                             },
      {log::Level::debug, kNoon,                           true,
       "12:00:05 \x1b[36m[DEBUG] \x1b[0m(4711) tarnvik::docker: Logger "
       "Initiated\n"                                                                                   },
      {log::Level::trace, kNoon,                           true,
       "12:00:05 \x1b[37m[TRACE] \x1b[0m(4711) tarnvik::docker: "
       "[src/docker.cpp:42] Logger Initiated\n"                                                        },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(
        format_line(record(c.level, "Logger Initiated", "tarnvik::docker"),
                    c.at, c.colour),
        c.line);
  }
}

// Colour is on by default once TERM has a value other than "dumb". An empty TERM counts as set and
// gives colour, and an empty NO_COLOR counts as set and takes it away.
TEST(ColourWanted, NeedsTermNotDumbAndNoColourUnset) {
  struct Case {
    const char* term;      // nullptr: unset.
    const char* no_color;  // nullptr: unset.
    bool colour;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"dumb",  nullptr, false},
      {"xterm", nullptr, true },
      {"",      nullptr, true },
      {"xterm", "1",     false},
      {"xterm", "",      false}, // Set, even if empty.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TERM=") + (c.term ? c.term : "(unset)") +
                 " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    // Both variables are either set or removed in every case, so no case sees what the one before
    // it left in the environment.
    if (c.term != nullptr) {
      ::setenv("TERM", c.term, 1);
    } else {
      ::unsetenv("TERM");
    }
    if (c.no_color != nullptr) {
      ::setenv("NO_COLOR", c.no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(colour_wanted(), c.colour);
  }
}

// The path is the directory's text, then one slash, then the name, with nothing normalised.
// "./log/" therefore yields "./log//tarnvik.log.2024-05-01" and an empty directory yields a path
// at the root. The year is padded to four digits, as 999 becomes 0999.
TEST(LogFilePath, JoinsDirectoryAndUtcDateAsText) {
  struct Case {
    const char* dir;
    std::chrono::year_month_day date;
    const char* path;
  };
  using std::chrono::year;
  const Case cases[] = {
      {"./log/",    year{2024} / 5 / 1,   "./log//tarnvik.log.2024-05-01"   },
      {"",          year{2024} / 5 / 1,   "/tarnvik.log.2024-05-01"         },
      {"/var/log",  year{2025} / 12 / 31, "/var/log/tarnvik.log.2025-12-31" },
      {"rel/dir//", year{999} / 1 / 9,    "rel/dir///tarnvik.log.0999-01-09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(log_file_path(c.dir, c.date), c.path);
  }
}

// Routing depends on the level: the error goes to the second stream, the warning and the info
// record to the first, in the order they were logged.
TEST(TerminalLogger, ErrorsToStandardErrorOthersToStandardOutput) {
  TempDir dir;
  struct Case {
    bool colour;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {false, "[WARN] careful\n[INFO] note\n",                               "[ERROR] broken\n"},
      {true,  "\x1b[33m[WARN] \x1b[0mcareful\n\x1b[34m[INFO] \x1b[0mnote\n",
       "\x1b[31m[ERROR] \x1b[0mbroken\n"                                                       },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    // Opening with "w" empties the files, so the second case does not find the first case's lines.
    std::FILE* out = std::fopen((dir / "out").c_str(), "w");
    std::FILE* err = std::fopen((dir / "err").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    {
      std::vector<Entry> members;
      // The entry's level is the member's threshold: at info, CombinedLogger keeps the debug
      // record "hidden" from the terminal.
      members.push_back({log::Level::info,
                         std::make_unique<TerminalLogger>(out, err, c.colour)});
      CombinedLogger terminal(std::move(members));
      terminal.log(record(log::Level::warn, "careful"));
      terminal.log(record(log::Level::error, "broken"));
      terminal.log(record(log::Level::info, "note"));
      terminal.log(record(log::Level::debug, "hidden"));
      // Flushed per record: on disk before the streams close.
      std::string out_text;
      // Read while both streams are still open. If the logger left lines in the stdio buffers, the
      // files would be short here and the comparison would fail.
      for (const std::string& line : lines_of(read_file(dir / "out"))) {
        out_text += after_time(line) + "\n";
      }
      std::string err_text;
      for (const std::string& line : lines_of(read_file(dir / "err"))) {
        err_text += after_time(line) + "\n";
      }
      EXPECT_EQ(out_text, c.out);
      EXPECT_EQ(err_text, c.err);
    }
    // The logger writes to these streams but the test closes them, after the inner scope has
    // destroyed the logger that holds them.
    std::fclose(out);
    std::fclose(err);
  }
}

// The value has the form "device:inode" in decimal. The correct pair is taken from fstat on the
// very descriptor that is passed in, and the other cases each spoil it in one way.
TEST(IsJournalStream, MatchesOnlyTheStreamsDeviceAndInode) {
  TempDir dir;
  write_file(dir / "a", "");
  int fd = ::open((dir / "a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  const std::string dev = std::to_string(info.st_dev);
  const std::string ino = std::to_string(info.st_ino);
  struct Case {
    std::string value;
    bool matches;
  };
  // Both numbers must agree and the whole text must be used up: a neighbouring inode or device, a
  // trailing "x", a missing number or a missing colon each make the answer false.
  const Case cases[] = {
      {dev + ":" + ino,                             true },
      {dev + ":" + std::to_string(info.st_ino + 1), false},
      {std::to_string(info.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x",                       false},
      {dev + ":",                                   false},
      {":" + ino,                                   false},
      {dev + ino,                                   false},
      {"",                                          false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_journal_stream(fd, c.value.c_str()), c.matches);
  }
  // getenv returns null for an unset variable, so null has to mean "no journal" and not be read as
  // text.
  EXPECT_FALSE(is_journal_stream(fd, nullptr));
  ::close(fd);
}

// A journal stream gets each line's syslog priority first; quiet lets only
// warnings, errors and the summary's info records through.
TEST(TerminalLogger, PrefixesJournalLinesAndKeepsTheSummaryWhenQuiet) {
  TempDir dir;
  struct Case {
    const char* name;
    TerminalOptions options;
    const char* out;
    const char* err;
  };
  // In the options, the second value marks the output stream as the journal's, the third the error
  // stream, and the fourth turns quiet on. The priorities follow syslog: 3 for error, 4 for
  // warning, 6 for info, 7 for debug.
  const Case cases[] = {
      {"journal on both",
       {false, true, true, false},
       "<4>[WARN] careful\n<6>[INFO] note\n<6>[INFO] deployed\n<7>[DEBUG] "
       "(4711) tarnvik: fine\n",            "<3>[ERROR] broken\n"},
      {"journal on stderr only",
       {false, false, true, false},
       "[WARN] careful\n[INFO] note\n[INFO] deployed\n[DEBUG] (4711) tarnvik: "
       "fine\n",                            "<3>[ERROR] broken\n"},
      {"quiet",
       {false, false, false, true},
       "[WARN] careful\n[INFO] deployed\n", "[ERROR] broken\n"   },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* out = std::fopen((dir / "out").c_str(), "w");
    std::FILE* err = std::fopen((dir / "err").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    {
      TerminalLogger terminal(out, err, c.options);
      // Calls write directly, with no CombinedLogger and so no threshold in front. That is why the
      // debug record "fine" appears in the first two cases; in the last it is quiet that drops it.
      terminal.write(record(log::Level::warn, "careful"));
      terminal.write(record(log::Level::error, "broken"));
      terminal.write(record(log::Level::info, "note"));
      // Same level as "note" but with the summary's target, which is the only difference that lets
      // it through when quiet.
      terminal.write(record(log::Level::info, "deployed", kSummaryTarget));
      terminal.write(record(log::Level::debug, "fine"));
    }
    std::fclose(out);
    std::fclose(err);
    // The priority, then the line as it always was (its time left out).
    static const std::regex time(R"((^|\n)(<\d>)?\d\d:\d\d:\d\d )");
    for (const auto& [file, expected] : {
             std::pair{dir / "out", c.out},
             std::pair{dir / "err", c.err}
    }) {
      // after_time would return "" for a line that starts with a priority, so the time is cut out
      // by replacement here. The groups put back the newline and the priority: "<4>12:00:05 [WARN]
      // careful" becomes "<4>[WARN] careful".
      EXPECT_EQ(std::regex_replace(read_file(file), time, "$1$2"), expected);
    }
  }
}

// Lines the file cannot take (a full disk: /dev/full answers ENOSPC) are
// counted, and the count goes to the other members at the flush, once. A
// file that takes every line reports nothing.
TEST(FileLogger, CountsTheRecordsItLostForTheOtherMembers) {
  TempDir dir;
  struct Case {
    const char* file;
    const char* warnings;  // What the terminal shows after the records.
  };
  // Three records are logged, so the full device must report 3. The warning carries the path given
  // to FileLogger and the system's text for the error.
  const Case cases[] = {
      {"/dev/full",
       "[WARN] Records that did not reach the log file /dev/full: 3 (No space "
       "left on device)\n"},
      {"",          ""    }, // A file of its own.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // An empty name selects a file in the temporary directory; the check after the loop reads it
    // back.
    std::string path = *c.file != '\0' ? c.file : dir / "log";
    // Opening /dev/full succeeds and only writes to it fail, so the loss is met while logging and
    // not at the open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    std::FILE* out = std::fopen((dir / "out").c_str(), "w");
    ASSERT_NE(out, nullptr);
    {
      std::vector<Entry> members;
      // One stream serves as both output and error, so the error record and the later warning land
      // in the same file and a single read finds them.
      members.push_back({log::Level::info,
                         std::make_unique<TerminalLogger>(out, out, false)});
      members.push_back(
          {log::Level::info, std::make_unique<FileLogger>(fs::Fd(fd), path)});
      CombinedLogger combined(std::move(members));
      combined.log(record(log::Level::info, "one"));
      combined.log(record(log::Level::warn, "two"));
      combined.log(record(log::Level::error, "three"));
      std::fflush(out);
      // Remembers how much the three records had written. Only the text after this point is
      // compared, which leaves what flush added.
      std::string before = read_file(dir / "out");
      combined.flush();
      // The count must be cleared once it is told; otherwise this call would add a second warning
      // and the comparison would fail.
      combined.flush();  // Reported once.
      std::fflush(out);
      std::string added = read_file(dir / "out").substr(before.size());
      std::string warnings;
      for (const std::string& line : lines_of(added)) {
        warnings += after_time(line) + "\n";
      }
      EXPECT_EQ(warnings, c.warnings);
    }
    std::fclose(out);
  }
  // Only the second case writes to this file, as the first sends its records to /dev/full. Three
  // lines mean that none was lost and that no warning about losses was written into it.
  EXPECT_EQ(lines_of(read_file(dir / "log")).size(), 3u);
}

// Runs setup_logging in a child with exactly these settings (the others
// unset), from `cwd`, then `after`; `before` runs in the child just before
// the set-up.
ChildResult set_up_in_child(
    const std::string& cwd,
    const std::vector<std::pair<const char*, const char*>>& settings,
    const std::function<void()>& after = [] {}, bool quiet = false,
    const std::function<void()>& before = [] {}) {
  // All changes to the environment, the directory and the installed logger happen inside the
  // child, so the test process and the next child start without them.
  return run_in_child([&] {
    for (const char* name : kSettings) {
      ::unsetenv(name);
    }
    ::unsetenv("TERM");
    ::unsetenv("NO_COLOR");
    ::setenv("JWT_SIGNING_KEY", "k", 1);
    ::setenv("PUBLIC_TEAMSPACE_ID", "t", 1);
    ::setenv("PELLORAN_API_JRPC_URL", "http://127.0.0.1:1/rpc", 1);
    // Applied after the placeholder values for the required settings, so a test can replace those
    // too, and it can set TERM or NO_COLOR again.
    for (const auto& [name, value] : settings) {
      ::setenv(name, value, 1);
    }
    // Status 3 tells a broken test arrangement from the statuses the tests expect, 0 and 101.
    if (::chdir(cwd.c_str()) != 0) {
      std::exit(3);
    }
    // Has to run in the child and ahead of the set-up: it may look at the child's own streams and
    // set variables that the set-up then reads.
    before();
    test::setup_logging_from_env(quiet);
    after();
  });
}

// Makes five calls, of which debug and trace stay below the threshold. The set-up logs two info
// records before these, so a normal run has four lines on standard output, one error record on
// standard error and five lines in the file.
void log_four_records() {
  log::info("tarnvik", "Updating Previous Config");
  log::warn("tarnvik", "Generating New Config");
  log::error("tarnvik", "Failed to read alerts.yml because: {}", "gone");
  log::debug("tarnvik::docker", "hidden {}", 1);
  log::trace("tarnvik::docker", "hidden {}", 2);
}

TEST(SetupLogging, DefaultDirectoryFileAppendsAcrossRuns) {
  // A child starts with its parent's state, so a logger installed earlier in this process would
  // already be there and the set-up in the child would be refused.
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  TempDir dir;
  // The clock is read before the first run and after the second, so that a date change in between
  // can be recognised below.
  std::time_t before = test::now_seconds();
  // Far enough from UTC that the local date is another one.
  const std::string zone = test::zone_with_another_date(before);
  ChildResult first = set_up_in_child(dir.path(),
                                      {
                                          {"TZ", zone.c_str()}
  },
                                      log_four_records);
  ChildResult second = set_up_in_child(dir.path(),
                                       {
                                           {"TZ", zone.c_str()}
  },
                                       log_four_records);
  std::time_t after = test::now_seconds();

  std::string path = "./log//tarnvik.log." + test::utc_date_text(before);
  // No file under the earlier date means the first run already fell on the next day, so the later
  // date is tried.
  if (!file_exists(dir / path)) {
    // Past midnight.
    path = "./log//tarnvik.log." + test::utc_date_text(after);
  }
  for (const ChildResult* run : {&first, &second}) {
    EXPECT_EQ(run->exit_status, 0);
    EXPECT_THAT(without_times(run->out),
                testing::ElementsAre("[INFO] Logger Initiated",
                                     "[INFO] Logging to " + path,
                                     "[INFO] Updating Previous Config",
                                     "[WARN] Generating New Config"));
    // The last line is copied from the actual output because its time is unknown. This comparison
    // fixes the number, order and wording of the lines before it; the next one checks the last
    // line without its time.
    EXPECT_EQ(run->err,
              "Failed to read LOG_FILE_DIR because environment variable not "
              "found\nFailed to read BACKUP_FILE_DIR because environment "
              "variable not found\nFailed to read SENTRY_LINK because "
              "environment variable not found\n" +
                  lines_of(run->err).back() + "\n");
    EXPECT_EQ(after_time(lines_of(run->err).back()),
              "[ERROR] Failed to read alerts.yml because: gone");
  }
  std::vector<std::string> one_run = {
      "[INFO] Logger Initiated", "[INFO] Logging to " + path,
      "[INFO] Updating Previous Config", "[WARN] Generating New Config",
      "[ERROR] Failed to read alerts.yml because: gone"};
  std::vector<std::string> both = one_run;
  // The second run must append, so the file holds the same five lines twice, ten in all.
  // Truncating on open would leave five.
  both.insert(both.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(without_times(read_file(dir / path)), both);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the directory must be 0755 and the file 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(dir / "log").permissions(),
            std::filesystem::perms(0777 & ~mask));
  EXPECT_EQ(std::filesystem::status(dir / path).permissions(),
            std::filesystem::perms(0666 & ~mask));
}

// Quiet changes the terminal only: the file keeps every record.
TEST(SetupLogging, QuietShowsOnlyWarningsAndErrorsOnTheTerminal) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }
  TempDir dir;
  ChildResult run = set_up_in_child(dir.path(),
                                    {
                                        {"LOG_FILE_DIR", "logs"}
  },
                                    log_four_records, true);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(without_times(run.out),
              testing::ElementsAre("[WARN] Generating New Config"));
  EXPECT_THAT(
      without_times(run.err),
      testing::ElementsAre("[ERROR] Failed to read alerts.yml because: gone"));
  // Also proves that the two settings left unset here, BACKUP_FILE_DIR and SENTRY_LINK, are not
  // reported when quiet.
  EXPECT_EQ(lines_of(run.err).size(), 1u);  // No "Failed to read" lines.
  std::vector<std::string> files = {};
  // The file is found by listing the directory, so the test need not know the date in its name.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) {
    files.push_back(entry.path().string());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(
      without_times(read_file(files[0])),
      (std::vector<std::string>{
          "[INFO] Logger Initiated",
          "[INFO] Logging to logs/" +
              std::filesystem::path(files[0]).filename().string(),
          "[INFO] Updating Previous Config", "[WARN] Generating New Config",
          "[ERROR] Failed to read alerts.yml because: gone"}));
  // A required setting that is missing is still named.
  ChildResult missing = run_in_child([&] {
    ::unsetenv("JWT_SIGNING_KEY");
    ::unsetenv("SENTRY_LINK");
    ::setenv("LOG_FILE_DIR", (dir / "logs").c_str(), 1);
    // The missing required setting ends the child inside this call with status 101, the same
    // status an invalid DSN gives.
    test::setup_logging_from_env(true);
  });
  EXPECT_EQ(missing.exit_status, 101);
  EXPECT_THAT(missing.err,
              testing::StartsWith("Failed to read JWT_SIGNING_KEY because "
                                  "environment variable not found\n"));
}

// systemd names the journal's stream in JOURNAL_STREAM: only the stream it
// names gets the priorities; the other stream and the file stay as they are.
TEST(SetupLogging, PrefixesOnlyTheStreamTheJournalNames) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }
  TempDir dir;
  // A run without the journal, whose lines serve as the reference for the second run.
  ChildResult run = set_up_in_child(dir.path(),
                                    {
                                        {"LOG_FILE_DIR", "logs"}
  },
                                    log_four_records, false);
  // As systemd names a service's standard output.
  auto stdout_is_the_journal = [] {
    // Runs in the child, where standard output is already the stream the parent captures, so the
    // device and inode describe the stream the set-up will see.
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0) {
      std::exit(3);
    }
    std::string stream =
        std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  };
  ChildResult journal =
      set_up_in_child(dir.path(),
                      {
                          {"LOG_FILE_DIR",    "logs"},
                          {"BACKUP_FILE_DIR", "b"   },
                          {"SENTRY_LINK",     ""    }
  },
                      log_four_records, false, stdout_is_the_journal);
  ASSERT_EQ(journal.exit_status, 0) << journal.err;
  std::vector<std::string> out_lines = lines_of(journal.out);
  // Must hold before the loop, which uses the line's index to look into the four priorities.
  ASSERT_EQ(out_lines.size(), 4u);
  const char* priorities[] = {"<6>", "<6>", "<6>", "<4>"};
  for (std::size_t i = 0; i < out_lines.size(); ++i) {
    SCOPED_TRACE(out_lines[i]);
    ASSERT_TRUE(out_lines[i].starts_with(priorities[i]));
    // Skips the three characters of the priority, such as "<6>"; what remains must equal the
    // reference line at the same place.
    EXPECT_EQ(after_time(out_lines[i].substr(3)), without_times(run.out).at(i));
  }
  // A priority on standard error would also fail here: without_times gives "" for a line that does
  // not begin with its time.
  EXPECT_THAT(
      without_times(journal.err),
      testing::ElementsAre("[ERROR] Failed to read alerts.yml because: gone"));
  // The file collects the lines of both runs, and neither may have put a priority in it.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) {
    EXPECT_EQ(read_file(entry.path()).find('<'), std::string::npos);
  }
}

TEST(SetupLogging, ColoursTheTerminalButNeverTheFile) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  TempDir dir;
  // Neither "nested" nor "logs" exists yet, so the set-up has to create the parents as well.
  std::string log_dir = dir / "nested/logs";
  ChildResult run =
      set_up_in_child(dir.path(),
                      {
                          {"LOG_FILE_DIR", log_dir.c_str()},
                          {"TERM",         "xterm"        }
  },
                      log_four_records);
  EXPECT_EQ(run.exit_status, 0);
  std::vector<std::string> out = without_times(run.out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "\x1b[34m[INFO] \x1b[0mLogger Initiated");
  EXPECT_EQ(out[3], "\x1b[33m[WARN] \x1b[0mGenerating New Config");
  EXPECT_EQ(after_time(lines_of(run.err).back()),
            "\x1b[31m[ERROR] \x1b[0mFailed to read alerts.yml because: gone");
  // Takes the file's path from the log line itself; 11 is the length of "Logging to ". This also
  // checks that the path announced is the one written to.
  std::string path = out[1].substr(out[1].find("Logging to ") + 11);
  EXPECT_EQ(path.rfind(log_dir + "/tarnvik.log.", 0), 0u) << path;
  std::string file = read_file(path);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  // The two set-up records and the three from the callback: the file gets warnings and errors too,
  // in one place.
  EXPECT_THAT(without_times(file), testing::SizeIs(5));
}

TEST(SetupLogging, ReportsUncreatableDirectoryAndGoesOn) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  TempDir dir;
  write_file(dir / "file", "not a directory");
  // A path below a regular file cannot be created, whatever rights the user has, so the failure
  // does not depend on who runs the test.
  std::string log_dir = dir / "file/sub";
  ChildResult run = set_up_in_child(dir.path(),
                                    {
                                        {"LOG_FILE_DIR", log_dir.c_str()}
  },
                                    log_four_records);
  EXPECT_EQ(run.exit_status, 0);
  std::vector<std::string> err = lines_of(run.err);
  // Two unset settings are reported first, then the directory, then the file, and last the error
  // record. The first four are written without a time, as no logger is installed at that point.
  ASSERT_EQ(err.size(), 5u) << run.err;
  EXPECT_EQ(err[2], "ERROR: Failed to create log dir: Not a directory");
  EXPECT_EQ(err[3],
            "ERROR: failed to create log file because: Not a directory");
  EXPECT_EQ(after_time(err[4]),
            "[ERROR] Failed to read alerts.yml because: gone");
  std::vector<std::string> out = without_times(run.out);
  ASSERT_EQ(out.size(), 4u);
  // The "Logging to" record appears on the terminal even though the file could not be opened, so
  // it is no proof that a file exists.
  EXPECT_EQ(out[1].rfind("[INFO] Logging to " + log_dir + "/tarnvik.log.", 0),
            0u)
      << out[1];
}

TEST(SetupLogging, SecondInstallationIsRefused) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  TempDir dir;
  ChildResult run = set_up_in_child(dir.path(),
                                    {
                                        {"LOG_FILE_DIR", "logs"}
  },
                                    [] {
                                      // The second set-up in the same process. Its refusal is only
                                      // reported: the call returns and the child still ends with
                                      // status 0.
                                      test::setup_logging_from_env();
                                      log::info("tarnvik", "still logging");
                                    });
  EXPECT_EQ(run.exit_status, 0);
  std::vector<std::string> err = lines_of(run.err);
  EXPECT_THAT(err, testing::Contains("ERROR: failed to create logger"));
  // The first logger takes the second set-up's records as well.
  EXPECT_THAT(
      without_times(run.out),
      testing::ElementsAre("[INFO] Logger Initiated",
                           testing::StartsWith("[INFO] Logging to logs/"),
                           "[INFO] Logger Initiated",
                           testing::StartsWith("[INFO] Logging to logs/"),
                           "[INFO] still logging"));
}

TEST(SetupLogging, InvalidDsnAbortsBeforeAnythingIsOnDisk) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  TempDir dir;
  std::string log_dir = dir / "logs";
  ChildResult run = set_up_in_child(
      dir.path(),
      {
          {"LOG_FILE_DIR", log_dir.c_str()},
          {"SENTRY_LINK",  "not a url"    }
  });
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_NE(run.err.find("invalid value for DSN: "), std::string::npos)
      << run.err;
  // Nothing on standard output and no directory show that the DSN is checked before the first
  // record is logged and before the log directory is created.
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(file_exists(log_dir));
}

// A link or a special file planted at the day's log file: the file member
// is left out with the reason, nothing is appended elsewhere, nothing
// blocks, and the run goes on with the terminal.
TEST(SetupLogging, AppendsOnlyToARegularFileOfItsOwn) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& victim)>
        plant;
    std::string reason;
  };
  // Said so, not as the loop O_NOFOLLOW reports; "PATH" stands for the
  // path.
  const std::string loop = "PATH is a symbolic link";
  const Case cases[] = {
      {"link to a victim",
       [](const std::string& path, const std::string& victim) {
         std::filesystem::create_symlink(victim, path);
       }, loop                },
      {"link to itself",
       [](const std::string& path, const std::string&) {
         std::filesystem::create_symlink(path, path);
       }, loop                },
      {"FIFO",
       [](const std::string& path, const std::string&) {
         // Opening a FIFO for writing waits for a reader unless O_NONBLOCK is given, and there is
         // no reader here, so a plain open would hang the child.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }, "not a regular file"},
      {"link to /dev/zero",
       [](const std::string& path, const std::string&) {
         // Writes to /dev/zero succeed and are discarded, so following this link would lose the
         // whole log without an error.
         std::filesystem::create_symlink("/dev/zero", path);
       }, loop                },
      {"directory",
       [](const std::string& path, const std::string&) {
         std::filesystem::create_directories(path);
       }, "Is a directory"    },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string log_dir = dir / "logs";
    // Created ahead of the run, so that the obstacle can be put where the set-up will look for its
    // file.
    std::filesystem::create_directories(log_dir);
    std::string victim = dir / "victim";
    write_file(victim, "victim\n");
    // Built by hand in the form log_file_path gives, directory, slash and UTC date, because the
    // obstacle must sit at exactly the name the child will open.
    std::string path =
        log_dir + "/tarnvik.log." + test::utc_date_text(test::now_seconds());
    c.plant(path, victim);
    ChildResult run = set_up_in_child(dir.path(),
                                      {
                                          {"LOG_FILE_DIR", log_dir.c_str()}
    },
                                      log_four_records);
    EXPECT_EQ(run.exit_status, 0);
    std::string reason = c.reason;
    // The real path is known only inside the loop, so the four characters of "PATH" are replaced
    // here; the other reasons name no path and stay as they are.
    if (reason.starts_with("PATH")) {
      reason.replace(0, 4, path);
    }
    // Looks for the one line among others, since standard error also holds the unset settings and
    // the error record.
    EXPECT_THAT(lines_of(run.err),
                testing::Contains("ERROR: failed to create log file because: " +
                                  reason));
    EXPECT_THAT(without_times(run.out),
                testing::Contains("[WARN] Generating New Config"));
    // Unchanged contents show that the link to the victim was not followed for writing; in the
    // other cases the victim is not linked and simply stays as it was.
    EXPECT_EQ(read_file(victim), "victim\n");
  }
}

}  // namespace
}  // namespace tarnvik::logger
