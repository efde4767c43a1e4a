#include "util/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "util/process.hpp"

namespace tarnvik::dotenv {
namespace {

using test::ChildResult;
using test::run_in_child;
using test::TempDir;
using test::write_file;

// Changes the working directory while it lives.
class InDirectory {
 public:
  // getcwd with a null buffer returns memory from malloc, which is freed once it is copied into
  // the member. chdir is checked with EXPECT because the ASSERT macros return a value-less
  // statement that a constructor cannot use, so a failed move is recorded and the test goes on.
  explicit InDirectory(const std::string& dir) {
    char* old = ::getcwd(nullptr, 0);
    old_ = old;
    std::free(old);
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  // The cast discards the result, which a destructor has no way to return. A guard declared after
  // a TempDir is destroyed before it, so the process has left the directory by the time the
  // TempDir goes.
  ~InDirectory() { static_cast<void>(::chdir(old_.c_str())); }
  // A copy would change the directory back a second time when it was destroyed.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::string old_;
};

// Keeps an unset variable (nullopt) apart from one set to empty text, a difference the tables rely
// on. The value is copied, so later changes to the environment do not touch it.
std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

struct Expected {
  const char* name;
  std::optional<std::string> value;  // Absent: left unset.
};

// Each row is a whole file. The rows on malformed lines have a good line before and after the bad
// one: the first stays applied, while the bad one and what follows are left unset.
TEST(LoadDotenv, FollowsTheLineGrammar) {
  struct Case {
    const char* what;
    const char* file;
    std::vector<Expected> expected;
  };
  // A substitution sees the lines above it: ${DOT.B} is empty for DOTH and "dotted" for DOTI,
  // after DOT.B was set. The short form takes letters and digits, so $DOTAx asks for DOTAx, which
  // is unset and gives empty text, while the `-` in $DOTA-x ends the name. A `#` opens a comment
  // right after `=` or after a blank, but inside a#b it belongs to the value.
  const Case cases[] = {
      {"plain, blanks around = and a trailing comment",
       "DOTA=plain\n  DOTB =  spaced   # note\n",                         {{"DOTA", "plain"}, {"DOTB", "spaced"}}                         },
      {"export word, comment and blank lines",
       "# heading\n\n   # indented\nexport DOTA=/var/log/x\nexport=1\n",  {{"DOTA", "/var/log/x"}, {"export", "1"}}                       },
      {"empty values",
       "DOTA=\nDOTB=#not a value\nDOTC=   # nothing\n",                   {{"DOTA", ""}, {"DOTB", ""}, {"DOTC", ""}}                      },
      {"a # inside a value and dotted names",
       "DOTA=a#b\nDOT.B_1=x\n",                                           {{"DOTA", "a#b"}, {"DOT.B_1", "x"}}                             },
      {"double quotes escape, single quotes do not",
       "DOTA=\"a\\nb\"\nDOTB='a\\nb'\nDOTC=\"x y\"  # c\nDOTD='it\"s'\n", {{"DOTA", "a\nb"},
        {"DOTB", "a\\nb"},
        {"DOTC", "x y"},
        {"DOTD", "it\"s"}}                                       },
      {"unquoted escapes",
       "DOTA=a\\ b\\$c\\\"d\\'e\\\\f\n",                                  {{"DOTA", "a b$c\"d'e\\f"}}                                     },
      {"adjacent quoted and unquoted parts join",
       "DOTA=ab\"c d\"'e f'g\n",                                          {{"DOTA", "abc de fg"}}                                         },
      {"both substitution forms",
       "DOTA=one\nDOTB=$DOTA-x\nDOTC=${DOTA}x\nDOTD=$DOTAx\nDOTE=\"<$DOTA>\"\n"
       "DOTF='$DOTA'\nDOTG=\\$DOTA\nDOTH=${DOT.B}\nDOT.B=dotted\n"
       "DOTI=${DOT.B}\n",                                                 {{"DOTA", "one"},
        {"DOTB", "one-x"},
        {"DOTC", "onex"},
        {"DOTD", ""},
        {"DOTE", "<one>"},
        {"DOTF", "$DOTA"},
        {"DOTG", "$DOTA"},
        {"DOTH", ""},
        {"DOTI", "dotted"}}                                                                                      },
 // "_" ends a short name: $DOT_A is $DOT followed by "_A".
      {"an underscore ends the short form",
       "DOT=d\nDOT_A=a\nDOTA=$DOT_A\n",                                   {{"DOTA", "d_A"}}                                               },
      {"carriage returns before line feeds are dropped",
       "DOTA=1\r\nDOTB=\"2\"\r\n",                                        {{"DOTA", "1"}, {"DOTB", "2"}}                                  },
      {"a word after unquoted white space ends the loading",
       "DOTA=1\nDOTB=two words\nDOTC=3\n",                                {{"DOTA", "1"}, {"DOTB", std::nullopt}, {"DOTC", std::nullopt}} },
      {"an unclosed double quote ends the loading",
       "DOTA=1\nDOTB=\"open\nDOTC=3\"\n",                                 {{"DOTA", "1"}, {"DOTB", std::nullopt}, {"DOTC", std::nullopt}} },
      {"an unclosed single quote ends the loading",
       "DOTA=1\nDOTB='open\nDOTC=3\n",                                    {{"DOTA", "1"}, {"DOTB", std::nullopt}, {"DOTC", std::nullopt}} },
      {"an unclosed ${ ends the loading",
       "DOTA=1\nDOTB=${DOTA\nDOTC=3\n",                                   {{"DOTA", "1"}, {"DOTB", std::nullopt}, {"DOTC", std::nullopt}} },
      {"an unknown escape ends the loading",
       "DOTA=1\nDOTB=a\\tb\nDOTC=3\n",                                    {{"DOTA", "1"}, {"DOTB", std::nullopt}, {"DOTC", std::nullopt}} },
      {"a name starting with a digit ends the loading",
       "DOTA=1\n9DOTB=2\nDOTC=3\n",                                       {{"DOTA", "1"}, {"9DOTB", std::nullopt}, {"DOTC", std::nullopt}}},
      {"a line without = ends the loading",
       "DOTA=1\nDOTB\nDOTC=3\n",                                          {{"DOTA", "1"}, {"DOTB", std::nullopt}, {"DOTC", std::nullopt}} },
  };
  // Names from all rows are collected, because a variable left by one row would win over the file
  // of a later one and hide what that file does.
  std::vector<std::string> names;
  for (const Case& c : cases) {
    for (const Expected& e : c.expected) {
      names.emplace_back(e.name);
    }
  }
  // Some files set these, but no row lists them as expected, so the loop above does not collect
  // them.
  names.insert(names.end(), {"DOT", "DOT_A", "DOT.B"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : names) {
      ::unsetenv(name.c_str());
    }
    TempDir dir;
    write_file(dir / ".env", c.file);
    {
      // The inner block ends before the checks, so the old working directory is back while `dir`
      // still exists.
      InDirectory in(dir.path());
      load();
    }
    for (const Expected& e : c.expected) {
      EXPECT_EQ(env_value(e.name), e.value) << e.name;
    }
  }
  // The environment belongs to the whole process, so the names are cleared for the tests that
  // follow.
  for (const std::string& name : names) {
    ::unsetenv(name.c_str());
  }
}

TEST(LoadDotenv, RealEnvironmentWinsWhenItHoldsValidText) {
  struct Case {
    const char* what;
    const char* real;  // DOTR in the environment; nullptr: unset.
    const char* file;
    const char* checked;
    const char* expected;
  };
  // An empty value counts as set and wins. The byte 0xff never occurs in UTF-8, so that row takes
  // the file's value. In the last row DOTR stays "real", and ${DOTR} follows the environment and
  // not the line above it.
  const Case cases[] = {
      {"set in the environment",               "real",    "DOTR=file\n", "DOTR", "real"},
      {"set to the empty text",                "",        "DOTR=file\n", "DOTR", ""    },
      {"not valid UTF-8 counts as unset",      "bad\xff", "DOTR=file\n", "DOTR",
       "file"                                                                          },
      {"unset",                                nullptr,   "DOTR=file\n", "DOTR", "file"},
      {"substitution prefers the environment", "real",
       "DOTR=file\nDOTS=${DOTR}\n",                                      "DOTS", "real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unsetenv("DOTS");
    // A null pointer is no valid value for setenv, so it selects unsetenv here. That branch is
    // needed because an earlier row may have left DOTR set.
    if (c.real != nullptr) {
      ::setenv("DOTR", c.real, 1);
    } else {
      ::unsetenv("DOTR");
    }
    TempDir dir;
    write_file(dir / ".env", c.file);
    {
      InDirectory in(dir.path());
      load();
    }
    EXPECT_EQ(env_value(c.checked), std::optional<std::string>(c.expected));
  }
  ::unsetenv("DOTR");
  ::unsetenv("DOTS");
}

// The search goes up a level when a directory has no .env or when .env is itself a directory, and
// it stops at the first regular file. A .env that cannot be examined ends it with nothing loaded,
// even with a good file above.
TEST(LoadDotenv, SearchesUpwardForARegularFile) {
  struct Case {
    const char* what;
    std::vector<std::string> dirs;                           // To create.
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    const char* symlink_loop;  // A .env that cannot be looked at, or null.
    const char* cwd;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"in the working directory",
       {"a"},
       {{"a/.env", "DOTP=here\n"}},
       nullptr,  "a",
       "here"      },
      {"in an ancestor",
       {"a/b/c"},
       {{".env", "DOTP=root\n"}},
       nullptr,  "a/b/c",
       "root"      },
      {"the nearest one wins",
       {"a/b"},
       {{".env", "DOTP=far\n"}, {"a/.env", "DOTP=near\n"}},
       nullptr,  "a/b",
       "near"      },
      {"a directory named .env is passed over",
       {"a/.env"},
       {{".env", "DOTP=file\n"}},
       nullptr,  "a",
       "file"      },
      {"a candidate that cannot be looked at ends the search",
       {"a"},
       {{".env", "DOTP=file\n"}},
       "a/.env", "a",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unsetenv("DOTP");
    TempDir dir;
    for (const std::string& sub : c.dirs) {
      // Parents are created too, so "a/b/c" needs one entry. The entry "a/.env" makes a directory
      // with the file's name.
      std::filesystem::create_directories(dir / sub);
    }
    for (const auto& [path, text] : c.files) {
      write_file(dir / path, text);
    }
    if (c.symlink_loop != nullptr) {
      // A link to itself cannot be resolved: following it fails with ELOOP, which is a different
      // answer from "no such file".
      std::string loop = dir / c.symlink_loop;
      ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    }
    {
      InDirectory in(dir / c.cwd);
      load();
    }
    // In the last row nullopt shows that the parent's file was not used, since it would have set
    // DOTP to "file".
    EXPECT_EQ(env_value("DOTP"), c.expected);
  }
  ::unsetenv("DOTP");
}

// A FIFO or a link to a device named .env is passed over like a directory,
// and never blocks or feeds the load.
TEST(LoadDotenv, PassesOverSpecialFiles) {
  struct Case {
    const char* what;
    bool fifo;
  };
  // Opening a FIFO for reading normally waits for a writer, and reading /dev/zero has no end, so a
  // load that took either for a file could hang or grow without bound.
  const Case cases[] = {
      {"FIFO",              true },
      {"link to /dev/zero", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unsetenv("DOTP");
    TempDir dir;
    std::filesystem::create_directories(dir / "a");
    // Finding "parent" in DOTP afterwards proves that the search went on past the special file.
    write_file(dir / ".env", "DOTP=parent\n");
    std::string planted = dir / "a/.env";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", planted);
    }
    {
      InDirectory in(dir / "a");
      load();
    }
    EXPECT_EQ(env_value("DOTP"), "parent");
  }
  ::unsetenv("DOTP");
}

// Whoever may write the .env chooses the settings of every run, the
// Sentry address among them, so a file owned by another user, or one its
// group or others may write, is not read: the same wherever the search
// finds it, a sticky world-writable ancestor included.
TEST(LoadDotenv, LoadsOnlyAFileNoOtherUserMayWrite) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    const char* at;  // Where the .env is, below a sticky 01777 directory.
    mode_t mode;
    bool foreign;         // Owned by nobody rather than by us.
    const char* refusal;  // Empty: loaded.
  };
  const Case cases[] = {
      {"ours, 0644",                               "top/.env",   0644, false, ""},
      {"ours, 0600, in an ancestor",               "top/.env",   0600, false, ""},
      {"ours, 0664",                               "top/.env",   0664, false,
       "its group or others may write it (mode 0664)"                           },
      {"ours, 0646",                               "top/.env",   0646, false,
       "its group or others may write it (mode 0646)"                           },
      {"nobody's, 0666, in an ancestor",           "top/.env",   0666, true,
       "it is owned by uid 65534"                                               },
      {"nobody's, 0644, in the working directory", "top/a/.env", 0644, true,
       "it is owned by uid 65534"                                               },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && ::geteuid() != 0) {
      continue;  // Only root can give a file away.
    }
    TempDir dir;
    std::filesystem::create_directories(dir / "top/a");
    ASSERT_EQ(::chmod((dir / "top").c_str(), 01777), 0);
    std::string path = dir / c.at;
    write_file(path, "DOTO=file\n");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    ChildResult child = run_in_child([&] {
      ::unsetenv("DOTO");
      InDirectory in(dir / "top/a");
      LoadReport report = load_with_report();
      std::printf("%s|%s", env_value("DOTO").value_or("<unset>").c_str(),
                  report.untrusted.value_or("").c_str());
    });
    EXPECT_EQ(child.exit_status, 0);
    if (*c.refusal == '\0') {
      EXPECT_EQ(child.out, "file|");
      EXPECT_EQ(child.err, "");
      continue;
    }
    EXPECT_TRUE(child.out.starts_with(std::string("<unset>|") + c.refusal))
        << child.out;
    EXPECT_TRUE(child.err.starts_with("Failed to read " + path + " because " +
                                      c.refusal))
        << child.err;
    EXPECT_TRUE(child.err.ends_with("; it is not loaded\n")) << child.err;
  }
}

// The loader reads LD_PRELOAD and its kin as a command starts: from a .env
// they would choose code that every command runs, as root in a root run.
// They never reach the environment, with a line naming each, while the
// loading goes on and later lines may still substitute them.
TEST(LoadDotenv, LoaderVariablesNeverReachACommand) {
  TempDir dir;
  write_file(dir / ".env",
             "LD_PRELOAD=/tmp/evil.so\nDOTL=after\nLD_LIBRARY_PATH=/tmp\n"
             "DOTM=${LD_LIBRARY_PATH}/x\n");
  ChildResult child = run_in_child([&] {
    ::unsetenv("DOTL");
    ::unsetenv("DOTM");
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("LD_LIBRARY_PATH");
    InDirectory in(dir.path());
    LoadReport report = load_with_report();
    Result<process::Captured> shell = process::run_shell(
        "echo \"${LD_PRELOAD-unset} ${LD_LIBRARY_PATH-unset} $DOTL $DOTM\"",
        {});
    std::printf("%s|%zu|%zu", shell ? shell->out.c_str() : "<no shell>",
                report.lines, report.held_back.size());
  });
  EXPECT_EQ(child.exit_status, 0);
  EXPECT_EQ(child.out, "unset unset after /tmp/x\n|4|2");
  const std::string file = dir / ".env";
  EXPECT_EQ(child.err, "Failed to read " + file +
                           " because line 1: " + "LD_PRELOAD" +
                           std::string(kLoaderHeldBack) + "\nFailed to read " +
                           file + " because line 3: " + "LD_LIBRARY_PATH" +
                           std::string(kLoaderHeldBack) + "\n");
}

// Loads `text` as the .env of a fresh directory in a child, which prints
// the given variables (or "<unset>") one per line.
ChildResult load_dotenv_in_child(const std::string& text,
                                 const std::vector<std::string>& names,
                                 std::string& path) {
  // What the child prints is the length of a value and not its text, so DOTA=1 gives "1" and a
  // value of 64 KiB still makes a short line. The directory lives until this function returns,
  // after the child has delivered its result.
  TempDir dir;
  // Handed back through the parameter, since callers need the file's name for the message they
  // expect, when `dir` has already gone out of scope.
  path = dir / ".env";
  write_file(path, text);
  return run_in_child([&] {
    // Status 3 marks a failed move to the directory. The callers expect 0, so this cannot pass for
    // a load that set nothing.
    if (::chdir(dir.path().c_str()) != 0) {
      std::exit(3);
    }
    // This changes the environment of the child alone, so the callers have no names to clear
    // afterwards.
    load();
    for (const std::string& name : names) {
      std::optional<std::string> value = env_value(name);
      std::printf("%s\n",
                  value ? std::to_string(value->size()).c_str() : "<unset>");
    }
  });
}

// A value longer than 64 KiB after substitution, or one that takes the
// file's values past 1 MiB in all, is a malformed line that says why: the
// load ends there, the lines before it stay applied.
// What a set-up check is told: the file, how many lines were taken, and
// the line where the loading stopped with the reason; load() itself stays
// silent about a malformed line.
TEST(LoadDotenv, ReportsWhereAndWhyTheLoadingStopped) {
  struct Case {
    const char* file;
    std::size_t lines;
    std::size_t stop_line;  // 0: read to the end.
    const char* reason;
  };
  const Case cases[] = {
      {"DOTA=1\n# c\n\nDOTB=2\n", 4, 0, ""                                                },
      {"DOTA=1\nDOTB='open\n",    1, 2, "a quote that is not closed"                      },
      {"DOTA=1\nDOTB: value\n",   1, 2,
       "not NAME=value: no = after the name (letters, digits, _ and .)"                   },
      {"9DOTB=2\n",               0, 1, "not NAME=value: a name starts with a letter or _"},
      {"\xEF\xBB\xBF"
       "DOTA=1\n",         0, 1,
       "the line starts with a byte-order mark (EF BB BF): save the file "
       "without one"                                                                      },
      {"DOTA=${DOTB\n",           0, 1, "a ${ without its }"                              },
      {"DOTA=a\\tb\n",            0, 1,
       "a backslash before a character it cannot escape (only \\\\ \\' \\\" "
       "\\$ \\space and \\n)"                                                             },
      {"DOTA=a\\",                0, 1, "a backslash ends the line"                       },
      {"DOTA=a b\n",              0, 1,
       "text after a space that ends the value (quote a value that holds "
       "spaces)"                                                                          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ::unsetenv("DOTA");
    ::unsetenv("DOTB");
    TempDir dir;
    write_file(dir / ".env", c.file);
    ChildResult child = run_in_child([&] {
      InDirectory in(dir.path());
      LoadReport report = load_with_report();
      std::printf("%s|%zu|%zu|%s", report.path.value_or("<none>").c_str(),
                  report.lines, report.stop ? report.stop->line : 0,
                  report.stop ? report.stop->reason.c_str() : "");
    });
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.out, dir / ".env" + "|" + std::to_string(c.lines) + "|" +
                             std::to_string(c.stop_line) + "|" + c.reason);
  }
  TempDir empty;
  ChildResult none = run_in_child([&] {
    InDirectory in(empty.path());
    LoadReport report = load_with_report();
    std::printf("%s", report.path ? "found" : "none");
  });
  // Only when no .env stands above the temporary directory.
  if (!std::filesystem::exists("/tmp/.env") &&
      !std::filesystem::exists("/.env")) {
    EXPECT_EQ(none.out, "none");
  }
}

TEST(LoadDotenv, ValuePastTheSizeLimitEndsTheLoadWithAReason) {
  // Exactly the longest value allowed; one byte more has to be refused.
  const std::string cap(65536, 'v');
  std::string many;
  // The first line holds 65536 bytes and the others refer to it. Sixteen values make 16 * 65536 =
  // 1048576 bytes, the whole allowance, and the seventeenth passes it. Written out in full they
  // would take 1114112 bytes, which is over the limit for the file itself.
  for (int i = 1; i <= 17; ++i) {
    many += "DOTM" + std::to_string(i) + "=" + (i == 1 ? cap : "$DOTM1") + "\n";
  }
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
    std::string sizes;  // Printed by the child: the value sizes, or <unset>.
    std::string reason;
  };
  // In the first row DOTC has 65536 + 1 bytes once ${DOTB} is replaced, so the limit applies to
  // the result and not to the short text in the file; the unset DOTD shows that the load ended
  // there. The second row passes the limit with no substitution, yet the message reads the same.
  const Case cases[] = {
      {"one value",
       "DOTA=1\nDOTB=" + cap + "\nDOTC=${DOTB}x\nDOTD=after\n",
       {"DOTA", "DOTB", "DOTC", "DOTD"},
       "1\n65536\n<unset>\n<unset>\n", "line 3: the value is longer than 65536 bytes after substitution" },
      {"a literal value",
       "DOTA=1\nDOTB=" + cap + "x\n",
       {"DOTA", "DOTB"},
       "1\n<unset>\n",                 "line 2: the value is longer than 65536 bytes after substitution" },
      {"all values",
       many,                                                    {"DOTM16", "DOTM17"},
       "65536\n<unset>\n",             "line 17: the values pass 1048576 bytes in all after substitution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path;
    ChildResult got = load_dotenv_in_child(c.text, c.names, path);
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.out, c.sizes);
    // Passing a size limit makes load() write this one line to standard error. It returns as
    // usual, so the exit status is still 0.
    EXPECT_EQ(got.err,
              "Failed to read " + path + " because " + c.reason + "\n");
  }
}

// A .env over 1 MiB counts as unreadable, before it is read: nothing of it
// is applied and nothing is said.
TEST(LoadDotenv, FileOverOneMebibyteIsNotRead) {
  // The head is 9 bytes and the final line feed 1, so a size of 1048576 takes 1048566 fill
  // letters. They sit in a comment, which leaves DOTS1=1 as the one assignment at any size. `size`
  // must be at least 10, or the unsigned subtraction wraps around.
  auto padded = [](std::size_t size) {
    const std::string head = "DOTS1=1\n#";
    return head + std::string(size - head.size() - 1, 'x') + "\n";
  };
  struct Case {
    const char* what;
    std::size_t size;
    std::string loaded;
  };
  // The first two rows are one byte apart, which shows that a file of exactly 1 MiB is still read.
  // The "1" is the length of DOTS1 as the child prints it.
  const Case cases[] = {
      {"exactly 1 MiB",      std::size_t{1} << 20,       "1\n"      },
      {"1 MiB and one byte", (std::size_t{1} << 20) + 1, "<unset>\n"},
      {"8 MiB",              std::size_t{8} << 20,       "<unset>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = padded(c.size);
    // Guards the arithmetic of padded(), since one byte more or less could move a row to the other
    // side of the limit.
    ASSERT_EQ(text.size(), c.size);
    std::string path;
    ChildResult got = load_dotenv_in_child(text, {"DOTS1"}, path);
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_EQ(got.out, c.loaded);
    EXPECT_EQ(got.err, "");
  }
}

// About 500 bytes that double a value on every line once took the process
// out of memory, and one line of 2,000 references to a 64 KiB value would
// build 128 MB before its length is known. The load stops at the size
// limit while the value grows, in bounded memory.
TEST(LoadDotenv, DoublingValuesStayInBoundedMemory) {
  std::string doubling = "DX0=0123456789abcdef\n";
  // DX0 has 16 bytes and each line doubles the one before, so DXn would have 16 * 2^n. The text
  // stops growing at DX31 with 488 bytes; with no limit that last value alone would take 32 GiB.
  for (int i = 1; doubling.size() < 480; ++i) {
    std::string before = "$DX" + std::to_string(i - 1);
    doubling += "DX" + std::to_string(i) + "=" + before + before + "\n";
  }
  // The first line gives DX12 its 65536 bytes directly, so both files use the same two names and
  // expect the same sizes. On the second line one reference fills the limit and the next one
  // passes it.
  std::string references = "DX12=" + std::string(65536, 'v') + "\nDX13=";
  for (int i = 0; i < 2000; ++i) {
    references += "$DX12";
  }
  references += "\n";
  struct Case {
    const char* what;
    std::string text;
    int line;  // Where the load stopped.
  };
  const Case cases[] = {
  // 16 bytes doubled 12 times is the limit; line 14 would pass it.
      {"a value doubled on every line", doubling,   14},
      {"one line of 2,000 references",  references, 2 },
  };
  rusage self{};
  // Taken before the children start, as the baseline for their peak. ru_maxrss is in KiB on Linux,
  // so the 64 * 1024 added below allows 64 MiB. That is about half of the 131072000 bytes that
  // 2,000 copies would need, so building the whole value before measuring it would fail the check.
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &self), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path;
    ChildResult got = load_dotenv_in_child(c.text, {"DX12", "DX13"}, path);
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_EQ(got.out, "65536\n<unset>\n");
    // The line number shows that the load stopped at the first value past the limit and not at a
    // later one.
    EXPECT_EQ(got.err, "Failed to read " + path + " because line " +
                           std::to_string(c.line) +
                           ": the value is longer than 65536 bytes after "
                           "substitution\n");
    // The child starts with our pages; it may add a few MiB, not gigabytes.
    EXPECT_LT(got.max_rss_kib, self.ru_maxrss + 64 * 1024);
  }
}

}  // namespace
}  // namespace tarnvik::dotenv
