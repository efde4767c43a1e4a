/*
 * Runs command lines through a real shell and checks what comes back: the result, its chain of
 * error texts and the log records. No docker daemon is needed, because the tests write small sh
 * scripts named docker or sudo into a temporary directory, put that directory first on PATH and
 * read back what the scripts recorded. The commands are tested first on their own, then through
 * Container, whose steps build on them; parsing and the shortening of output are tested on plain
 * strings. PATH belongs to the whole process and prepend_path does not undo its change, so a test
 * that needs a scripted program has to put its own directory in front before it runs a command.
 */
#include "docker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "util/process.hpp"

namespace tarnvik::docker {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Puts `dir` first on PATH for the rest of this test process.
void prepend_path(const std::string& dir) {
  // The old value is copied into `path` before setenv runs, since setenv may invalidate the
  // pointer that getenv returned. A later call goes in front of an earlier one, so the newest
  // directory wins.
  const char* old = std::getenv("PATH");
  std::string path = dir + ":" + (old != nullptr ? old : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

// The shebang line and mode 0755 are both needed for the script to be started by name through
// PATH.
void write_script(const std::string& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Splits the NUL-terminated fields that `printf '%s\0'` wrote.
std::vector<std::string> fields(const std::string& text) {
  // Each field must end in a NUL: "cp\0a b\0" gives {"cp", "a b"}. Text after the last NUL is
  // dropped, and two NULs in a row give an empty field.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end = text.find('\0'); end != std::string::npos;
       end = text.find('\0', start)) {
    out.push_back(text.substr(start, end - start));
    // Moves past the NUL. Without the + 1 the next search would find the same one again and the
    // loop would not end.
    start = end + 1;
  }
  return out;
}

// Success needs both exit status 0 and nothing printed on either stream. A command that fails
// silently has no cause to add, so its chain holds the failure text alone.
TEST(RunCommand, SucceedsOnlyOnSilentZeroExit) {
  struct Case {
    const char* command;
    bool ok;
    std::vector<std::string> chain;  // Of the error: the output is the cause.
  };
  const Case cases[] = {
      {"true",                     true,  {}                   },
      {"exit 3",                   false, {"Failed"}           },
      {"exit 1",                   false, {"Failed"}           },
      {"echo out",
       false,                             {"Failed", "out"}    }, // Output alone fails, even with 0.
      {"printf x",                 false, {"Failed", "x"}      },
      {"echo err >&2",             false, {"Failed", "err"}    },
      {"echo warning >&2; exit 0", false, {"Failed", "warning"}},
      {"kill -9 $$",               false, {"Failed"}           },
      {"kill -HUP $$",             false, {"Failed"}           },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result<void> got = run_command(false, c.command, "done", "Failed");
    // Fatal on purpose: with a mismatch the code below would ask a successful result for its
    // error.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().chain(), c.chain);
    }
  }
}

TEST(RunCommand, LogsTheLineAndTheSuccessText) {
  test::LogCapture capture;
  // An empty string passes `test -z`, so the command is silent and exits 0. The two records
  // expected below are the whole log, which also shows that a success writes no debug dump.
  ASSERT_TRUE(run_command(false, "test -z ''", "Config Validated", "Failed"));
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO tarnvik::docker: Running `$ test -z ''`",
                          "INFO tarnvik::docker: Config Validated"));
}

TEST(RunCommand, FailureDumpsCommandAndOutputAtDebugOnly) {
  test::LogCapture capture;
  // The command exits 0 and fails only because it prints, once on each stream, so both the cause
  // and the dump have two parts to show.
  Result<void> got = run_command(false, "echo 'to out'; echo \"to err\" >&2",
                                 "done", "Failed to reload vmalert");
  ASSERT_FALSE(got);
  // The cause puts stdout before stderr and writes the line feed between them as a backslash and
  // an n, which keeps it on one line. The final line feed is dropped.
  EXPECT_EQ(got.error().chain(),
            (std::vector<std::string>{"Failed to reload vmalert",
                                      "to out\\nto err"}));
  std::vector<std::string> lines = capture.lines();
  // One INFO record for the line that is run, then two DEBUG records, the command and its output.
  // The checks below go by this order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "INFO tarnvik::docker: Running `$ echo 'to out'; echo \"to err\" "
            ">&2`");
  EXPECT_THAT(lines[1], StartsWith("DEBUG tarnvik::docker: cmd: "));
  EXPECT_THAT(lines[1], HasSubstr("\"sh\""));
  EXPECT_THAT(lines[1], HasSubstr("\"-c\""));
  // The dump puts each argument in double quotes, so the quotes inside the command appear with a
  // backslash before them.
  EXPECT_THAT(lines[1],
              HasSubstr("\"echo 'to out'; echo \\\"to err\\\" >&2\""));
  EXPECT_THAT(lines[2], StartsWith("DEBUG tarnvik::docker: output: "));
  EXPECT_THAT(lines[2], HasSubstr("exit status: 0"));
  EXPECT_THAT(lines[2], HasSubstr("stdout: \"to out\\n\""));
  EXPECT_THAT(lines[2], HasSubstr("stderr: \"to err\\n\""));
  // The failure text is the error's, not a log record.
  EXPECT_THAT(capture.lines(log::Level::info), testing::SizeIs(1));
}

TEST(RunCommand, ReportsTheExitStatusOrSignalInTheDump) {
  struct Case {
    const char* command;
    const char* status;
  };
  // The shell kills itself with `kill -9 $$`, so it ends by a signal and has no exit status; the
  // dump then names the signal instead.
  const Case cases[] = {
      {"exit 7",     "exit status: 7"     },
      {"kill -9 $$", "signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    test::LogCapture capture;
    ASSERT_FALSE(run_command(false, c.command, "done", "Failed"));
    std::vector<std::string> debug = capture.lines(log::Level::debug);
    // The first debug record is the command and the second its output, which is where the status
    // stands.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_THAT(debug[1], HasSubstr(c.status));
  }
}

// Several MiB on both streams, of which the runner keeps the first MiB
// each: the dump says how much was printed.
TEST(RunCommand, DumpAndCauseMarkWhereChattyOutputWasCut) {
  test::LogCapture capture;
  // 3 << 20 is 3145728 bytes, three times the 1048576 that are kept per stream. Both numbers are
  // spelled out again in `cut` below and have to change together with these.
  const std::size_t size = 3u << 20;
  // Stderr gets all its bytes before stdout gets its first. The runner therefore has to read both
  // streams at once and go on reading past what it keeps, or a full pipe would block the command.
  std::string command = "head -c " + std::to_string(size) +
                        " /dev/zero | tr '\\0' e >&2; " + "head -c " +
                        std::to_string(size) + " /dev/zero | tr '\\0' o";
  Result<void> got = run_command(false, command, "done", "Failed");
  ASSERT_FALSE(got);
  std::vector<std::string> debug = capture.lines(log::Level::debug);
  ASSERT_EQ(debug.size(), 2u);
  const std::string cut =
      " (cut: 3145728 bytes printed, the first 1048576 kept)";
  EXPECT_THAT(debug[1],
              HasSubstr("stdout: \"" + std::string(process::kKeptOutput, 'o') +
                        "\"" + cut + ",\n    stderr: \"" +
                        std::string(process::kKeptOutput, 'e') + "\"" + cut));
  // One line of output, so the cause is its first 4 KiB.
  ASSERT_EQ(got.error().chain().size(), 2u);
  // Stdout comes first in the cause and fills it by itself, so none of the e's from stderr get in.
  EXPECT_EQ(got.error().chain()[1], std::string(kCauseBytes, 'o') + " [...]");
}

TEST(RunCommand, WithSudoThePrefixIsLoggedAndRun) {
  test::TempDir dir;
  // The scripted sudo records its arguments in a file beside itself, named after $0, and runs
  // nothing. It prints nothing and exits 0, which run_command takes as success.
  write_script(dir / "sudo", "printf '%s\\0' \"$@\" > \"$0.args\"\n");
  prepend_path(dir.path());
  test::LogCapture capture;
  // The path has a doubled slash to show that it is passed on as given and not normalised.
  std::string command = copy_command("./alerts//new_alerts.yml");
  ASSERT_TRUE(run_command(true, command, "Config copied to vmalert container",
                          "Failed"));
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO tarnvik::docker: Running `$ sudo docker cp "
                          "./alerts//new_alerts.yml vmalert:/tmp/alerts.yml`",
                          "INFO tarnvik::docker: Config copied to vmalert "
                          "container"));
  // The shell has split the line by now, so this shows the words sudo really got and not just the
  // text that was logged.
  EXPECT_THAT(fields(test::read_file(dir / "sudo.args")),
              ElementsAre("docker", "cp", "./alerts//new_alerts.yml",
                          "vmalert:/tmp/alerts.yml"));
}

TEST(RunCommand, CommandsDoNotInheritTheSigningKey) {
  ::setenv("JWT_SIGNING_KEY", "k3y", 1);
  ::setenv("BACKUP_FILE_DIR", "/srv/backup", 1);
  // ${NAME+set} expands to "set" as soon as the variable exists, even if it is empty, so the test
  // passes only when the variable is absent from the command's environment.
  EXPECT_TRUE(run_command(false, "test -z \"${JWT_SIGNING_KEY+set}\"", "done",
                          "Failed"));
  // The rest of the environment goes through.
  EXPECT_TRUE(run_command(false, "test \"$BACKUP_FILE_DIR\" = /srv/backup",
                          "done", "Failed"));
}

TEST(RunCommand, NamesTheLineWhenShCannotStart) {
  // A copy is needed because setenv below may invalidate the pointer that getenv returned.
  const std::string path =
      std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", "/nonexistent-h5", 1);
  test::LogCapture capture;
  Result<void> got = run_command(true, "true", "done", "Failed");
  // Restored at once, so the tests after this one still find sh when the
  // binary runs them all in one process.
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(got);
  // No output exists when the shell itself cannot be started, so the chain has one entry, with the
  // system's error text inside the message. The line is named with its sudo prefix.
  EXPECT_EQ(got.error().chain(),
            std::vector<std::string>{"Failed to run `sudo true` because: " +
                                     system_error_text(ENOENT)});
  // The line is logged before the start is tried, so it is there even though nothing ran. There is
  // no dump of command and output in this case.
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO tarnvik::docker: Running `$ sudo true`"));
}

TEST(CopyCommand, InsertsPlainPathsAndQuotesTheRest) {
  struct Case {
    const char* path;
    const char* command;
  };
  // Quoted paths stand in single quotes, where the shell expands nothing, so $x stays as it is. A
  // single quote in the path closes the quotes, adds an escaped quote and opens them again: it's
  // becomes 'it'\''s'.
  const Case cases[] = {
      {"./alerts//new_alerts.yml",
       "docker cp ./alerts//new_alerts.yml vmalert:/tmp/alerts.yml"      },
      {"/srv/rules_1/new-alerts.yml",
       "docker cp /srv/rules_1/new-alerts.yml vmalert:/tmp/alerts.yml"   },
      {"/srv/my rules/new_alerts.yml",
       "docker cp '/srv/my rules/new_alerts.yml' vmalert:/tmp/alerts.yml"},
      {"/srv/it's/new_alerts.yml",
       "docker cp '/srv/it'\\''s/new_alerts.yml' vmalert:/tmp/alerts.yml"},
      {"/srv/$x/new_alerts.yml",
       "docker cp '/srv/$x/new_alerts.yml' vmalert:/tmp/alerts.yml"      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(copy_command(c.path), c.command);
  }
}

// Checks the quoting by its effect: a real shell parses the line, and the scripted docker records
// the words it receives.
TEST(CopyCommand, PathReachesDockerUnchangedAsOneArgument) {
  test::TempDir dir;
  write_script(dir / "docker", "printf '%s\\0' \"$@\" > \"$0.args\"\n");
  prepend_path(dir.path());
  // These hold what a shell would otherwise act on: spaces, quotes, expansions, command
  // substitution, operators, wildcards, a line break and a leading tilde.
  const char* paths[] = {
      "/srv/my alerts/new_alerts.yml",
      "/srv/it's/new_alerts.yml",
      "/srv/$HOME/`id`/$(id)/new_alerts.yml",
      "/srv/a\"b\\c;d&&e|f*g?~h/new_alerts.yml",
      "/srv/''/'/new_alerts.yml",
      "/srv/line\nbreak\ttab/new_alerts.yml",
      "~/new_alerts.yml",
  };
  // The record of the path before is deleted in each pass, so a docker that was not started cannot
  // pass with old arguments.
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    ::unlink((dir / "docker.args").c_str());
    ASSERT_TRUE(run_command(false, copy_command(path), "done", "Failed"));
    // The fields are split at NUL and not at line feeds because one of the paths contains a line
    // feed, while no argument can contain a NUL.
    EXPECT_THAT(fields(test::read_file(dir / "docker.args")),
                ElementsAre("cp", path, "vmalert:/tmp/alerts.yml"));
  }
}

// Makes the borders between arguments visible: {"sh", "-c", "a b"} gives "[sh] [-c] [a b]", which
// differs from the same text split into four words.
std::string bracketed(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    out += (out.empty() ? "[" : " [") + word + "]";
  }
  return out;
}

enum class Step { copy, validate, reload, hot_reload };

// Lets a table row name the Container method to call, so that one loop can run them all.
Result<void> take(const Container& container, Step step) {
  switch (step) {
    case Step::copy:
      return container.copy("./alerts//new_alerts.yml");
    case Step::validate:
      return container.validate();
    case Step::reload:
      return container.reload();
    case Step::hot_reload:
      return container.hot_reload();
  }
  // Not reached for the enumerators above; it gives the function a result on the path after the
  // switch.
  return fail("no such step");
}

// Each step's line as logged and as docker receives it, with and without
// sudo; on failure its own text, with the output as the cause and the
// secrets taken out.
TEST(Container, RunsEachStepWithItsCommandAndTexts) {
  test::TempDir dir;
  // Succeeds silently until a file docker.fail exists beside it, then prints a line containing the
  // secret and exits 1. The arguments are recorded in both cases.
  write_script(dir / "docker",
               "printf '%s\\0' \"$@\" > \"$0.args\"\n"
               "if [ -e \"$0.fail\" ]; then echo \"denied: s3cret-key\" >&2; "
               "exit 1; fi\n");
  // Hands over to the command it was given, so docker is found on PATH and receives the same
  // arguments with and without sudo.
  write_script(dir / "sudo", "exec \"$@\"\n");
  prepend_path(dir.path());
  struct Case {
    Step step;
    // The line as it is logged, without the sudo prefix and with its shell quotes. In `args` the
    // quotes are gone, because the outer shell has removed them, and the inner command is a single
    // word.
    std::string line;
    std::string args;  // As docker receives them, each in brackets.
    std::string success;
    std::string failure;
  };
  // clang-format off
  const Case cases[] = {
      {Step::copy,
       "docker cp ./alerts//new_alerts.yml vmalert:/tmp/alerts.yml",
       "[cp] [./alerts//new_alerts.yml] [vmalert:/tmp/alerts.yml]",
       "Config copied to vmalert container",
       "Failed to copy new_alerts.yml to vmalert:/tmp/alerts.yml"},
      {Step::validate,
       "docker exec vmalert sh -c './vmalert-prod -dryRun -rule "
           "/tmp/alerts.yml -loggerLevel=ERROR; exit $?'",
       "[exec] [vmalert] [sh] [-c] [./vmalert-prod -dryRun -rule "
           "/tmp/alerts.yml -loggerLevel=ERROR; exit $?]",
       "Config Validated",
       "Failed to validate config file in vmalert container"},
      {Step::reload,
       "docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; exit $?'",
       "[exec] [vmalert] [sh] [-c] [pkill -s 1 /vmalert-prod; exit $?]",
       "vmalert Container reloaded",
       "Failed to reload vmalert"},
      {Step::hot_reload,
       "docker exec vmalert sh -c 'pkill -HUP -s 1 /vmalert-prod; exit $?'",
       "[exec] [vmalert] [sh] [-c] [pkill -HUP -s 1 /vmalert-prod; exit $?]",
       "vmalert Container reloaded",
       "Failed to reload vmalert"},
  };
  // clang-format on
  for (bool use_sudo : {false, true}) {
    const Container container(use_sudo, std::chrono::seconds(10),
                              {"s3cret-key"});
    const std::string prefix = use_sudo ? "sudo " : "";
    for (const Case& c : cases) {
      SCOPED_TRACE(prefix + c.line);
      ::unlink((dir / "docker.fail").c_str());
      // A new capture for each row, so the exact comparison below sees the records of this step
      // only.
      test::LogCapture capture;
      ASSERT_TRUE(take(container, c.step));
      EXPECT_THAT(capture.lines(),
                  ElementsAre("INFO tarnvik::docker: Running `$ " + prefix +
                                  c.line + "`",
                              "INFO tarnvik::docker: " + c.success));
      EXPECT_EQ(bracketed(fields(test::read_file(dir / "docker.args"))),
                c.args);

      // Only the file's existence counts, so it can be empty. It is made after the success pass
      // and removed again at the start of the next row.
      test::write_file(dir / "docker.fail", "");
      Result<void> failed = take(container, c.step);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().chain(),
                (std::vector<std::string>{c.failure, "denied: [redacted]"}));
    }
  }
}

TEST(Container, StepFailsPastItsTimeLimit) {
  test::TempDir dir;
  // With exec, sleep takes over the script's own process instead of running as its child. Its 60
  // seconds are far beyond the limit of one second set below.
  write_script(dir / "docker", "exec sleep 60\n");
  prepend_path(dir.path());
  const Container container(false, std::chrono::seconds(1), {});
  Result<void> got = container.reload();
  ASSERT_FALSE(got);
  // A step that ran out of time has the limit as its cause, with the full command line, in place
  // of any output.
  EXPECT_EQ(got.error().chain(),
            (std::vector<std::string>{
                "Failed to reload vmalert",
                "`$ docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; "
                "exit $?'` did not finish within 1 s"}));
}

// Only a silent "true" or "false" answers: a warning beside "true" means
// the real steps will fail too, and a hung inspect is told by its time
// limit, as a step is.
TEST(Container, RunningTrustsOnlyASilentAnswer) {
  test::TempDir dir;
  prepend_path(dir.path());
  const std::string line =
      "`$ docker inspect --format '{{.State.Running}}' vmalert`";
  struct Case {
    const char* script;
    std::optional<bool> running;  // Absent: an error.
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"echo true\n",                                true,         {}                                   },
      {"echo false\n",                               false,        {}                                   },
      {"echo true; echo 'WARNING: no config' >&2\n",
       std::nullopt,
       {line + " failed", "true\\nWARNING: no config"}                                                  },
      {"echo true; exit 1\n",                        std::nullopt, {line + " failed", "true"}           },
      {"exec sleep 60\n",                            std::nullopt, {line + " did not finish within 1 s"}},
  };
  // The limit of one second is what ends the row that sleeps; the other scripts finish at once.
  const Container container(false, std::chrono::seconds(1), {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The script is replaced for each row in a directory that is already on PATH, and the next
    // command picks up the new one.
    write_script(dir / "docker", c.script);
    Result<bool> got = container.running();
    // Tests whether an answer is expected at all, not whether it is true: the row that expects
    // false comes through here too. The value itself is compared below.
    if (c.running) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.running);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().chain(), c.chain);
    }
  }
}

TEST(RunCommand, KeepsTheSecretOutOfItsErrorAndDumps) {
  // Two secrets, so that a row can show both being replaced in one output.
  const std::string secret = "s3cr3t-Key/9";
  const std::string other = "t0ken.Other";
  struct Case {
    std::string command;
    std::string cause;
  };
  // clang-format off
  const Case cases[] = {
      {"echo \"key: " + secret + " and " + secret + "\" >&2",
       "key: [redacted] and [redacted]"},
      {"echo \"" + other + " then " + secret + "\"",
       "[redacted] then [redacted]"},
      // Cut at the first MiB inside the secret: its start goes too.
      {"head -c " + std::to_string(process::kKeptOutput - 4) +
           " /dev/zero | tr '\\0' a; printf %s '" + secret + "'",
       std::string(kCauseBytes, 'a') + " [...]"},
  };
  // clang-format on
  CommandLimits limits;
  // The whole texts are handed over here. The last row shows that the start of one has to be
  // recognised as well: with all but 4 bytes of the kept output filled by a's, just the first 4
  // characters of the secret are kept.
  limits.secrets = {secret, other};
  for (const Case& c : cases) {
    // Shortened because the cause of the last row runs to kCauseBytes characters.
    SCOPED_TRACE(c.cause.substr(0, 40));
    test::LogCapture capture;
    Result<void> got = run_command(false, c.command, "done", "Failed", limits);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(),
              (std::vector<std::string>{"Failed", c.cause}));
    std::vector<std::string> debug = capture.lines(log::Level::debug);
    ASSERT_EQ(debug.size(), 2u);
    // Looks for the first three characters and not for the whole secret, so a piece left over at
    // the cut would be found too.
    EXPECT_EQ(debug[1].find(secret.substr(0, 3)), std::string::npos);
    EXPECT_EQ(debug[1].find(other.substr(0, 3)), std::string::npos);
  }
}

TEST(OutputCause, FirstLinesInOneLine) {
  std::string many;
  std::string first_twenty;
  for (int i = 1; i <= 25; ++i) {
    many += "line " + std::to_string(i) + "\n";
    if (i <= 20) {
      first_twenty +=
          (i == 1 ? "" : "\\n") + std::string("line ") + std::to_string(i);
    }
  }
  // One byte short of the limit, then a character of two bytes, so the limit falls in its middle.
  // The cause has to drop the whole character and end after the x's, or it would hold half a UTF-8
  // sequence.
  const std::string at_limit = std::string(kCauseBytes - 1, 'x') + "\xc3\xa9";
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    // Set when the output was cut before it got here. The mark is then added even if the text
    // itself is short.
    bool already_cut;
    std::string cause;
  };
  // A tab is kept, while other control characters are written as escapes, so ESC becomes \x1b and
  // a carriage return \r. Output of nothing but line ends gives an empty cause, and two streams
  // are joined with \n even when the first has no final line feed.
  const Case cases[] = {
      {"nothing",         "",                    "",      false,              ""                      },
      {"line feeds only", "\n\n",                "\r\n",  false,              ""                      },
      {"both streams",    "out\n",               "err\n", false,              "out\\nerr"             },
      {"no final feed",   "out",                 "err",   false,              "out\\nerr"             },
      {"controls",        "a\tb\x1b[31mc\r\x7f", "",      false,              "a\tb\\x1b[31mc\\r\\x7f"},
      {"25 lines",        many,                  "",      false,              first_twenty + " [...]" },
      {"20 lines",        first_twenty,          "",      false,              first_twenty            },
      {"UTF-8 at 4 KiB",  at_limit,              "",      false,
       std::string(kCauseBytes - 1,                                                                     'x') + " [...]"},
      {"capture cut",                 "short",                          "",          true, "short [...]"           },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_cause(c.out, c.err, c.already_cut), c.cause);
  }
}

// A stand-in docker whose reload exec prints `said` and exits `status`, and
// whose inspect answers "restarting" with the old start `restarting` times,
// then as `last` says: "started" (running, started now), "old" (running
// since before) or "exited"; "fails" makes the inspect fail.
struct ReloadWorld {
  // Shown in the trace of a failed row; the script does not use it.
  const char* what;
  const char* said;
  int status;
  // With 5, inspects one to five answer "restarting" and the sixth answers as `last` says. With 0
  // the first one already does.
  int restarting;
  const char* last;
};

void stand_in_for(const test::TempDir& dir, const ReloadWorld& world) {
  // Kept in a file that the script prints, so the text needs no quoting for the shell. An empty
  // file makes the exec print nothing.
  test::write_file(dir / "said", world.said);
  ::unlink((dir / "asked").c_str());
  // The file "asked" counts the inspects and is deleted above so that each world starts at zero.
  // For "started" the time is taken while the inspect runs, so it lies after the reload was sent;
  // the other answers keep the start in 2020.
  write_script(
      dir / "docker",
      "d=$(dirname \"$0\")\n"
      "if [ \"$1\" = exec ]; then\n"
      "  [ -s \"$d/said\" ] && cat \"$d/said\" >&2\n"
      "  exit " +
          std::to_string(world.status) +
          "\nfi\n"
          "n=$(($(cat \"$d/asked\" 2>/dev/null || echo 0) + 1))\n"
          "echo $n >\"$d/asked\"\n"
          "status=restarting started=2020-01-01T00:00:00Z\n"
          "if [ $n -gt " +
          std::to_string(world.restarting) +
          " ]; then\n"
          "  case " +
          world.last +
          " in\n"
          "    fails) echo 'Error: No such object: vmalert' >&2; exit 1 ;;\n"
          "    started) status=running started=$(date -u "
          "+%Y-%m-%dT%H:%M:%S.%NZ) ;;\n"
          "    old) status=running ;;\n"
          "    exited) status=exited ;;\n"
          "  esac\n"
          "fi\n"
          "printf '{\"policy\":\"always\",\"status\":\"%s\",\"restarts\":0,"
          "\"started\":\"%s\",\"path\":\"/vmalert-prod\",\"args\":[],"
          "\"mounts\":[]}\\n' \"$status\" \"$started\"\n");
}

// Here -s selects by session, so just the processes of session 1 are matched; it does not name a
// signal. With no signal named, pkill sends SIGTERM.
constexpr const char* kReloadLine =
    "docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; exit $?'";

// The exec of the default reload dies with the container's first process,
// or finds it restarting or stopped: docker's StartedAt, read since, tells
// whether the reload happened. Every failure has a cause.
TEST(Container, ReloadIsJudgedByTheRestartWhenItsExecDiesWithVmalert) {
  test::TempDir dir;
  prepend_path(dir.path());
  const std::string restarting =
      "Error response from daemon: Container 3f2a is restarting, wait until "
      "the container is running";
  const std::string not_running =
      "Error response from daemon: Container 3f2a is not running";
  // 137 is 128 + 9, the usual status of a process ended by SIGKILL. The exec printed nothing, so
  // the cause is made from the command line and the status.
  const std::string killed =
      std::string("`$ ") + kReloadLine + "` printed nothing, exit status: 137";
  struct Case {
    ReloadWorld world;
    bool ok;
    std::vector<std::string> chain;  // On failure.
    // Whether docker was asked about the container at all, seen from the counter file.
    bool inspected;
  };
  // A silent 137, or a message that the container is restarting or not running, leads to an
  // inspect; a silent status 1 does not, even though this docker would report a new start. If the
  // inspect fails as well, its error follows the first cause in the chain.
  const Case cases[] = {
      {{"killed with vmalert, then restarted", "", 137, 0, "started"},
       true,  {},
       true },
      {{"restarting, then restarted", restarting.c_str(), 1, 5, "started"},
       true,  {},
       true },
      {{"killed, but the same vmalert runs on", "", 137, 0, "old"},
       false, {"Failed to reload vmalert", killed},
       true },
      {{"not running, and stays stopped", not_running.c_str(), 1, 0, "exited"},
       false, {"Failed to reload vmalert", not_running},
       true },
      {{"killed, and docker cannot tell", "", 137, 0, "fails"},
       false, {"Failed to reload vmalert", killed,
        "`$ docker inspect --format '{\"policy\":{{json "
        ".HostConfig.RestartPolicy.Name}},\"status\":{{json .State.Status}},"
        "\"restarts\":{{.RestartCount}},\"started\":{{json .State.StartedAt}},"
        "\"path\":{{json .Path}},\"args\":{{json .Args}},\"mounts\":{{json "
        ".Mounts}}}' vmalert` failed",
        "Error: No such object: vmalert"},
       true },
      {{"fails silently for another reason", "", 1, 0, "started"},
       false, {"Failed to reload vmalert",
        std::string("`$ ") + kReloadLine + "` printed nothing, exit status: 1"},
       false},
  };
  // The limit is longer than in the tests above because the restarting row needs six inspects
  // before its reload is settled.
  const Container container(false, std::chrono::seconds(30), {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world.what);
    stand_in_for(dir, c.world);
    test::LogCapture capture;
    Result<void> got = container.reload();
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      // Looks at the last record alone, since a reload whose exec failed need not have the
      // two-line log of a plain success.
      EXPECT_EQ(capture.lines().back(),
                "INFO tarnvik::docker: vmalert Container reloaded");
    } else {
      EXPECT_EQ(got.error().chain(), c.chain);
      EXPECT_THAT(capture.lines(),
                  testing::Not(testing::Contains(
                      "INFO tarnvik::docker: vmalert Container reloaded")));
    }
    // The script writes this file on any call other than exec, so it is there only if an inspect
    // was made.
    EXPECT_EQ(test::file_exists(dir / "asked"), c.inspected);
  }
}

TEST(ParseInspection, ReadsWhatTheRunAndTheCheckUse) {
  // The adjacent literals form one JSON object. The mount also has Type and RW, which must not
  // disturb the parsing.
  Result<Inspection> got = parse_inspection(
      R"({"policy":"unless-stopped","status":"running","restarts":4,)"
      R"("started":"2027-01-05T04:12:53.726746238Z","path":"/vmalert-prod",)"
      R"("args":["-rule=/alerts/alerts.yml","-httpListenAddr=:8880"],)"
      R"("mounts":[{"Type":"bind","Source":"/srv/rules",)"
      R"("Destination":"/alerts","RW":true}]})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->restart_policy, "unless-stopped");
  EXPECT_EQ(got->status, "running");
  EXPECT_EQ(got->restart_count, 4);
  // Fatal, because the optional is dereferenced in the next check.
  ASSERT_TRUE(got->started_at);
  // All nine digits of the fraction have to survive the parsing.
  EXPECT_EQ(update_stamp::format(*got->started_at),
            "2027-01-05 04:12:53.726746238");
  EXPECT_EQ(got->path, "/vmalert-prod");
  EXPECT_THAT(got->args,
              ElementsAre("-rule=/alerts/alerts.yml", "-httpListenAddr=:8880"));
  ASSERT_EQ(got->mounts.size(), 1u);
  EXPECT_EQ(got->mounts[0].source, "/srv/rules");
  EXPECT_EQ(got->mounts[0].destination, "/alerts");

  struct Case {
    const char* answer;
    bool ok;
  };
  // A container that was created but not started is accepted, with docker's zero time as its
  // start, null args and an empty policy. Refused are an answer without a policy, one with the
  // restart count as a string, an empty answer, and JSON that is not an object.
  const Case cases[] = {
      {R"({"policy":"","status":"created","restarts":0,)"
       R"("started":"0001-01-01T00:00:00Z","path":"/x","args":null,)"
       R"("mounts":[]})",                                        true },
      {R"({"status":"running","restarts":0,"started":"","path":"/x"})", false},
      {R"({"policy":"no","status":"running","restarts":"0","started":"",)"
       R"("path":"/x"})",                                        false},
      {"",                                                              false},
      {"true\n",                                                        false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(parse_inspection(c.answer).has_value(), c.ok);
  }
}

// Only a policy that starts vmalert again after its exit with status 0
// lets the default reload go ahead; the refusal names both ways out.
TEST(Container, RestartPolicyCheckRefusesPoliciesThatLeaveVmalertStopped) {
  test::TempDir dir;
  prepend_path(dir.path());
  struct Case {
    const char* policy;
    bool ok;
  };
  const Case cases[] = {
      {"always",         true },
      {"unless-stopped", true },
      {"on-failure",     false},
      {"no",             false},
      {"",               false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    // Answers every call with the same JSON, whatever the arguments, so just the policy differs
    // between the rows.
    write_script(dir / "docker",
                 std::string("printf '{\"policy\":\"") + c.policy +
                     "\",\"status\":\"running\",\"restarts\":0,\"started\":"
                     "\"2020-01-01T00:00:00Z\",\"path\":\"/vmalert-prod\"}\\n'"
                     "\n");
    const Container container(false, std::chrono::seconds(10), {});
    Result<void> got = container.check_restart_policy();
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      // An empty policy is shown as "no" in the message, so the reader does not get a pair of
      // empty quotes.
      const std::string shown = *c.policy == '\0' ? "no" : c.policy;
      EXPECT_EQ(got.error().chain(),
                std::vector<std::string>{
                    "The container vmalert has the restart policy \"" + shown +
                    "\", which leaves vmalert stopped once the default reload "
                    "has ended it; reload with --hot-reload, or have docker "
                    "restart it: docker update --restart=always vmalert"});
    }
  }
  // From here on the inspect itself fails. The policy is then unknown, and the check has to fail
  // too instead of letting the reload go ahead.
  write_script(dir / "docker",
               "echo 'Error: No such object: vmalert' >&2; exit 1\n");
  Result<void> unknown =
      Container(false, std::chrono::seconds(10), {}).check_restart_policy();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "Failed to read the restart policy of the container vmalert");
}

}  // namespace
}  // namespace tarnvik::docker
