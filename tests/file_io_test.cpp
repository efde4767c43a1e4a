/*
 * Exercises the life of a rule file in real directories: rules are written to new_alerts.yml, the
 * current alerts.yml is copied to a backup, and the new file is renamed onto alerts.yml, from
 * which rules are read. Writer and reader use different names, so the round-trip tests rename the
 * file themselves in between. A write returns a WrittenConfig with the path and the rules as the
 * file holds them, and the replacement can check the file against it. Steps that need a
 * process-wide limit or a system call trace run in another process, and vmalert judges some of the
 * written files.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/awkward_texts.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/rules.hpp"
#include "support/strace.hpp"
#include "support/vmalert.hpp"

namespace tarnvik::file_io {
namespace {

using types::AlertsYaml;
using types::Rule;

// Serves both as the expected start of a written file and as the start of files made for reading.
// Its time matches the stamp "2024-05-01 12:00:00.250" passed to the writer in the tests that
// compare against it.
constexpr const char* kHeader =
    "# last_update: 2024-05-01 12:00:00.250\n"
    "# !!! DO NOT CHANGE !!!\n"
    "# This file is Auto Generated.\n"
    "# !!! DO NOT CHANGE !!!\n";

// Every rule written here has the pending time the generator gives.
Rule make_rule(std::string alert, std::string expr) {
  return test::make_rule(std::move(alert), std::move(expr), "summary",
                         "description", "120s");
}

AlertsYaml one_rule(std::string alert) {
  return AlertsYaml{{types::Alert{"agent-metrics", {make_rule(alert, "up")}}}};
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the permission bits along with set-user-ID,
  // set-group-ID and sticky, so an unexpected special bit also fails a comparison. stat follows
  // links, so for a link this is the mode of its target.
  return info.st_mode & 07777;
}

TEST(ReadCurrentConfig, ReadsStampAndRules) {
  struct Case {
    const char* dir;
    const char* stamp;
  };
  // Both directories must give the same rules, so line endings make no difference to the content.
  // The stamps differ in precision: none and nine fractional digits, which must come back as they
  // were.
  const Case cases[] = {
      {"good", "2024-05-01 12:00:00"          },
      {"crlf", "2024-05-01 12:00:00.123456789"},
  };
  Rule rule = make_rule("HostDown", "up == 0");
  rule.annotations = {"Host down", "The host is down."};
  const AlertsYaml want{{types::Alert{"agent-metrics", {rule}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Result<std::pair<AlertsYaml, update_stamp::Stamp>> got =
        read_current_config(test::data_path("file_io/") + c.dir);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->first, want);
    EXPECT_EQ(update_stamp::format(got->second), c.stamp);
  }
}

TEST(ReadCurrentConfig, ReportsEachFault) {
  test::TempDir temp;
  // A directory under the name alerts.yml makes the read itself fail, which gives the "Is a
  // directory" case.
  std::filesystem::create_directory(temp / "alerts.yml");
  struct Case {
    std::string dir;
    std::vector<std::string> chain;  // An empty cause: any wording.
  };
  const std::string data = test::data_path("file_io/");
  // A file that cannot be read, or that has no stamp line in its place, gives a single message; a
  // bad stamp or body gives a heading with a cause below it. The stamp is judged before the body:
  // with both broken, the timestamp error is the one reported.
  const Case cases[] = {
      {data + "absent",                {"No such file or directory"}                  },
      {temp.path(),                    {"Is a directory"}                             },
      {data + "not_utf8",              {"stream did not contain valid UTF-8"}         },
      {data + "empty",                 {"Invalid time format in file"}                },
      {data + "no_stamp_line",         {"Invalid time format in file"}                },
      {data + "stamp_with_t",          {"Failed to parse timestamp in alerts.yml", ""}},
      {data + "stamp_trailing_space",
       {"Failed to parse timestamp in alerts.yml", ""}                                },
      {data + "stamp_with_zone",
       {"Failed to parse timestamp in alerts.yml", ""}                                },
      {data + "stamp_missing",         {"Failed to parse timestamp in alerts.yml", ""}},
      {data + "stamp_and_body_broken",
       {"Failed to parse timestamp in alerts.yml", ""}                                },
      {data + "two_documents",
       {"Failed to parse alerts.yml",
        "the text holds more than one YAML document"}                                 },
      {data + "header_only",
       {"Failed to parse alerts.yml", "the text holds no YAML document"}              },
      {data + "missing_annotations",
       {"Failed to parse alerts.yml",
        "missing field `annotations` at line 8 column 5 in rule `a`"}                 },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Result<std::pair<AlertsYaml, update_stamp::Stamp>> got =
        read_current_config(c.dir);
    ASSERT_FALSE(got.has_value());
    const std::vector<std::string>& chain = got.error().chain();
    // The lengths must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(chain.size(), c.chain.size()) << chain.back();
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // An empty expected cause leaves the wording open, but the cause must still say something.
      if (c.chain[i].empty()) {
        EXPECT_FALSE(chain[i].empty());
      } else {
        EXPECT_EQ(chain[i], c.chain[i]);
      }
    }
  }
}

// The rules a file holds, whatever its stamp line: an empty answer must
// not replace them unasked.
TEST(CountRules, ReadsTheBodyWhateverTheStamp) {
  const std::string body =
      "groups:\n- name: g\n  rules:\n  - alert: a\n    expr: e\n"
      "    annotations: {summary: s, description: d}\n";
  struct Case {
    const char* what;
    std::optional<std::string> text;   // Absent: no alerts.yml.
    std::optional<std::size_t> count;  // Absent: an error.
  };
  // A body without rules counts as 0, while a broken body or a missing file is an error. The two
  // must stay apart, since a caller that took an error for 0 would believe there was nothing to
  // lose.
  const Case cases[] = {
      {"sound",               std::string(kHeader) + body,                  1           },
      {"stamp line mistyped", "# last_updat: 2024-05-01 12:00:00\n" + body, 1           },
      {"stamp not a time",    "# last_update: yesterday\n" + body,          1           },
      {"no header at all",    body,                                         1           },
      {"no rules",            std::string(kHeader) + "groups: []\n",        0           },
      {"body broken",         std::string(kHeader) + "groups: [\n",         std::nullopt},
      {"missing",             std::nullopt,                                 std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp;
    if (c.text) {
      test::write_file(temp / "alerts.yml", *c.text);
    }
    Result<std::size_t> got = count_rules(temp.path());
    // After this check both sides hold a value or neither does, so testing got alone is enough
    // before reading both.
    ASSERT_EQ(got.has_value(), c.count.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.count);
    }
  }
}

TEST(WriteNewConfig, CreatesMissingDirectoriesAndWritesTheFile) {
  test::TempDir temp;
  // None of the three nested directories exists yet, and the trailing slash is there to show how
  // the path is joined.
  const std::string dir = temp / "a/b/alerts/";
  const AlertsYaml rules = one_rule("HostDown");
  Result<WrittenConfig> file =
      write_new_config(dir, rules, "2024-05-01 12:00:00.250");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // Plain concatenation: the trailing slash stays doubled in the path.
  EXPECT_EQ(file->path, temp.path() + "/a/b/alerts//new_alerts.yml");
  EXPECT_EQ(test::read_file(file->path),
            std::string(kHeader) +
                "groups:\n"
                "- name: agent-metrics\n"
                "  rules:\n"
                "  - alert: HostDown\n"
                "    expr: up\n"
                "    for: 120s\n"
                "    annotations:\n"
                "      summary: summary\n"
                "      description: description\n");
  // Writing must leave the live name alone; alerts.yml comes into being through
  // replace_old_config.
  EXPECT_FALSE(test::file_exists(dir + "/alerts.yml"));
}

TEST(WriteNewConfig, SecondWriteReplacesTheFirstWhole) {
  test::TempDir temp;
  AlertsYaml big = one_rule("first");
  // The first file holds 50 rules and the second none. If the second write reused the old file
  // without cutting it, the rest of the longer text would remain after "groups: []".
  big.groups[0].rules.resize(50, big.groups[0].rules[0]);
  ASSERT_TRUE(write_new_config(temp.path(), big, "2024-05-01 12:00:00"));
  Result<WrittenConfig> file =
      write_new_config(temp.path(), AlertsYaml{}, "2024-05-02 00:00:00");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(test::read_file(file->path),
            "# last_update: 2024-05-02 00:00:00\n"
            "# !!! DO NOT CHANGE !!!\n"
            "# This file is Auto Generated.\n"
            "# !!! DO NOT CHANGE !!!\n"
            "groups: []\n");
}

TEST(WriteNewConfig, ReportsFailuresUnderOneMessage) {
  test::TempDir temp;
  test::write_file(temp / "file", "x");
  // A directory already has the name the writer wants to use, so the failure comes from the file
  // itself and not from its parent.
  std::filesystem::create_directories(temp / "taken/new_alerts.yml");
  struct Case {
    std::string dir;
    AlertsYaml rules;
    std::string cause;  // Empty: any wording.
  };
  // The first two cases fail on the directory, once because a parent is a file and once because
  // the directory itself is one. The third fails on the file name, and the last on a text that is
  // not valid UTF-8, before the file system is touched.
  const Case cases[] = {
      {temp / "file/sub", one_rule("a"),        "Not a directory"},
      {temp / "file",     one_rule("a"),        "Not a directory"},
      {temp / "taken",    one_rule("a"),        "Is a directory" },
      {temp / "fresh",    one_rule("bad \xff"), ""               },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Result<WrittenConfig> got = write_new_config(c.dir, c.rules, "stamp");
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().chain().size(), 2u);
    EXPECT_EQ(got.error().message(), "Failed to write to new_alerts.yml");
    // The cause names the file it could not write.
    const std::string named = c.dir + "/new_alerts.yml: ";
    EXPECT_TRUE(got.error().causes()[0].starts_with(named))
        << got.error().causes()[0];
    if (!c.cause.empty()) {
      EXPECT_EQ(got.error().causes()[0], named + c.cause);
    }
  }
  // A text the writer refuses stops it before anything is created.
  EXPECT_FALSE(test::file_exists(temp / "fresh"));
}

// Every awkward text, in places where vmalert accepts any text.
AlertsYaml hostile_rules() {
  // The awkward text goes into the alert name, both annotations and, for some rules, the label
  // value. The expression has to stay valid for vmalert, so it gets just a line break and a job
  // number that tells the rules apart.
  const std::vector<std::string>& texts = test::awkward_texts();
  types::Alert group{"agent-metrics", {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    // vmalert wants a non-empty, unique alert name and a valid expression.
    Rule rule = make_rule(text.empty() ? "empty" : text,
                          "up{job=\"j" + std::to_string(i) + "\"}\n  == 0");
    rule.annotations = {text, text};
    // Labels appear at every third index and the pending time is dropped at every fourth, so the
    // first twelve rules cover each mix of the two: index 0 has labels and no time, 1 has a time
    // and no labels, 3 has both and 4 has neither.
    if (i % 3 == 0) {
      rule.labels = types::Label{types::Severity::critical,
                                 types::WaitType::longWait, text};
    }
    if (i % 4 == 0) {
      rule.for_.reset();
    }
    group.rules.push_back(rule);
  }
  return AlertsYaml{{group}};
}

TEST(WriteNewConfig, HostileTextsPassVmalertAndReadBack) {
  test::TempDir temp;
  const AlertsYaml rules = hostile_rules();
  Result<WrittenConfig> file =
      write_new_config(temp.path(), rules, "2024-05-01 12:00:00.250");
  ASSERT_TRUE(file.has_value()) << file.error().message();

  // The written file is given to vmalert under its first name, before the rename, so the path in
  // file->path is still good. Empty output is required besides status 0, so a warning fails the
  // test as well.
  test::VmalertRun run = test::vmalert_dry_run(file->path);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");

  // The writer produces new_alerts.yml and the reader opens alerts.yml, so the file is moved by
  // hand. A plain rename keeps this test independent of replace_old_config.
  ASSERT_EQ(std::rename(file->path.c_str(), (temp / "alerts.yml").c_str()), 0);
  Result<std::pair<AlertsYaml, update_stamp::Stamp>> back =
      read_current_config(temp.path());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The backslash-n pair became a real line break, nothing else changed.
  AlertsYaml want = rules;
  for (Rule& rule : want.groups[0].rules) {
    // Pointers let one loop edit the three fields in place. The expression is left out because
    // hostile_rules() gives it a real line break and no backslash-n pair.
    for (std::string* text : {&rule.alert, &rule.annotations.summary,
                              &rule.annotations.description}) {
      if (*text == "back\\nslash") {
        *text = "back\nslash";
      }
    }
    if (rule.labels && rule.labels->value == "back\\nslash") {
      rule.labels->value = "back\nslash";
    }
  }
  EXPECT_EQ(back->first, want);
  // The writer must report the rules with the line breaks already converted, not the ones it was
  // handed.
  EXPECT_EQ(file->rules, want);
  EXPECT_EQ(update_stamp::format(back->second), "2024-05-01 12:00:00.250");
  // The converted text has to appear as a literal block, one line of the file for each line of the
  // text. The "-" says that the text does not end in a line break.
  EXPECT_NE(test::read_file(temp / "alerts.yml").find("|-\n      back\n"),
            std::string::npos);
}

// Every text field of a one-rule file, under the name the writer's errors
// give it, and how to set it.
struct TextField {
  const char* name;
  // A plain function pointer suffices because the setters capture nothing, and it allows the table
  // to be constexpr.
  void (*set)(AlertsYaml&, const std::string&);
};
// The setters go straight to the first rule of the first group, so the model must hold one, as
// one_rule() provides. A text field added to the rules needs a row here, or the line break and
// UTF-8 tests pass it by.
constexpr TextField kTextFields[] = {
    {"name",        [](AlertsYaml& m, const std::string& t) { m.groups[0].name = t; }},
    {"alert",       [](AlertsYaml& m,
     const std::string& t) { m.groups[0].rules[0].alert = t; }                       },
    {"expr",        [](AlertsYaml& m,
     const std::string& t) { m.groups[0].rules[0].expr = t; }                        },
    {"for",         [](AlertsYaml& m,
     const std::string& t) { m.groups[0].rules[0].for_ = t; }                        },
    {"value",
     [](AlertsYaml& m,                const std::string& t) {
       // The value lives inside the optional labels, which one_rule() leaves unset, so the setter
       // creates the whole label with a fixed severity and wait type.
       m.groups[0].rules[0].labels = types::Label{types::Severity::critical,
                                                  types::WaitType::longWait, t};
     }                                                         },
    {"summary",
     [](AlertsYaml& m,                const std::string& t) {
       m.groups[0].rules[0].annotations.summary = t;
     }                                                         },
    {"description",
     [](AlertsYaml& m,                const std::string& t) {
       m.groups[0].rules[0].annotations.description = t;
     }                                                         },
};

// Each backslash-n pair of a text, wherever it stands and in whichever
// field, is one line break in the file; nothing else changes.
TEST(WriteNewConfig, EveryBackslashNPairBecomesALineBreak) {
  struct Case {
    const char* text;
    const char* read_back;
  };
  // In "a\\\\nb" the text is a, two backslashes, n, b. The second backslash and the n form the
  // pair, and the first backslash stays, giving a, backslash, line break, b. The last case has a
  // backslash before a t, before a space and at the very end, none of which is a pair.
  const Case cases[] = {
      {"a\\nb",             "a\nb"           },
      {"a\\n\\nb",          "a\n\nb"         }, // A paragraph break.
      {"a\\n\\n\\nb",       "a\n\n\nb"       },
      {"\\nstart",          "\nstart"        },
      {"end\\n",            "end\n"          },
      {"\\nboth ends\\n",   "\nboth ends\n"  },
      {"\\n",               "\n"             },
      {"\\n\\n",            "\n\n"           },
      {"one\\ntwo\\nthree", "one\ntwo\nthree"},
      {"a\\\\nb",           "a\\\nb"         }, // The second backslash pairs.
      {"\\t \\ n n\\",      "\\t \\ n n\\"   }, // No pair at all.
  };
  // Each field in turn holds the text; the others stay plain.
  test::TempDir temp;
  // Eleven texts in seven fields make 77 round trips through one directory. Each rename replaces
  // the alerts.yml of the round before, so a read sees the file just written.
  for (const Case& c : cases) {
    for (const auto& [field, set] : kTextFields) {
      SCOPED_TRACE(std::string(field) + ": " + testing::PrintToString(c.text));
      AlertsYaml written = one_rule("a");
      set(written, c.text);
      Result<WrittenConfig> file =
          write_new_config(temp.path(), written, "2024-05-01 12:00:00");
      ASSERT_TRUE(file.has_value()) << file.error().message();
      ASSERT_EQ(std::rename(file->path.c_str(), (temp / "alerts.yml").c_str()),
                0);
      Result<std::pair<AlertsYaml, update_stamp::Stamp>> back =
          read_current_config(temp.path());
      ASSERT_TRUE(back.has_value()) << back.error().message();
      // The expected model is built with the same setter, so the two differ from the plain rule in
      // that one field, and a change to any other field shows up as a mismatch.
      AlertsYaml want = one_rule("a");
      set(want, c.read_back);
      EXPECT_EQ(back->first, want) << test::read_file(temp / "alerts.yml");
      // The writer says what it wrote: what reading the file gives.
      EXPECT_EQ(file->rules, back->first);
    }
  }
}

// The pairs in expressions and annotations give a file vmalert takes, with
// the line breaks where the pairs were.
TEST(WriteNewConfig, BackslashNPairsInExpressionsPassVmalert) {
  // The pairs stand at the start, in the middle, at the end and at both ends of an expression, and
  // three in a row leave two blank lines. Entry i of the next table is the text expected back for
  // entry i here.
  const char* const exprs[] = {
      "\\nup{job=\"j1\"} == 0",      "up{job=\"j2\"}\\n\\n== 0",
      "up{job=\"j3\"} == 0\\n",      "\\nup{job=\"j4\"}\\n== 0\\n",
      "up{job=\"j5\"}\\n\\n\\n== 0",
  };
  const char* const want[] = {
      "\nup{job=\"j1\"} == 0",    "up{job=\"j2\"}\n\n== 0",
      "up{job=\"j3\"} == 0\n",    "\nup{job=\"j4\"}\n== 0\n",
      "up{job=\"j5\"}\n\n\n== 0",
  };
  AlertsYaml rules{{types::Alert{"agent-metrics", {}}}};
  for (std::size_t i = 0; i < std::size(exprs); ++i) {
    Rule rule = make_rule("rule" + std::to_string(i), exprs[i]);
    rule.annotations = {"\\nfirst\\n\\nsecond\\n", "end\\n\\n"};
    rules.groups[0].rules.push_back(rule);
  }
  test::TempDir temp;
  Result<WrittenConfig> file =
      write_new_config(temp.path(), rules, "2024-05-01 12:00:00");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  test::VmalertRun run = test::vmalert_dry_run(file->path);
  // The file itself is part of the failure message, because vmalert's complaint is hard to place
  // without the text it read.
  EXPECT_EQ(run.status, 0) << run.output << test::read_file(file->path);
  EXPECT_EQ(run.output, "");
  ASSERT_EQ(std::rename(file->path.c_str(), (temp / "alerts.yml").c_str()), 0);
  Result<std::pair<AlertsYaml, update_stamp::Stamp>> back =
      read_current_config(temp.path());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The sizes are settled first, since the loop below indexes the rules that were read by the
  // length of the expression table.
  ASSERT_EQ(back->first.groups.size(), 1u);
  ASSERT_EQ(back->first.groups[0].rules.size(), std::size(exprs));
  for (std::size_t i = 0; i < std::size(exprs); ++i) {
    SCOPED_TRACE(exprs[i]);
    const Rule& rule = back->first.groups[0].rules[i];
    EXPECT_EQ(rule.expr, want[i]);
    EXPECT_EQ(rule.annotations.summary, "\nfirst\n\nsecond\n");
    EXPECT_EQ(rule.annotations.description, "end\n\n");
  }
}

TEST(BackupFile, CopiesContentAndPermissionBits) {
  test::TempDir temp;
  test::write_file(temp / "alerts.yml", "old rules\n");
  // The mode is set explicitly, so the result does not depend on the umask of the test run.
  ASSERT_EQ(::chmod((temp / "alerts.yml").c_str(), 0640), 0);
  const std::string backup_dir = temp / "x/y/backup/";
  const std::string stamp = "2024-05-01 12:00:00.500";

  ASSERT_TRUE(backup_file(temp.path(), backup_dir, stamp));
  // The backup keeps the original file name with the stamp added after a dot, so stamps tell the
  // backups of one directory apart.
  const std::string backup = backup_dir + "/alerts.yml." + stamp;
  EXPECT_EQ(test::read_file(backup), "old rules\n");
  EXPECT_EQ(mode_of(backup), 0640u);
  EXPECT_EQ(test::read_file(temp / "alerts.yml"), "old rules\n");

  // The same stamp again: one backup, now the later copy and its bits.
  test::write_file(temp / "alerts.yml", "new\n");
  // Content and mode both change before the second copy, so a backup that kept either from the
  // first copy is noticed.
  ASSERT_EQ(::chmod((temp / "alerts.yml").c_str(), 0604), 0);
  ASSERT_TRUE(backup_file(temp.path(), backup_dir, stamp));
  EXPECT_EQ(test::read_file(backup), "new\n");
  EXPECT_EQ(mode_of(backup), 0604u);
  std::size_t files = 0;
  // Counting the entries also catches a temporary file left behind next to the backup, which a
  // check of the backup's own name would miss.
  for (const auto& entry : std::filesystem::directory_iterator(backup_dir)) {
    static_cast<void>(entry);
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(BackupFile, FollowsASymlinkToARegularFile) {
  test::TempDir temp;
  test::write_file(temp / "real.yml", "rules\n");
  std::filesystem::create_symlink(temp / "real.yml", temp / "alerts.yml");
  ASSERT_TRUE(backup_file(temp.path(), temp / "b", "s"));
  // The backup holds the text of the target, read through the link, and not a link that would
  // change along with it later.
  EXPECT_EQ(test::read_file(temp / "b/alerts.yml.s"), "rules\n");
}

TEST(BackupFile, ReturnsTheSystemError) {
  test::TempDir temp;
  // An ordinary file where a directory is needed: creating blocker/sub must fail.
  test::write_file(temp / "blocker", "x");
  std::filesystem::create_directories(temp / "dir_source/alerts.yml");
  std::filesystem::create_directory(temp / "file_source");
  test::write_file(temp / "file_source/alerts.yml", "x");
  struct Case {
    std::string alert_dir;
    std::string backup_dir;
    const char* error;
  };
  // clang-format off
  const Case cases[] = {
      {temp / "missing",     temp / "b1",          "No such file or directory"},
      {temp / "dir_source",  temp / "b2",
       "the source path is neither a regular file nor a symlink to a regular "
       "file"},
      {temp / "file_source", temp / "blocker/sub", "Not a directory"          },
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alert_dir + " -> " + c.backup_dir);
    Result<void> got = backup_file(c.alert_dir, c.backup_dir, "s");
    ASSERT_FALSE(got.has_value());
    // The chain holds the one message and no heading, unlike the errors of write_new_config, so a
    // caller has to add what was being done.
    EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.error});
  }
}

TEST(ReplaceOldConfig, MovesTheNewFileOntoTheOldOne) {
  const bool old_present[] = {false, true};
  for (bool present : old_present) {
    SCOPED_TRACE(present ? "alerts.yml present" : "alerts.yml absent");
    test::TempDir temp;
    // Created before the call, so that log lines from it would be captured.
    test::LogCapture log;
    if (present) {
      test::write_file(temp / "alerts.yml", "old\n");
    }
    test::write_file(temp / "new_alerts.yml", "new\n");
    // This call passes a bare path, and so no record of what was written. The variant taking a
    // WrittenConfig is tested in RefusesANewFileChangedInPlace.
    ASSERT_TRUE(replace_old_config(temp / "new_alerts.yml", temp.path()));
    EXPECT_EQ(test::read_file(temp / "alerts.yml"), "new\n");
    EXPECT_FALSE(test::file_exists(temp / "new_alerts.yml"));
    // No deletion step, so nothing to report about one.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
}

TEST(ReplaceOldConfig, FailedRenameLeavesAlertsYmlUntouched) {
  struct Case {
    const char* what;
    bool new_is_directory;
    const char* error;
  };
  // rename refuses to put a directory onto a regular file, which gives "Not a directory" in the
  // second case. In neither case may the old file be removed first, or the rules in force would be
  // lost with the failure.
  const Case cases[] = {
      {"new file missing",     false, "No such file or directory"},
      {"new path a directory", true,  "Not a directory"          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp;
    test::write_file(temp / "alerts.yml", "old\n");
    if (c.new_is_directory) {
      std::filesystem::create_directory(temp / "new_alerts.yml");
    }
    Result<void> got = replace_old_config(temp / "new_alerts.yml", temp.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.error});
    EXPECT_EQ(test::read_file(temp / "alerts.yml"), "old\n");
    // The planted directory must still be there after the failure, and a missing file must not
    // have been created.
    EXPECT_EQ(test::file_exists(temp / "new_alerts.yml"), c.new_is_directory);
  }
}

// The backup and the new alerts.yml are on disk before they take their
// names, so a crash cannot leave either name on an empty or partial file.
// Watched in a real process with strace.
// A write that fails part way (here past a file size limit, as on a full
// disk) leaves no new_alerts.yml behind: half of a large file would keep
// the disk full.
TEST(WriteNewConfig, RemovesTheFileAWriteFailedIn) {
  test::TempDir temp;
  types::Alert group{"agent-metrics", {}};
  // Each of the 2000 rules has an expression of more than 100 bytes, so the file needs over
  // 200,000 bytes and passes the limit of 65,536 well before its end.
  for (int i = 0; i < 2000; ++i) {
    group.rules.push_back(
        make_rule("Rule" + std::to_string(i),
                  "up{job=\"" + std::string(100, 'j') + "\"}"));
  }
  const AlertsYaml rules{{group}};
  // The limit and the signal setting apply to a whole process, so they are kept in a child. By
  // default SIGXFSZ would kill it at the limit; with the signal ignored, the write returns EFBIG
  // and the clean-up after a failed write can be observed.
  test::ChildResult child = test::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 << 10, 64 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::exit(10);
    }
    Result<WrittenConfig> got = write_new_config(temp.path(), rules, "s");
    std::printf("%s", got ? "written" : one_line(got.error()).c_str());
  });
  EXPECT_EQ(child.exit_status, 0);
  // one_line joins the heading and its cause, and the cause again starts with the path of the
  // file.
  EXPECT_EQ(child.out, "Failed to write to new_alerts.yml: " +
                           (temp / "new_alerts.yml: ") +
                           system_error_text(EFBIG));
  EXPECT_FALSE(std::filesystem::exists(temp / "new_alerts.yml"));
}

// The replacement deploys only the bytes written: an append or a write in
// place keeps the inode, but not the size, the times or the digest.
TEST(ReplaceOldConfig, RefusesANewFileChangedInPlace) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
  };
  // The changes are graded by what gives them away. Appending alters the size, and overwriting a
  // byte keeps the size but alters the modification time and the content. Putting the times back
  // leaves the content and the change time, which the system updates by itself. The untouched case
  // shows that the check accepts a file nobody altered.
  const Case cases[] = {
      {"untouched",                            [](const std::string&) {}},
      {"appended",
       [](const std::string& path) {
         std::ofstream(path, std::ios::app) << "junk: [\n";
       }                                                                },
      {"one byte overwritten, same size",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY);
         // A failed ASSERT leaves just this lambda, not the test. The file would then be
         // unchanged, and the refusal expected below would fail too.
         ASSERT_GE(fd, 0);
         // Offset 200 lies within even the one-rule file, which is 252 bytes long, so the write
         // replaces a space of the indentation and does not extend the file.
         ASSERT_EQ(::pwrite(fd, "X", 1, 200), 1);
         ::close(fd);
       }                                                                },
      {"overwritten, then its times put back",
       [](const std::string& path) {
         // The times are taken before the write, since afterwards the old modification time would
         // be gone.
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "X", 1, 200), 1);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }                                                                },
      {"last byte overwritten, same size",
       [](const std::string& path) {
         // Opening for both reading and writing keeps the existing content, while opening for
         // writing alone would empty the file. The stream is flushed and closed as the lambda
         // returns, so the byte is on file before the replacement looks.
         std::fstream file(path, std::ios::in | std::ios::out);
         file.seekp(-1, std::ios::end);
         ASSERT_TRUE(file.put('X'));
       }                                                                },
  };
  // One rule, and enough for several pieces, which the writer and the
  // check cut at other places.
  for (std::size_t rules : {std::size_t{1}, std::size_t{60000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", rules: " + std::to_string(rules));
      test::TempDir temp;
      test::write_file(temp / "alerts.yml", "old\n");
      AlertsYaml model = one_rule("NewRule");
      model.groups[0].rules.resize(rules, model.groups[0].rules[0]);
      // The writer puts the stamp in as it is given and does not require a time, so a short text
      // does here.
      Result<WrittenConfig> written = write_new_config(temp.path(), model, "s");
      ASSERT_TRUE(written) << written.error().message();
      const std::string path = temp / "new_alerts.yml";
      // Read before the change and the replacement, because a successful replacement moves the
      // file away from this path.
      const std::string text = test::read_file(path);
      c.change(path);
      Result<void> got = replace_old_config(*written, temp.path());
      // The view makes this a comparison of texts; two const char* would be compared by address.
      if (std::string_view(c.what) == "untouched") {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(test::read_file(temp / "alerts.yml"), text);
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().chain(),
                std::vector<std::string>{
                    "new_alerts.yml changed after it was validated"});
      // A refusal must come before the rename, so the old rules are still in place.
      EXPECT_EQ(test::read_file(temp / "alerts.yml"), "old\n");
    }
  }
}

// A rename puts a complete name in place at once, but after a crash the name may lead to data that
// never reached the disk. The file therefore has to be synced first, and the order of the two
// calls is what this test checks. The steps run in a separate program under strace, since the
// order cannot be seen in the resulting files.
TEST(BackupAndReplace, SyncEachFileBeforeItTakesItsName) {
  test::TempDir temp;
  // strace shows a descriptor's path with the links resolved.
  const std::string dir = std::filesystem::canonical(temp.path()).string();
  test::write_file(dir + "/alerts.yml", "old rules\n");
  test::write_file(dir + "/new_alerts.yml", "new rules\n");
  struct Case {
    std::vector<std::string> step;
    std::string file;  // Synced, then renamed
    std::string name;  // onto this.
  };
  // In this order: the backup copies the old alerts.yml.
  const Case cases[] = {
      {{"backup", dir, dir + "/backup", "s"},
       dir + "/backup/.alerts.yml.s.partial",
       dir + "/backup/alerts.yml.s"},
      {{"replace", dir + "/new_alerts.yml", dir},
       dir + "/new_alerts.yml",
       dir + "/alerts.yml"         },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step[0]);
    // The first word of a step chooses the operation and the rest are its arguments: directories
    // and a stamp for the backup, a file and a directory for the replacement.
    std::vector<std::string> argv = {TARNVIK_TEST_FILE_STEPS};
    argv.insert(argv.end(), c.step.begin(), c.step.end());
    std::vector<std::string> calls = test::sync_and_rename_calls(argv);
    // Both results are positions in the list of calls, negative when there is no such call, so
    // they are checked before they are compared.
    int synced = test::first_sync_of(calls, c.file);
    int renamed = test::first_rename_of(calls, c.file, c.name);
    ASSERT_GE(renamed, 0) << testing::PrintToString(calls);
    ASSERT_GE(synced, 0) << testing::PrintToString(calls);
    EXPECT_LT(synced, renamed);
  }
  // The backup holds the old text although alerts.yml now has the new one, which confirms that the
  // steps ran in the intended order.
  EXPECT_EQ(test::read_file(dir + "/backup/alerts.yml.s"), "old rules\n");
  EXPECT_EQ(test::read_file(dir + "/alerts.yml"), "new rules\n");
}

// What can be planted at a path the tool reads or writes.
enum class Plant { link_to_victim, fifo, link_to_dev_zero, directory };

const char* plant_name(Plant plant) {
  switch (plant) {
    case Plant::link_to_victim:
      return "link to a victim";
    case Plant::fifo:
      return "FIFO";
    case Plant::link_to_dev_zero:
      return "link to /dev/zero";
    case Plant::directory:
      return "directory";
  }
  // Reached just for a value outside the enumerators, as each of them returns above.
  return "";
}

void plant_at(Plant plant, const std::string& path, const std::string& victim) {
  switch (plant) {
    case Plant::link_to_victim:
      std::filesystem::create_symlink(victim, path);
      break;
    case Plant::fifo:
      // Opening a FIFO in the ordinary way waits until another process opens its other end, so
      // code without a guard would hang here rather than fail.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Plant::link_to_dev_zero:
      // Reading this device never reaches an end, so a reader that trusted the path would go on
      // until something else stopped it.
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case Plant::directory:
      // The inner directory makes the planted one non-empty, so a plain rmdir cannot clear it out
      // of the way.
      std::filesystem::create_directories(path + "/keep");
      break;
  }
}

bool is_regular_file_itself(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a link to a regular file gives false. With stat, a planted
  // link that was still in place would pass.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

constexpr const char* kVictimText = "victim: must never change\n";
constexpr const char* kNotRegular =
    "the source path is neither a regular file nor a symlink to a regular "
    "file";

// Something planted where the rule file is read, written, backed up or
// replaced: no write reaches a link's target, nothing blocks, and each
// place either replaces what was planted or fails with a clear error.
TEST(PlantedPaths, NoWriteFollowsALinkAndNoOpenBlocks) {
  enum class Place { read, write, backup_target, backup_source, replace };
  struct Case {
    Place place;
    Plant plant;
    std::string error;  // Empty: the step succeeds.
  };
  // ELOOP is what open reports for a symbolic link when it is told not to follow one, so it shows
  // that the new file was never opened through the link.
  const std::string loop = system_error_text(ELOOP);
  // Reading does follow a link: the victim is read, found to have no stamp line and reported as
  // such. Writing and the backup target replace links and FIFOs with a regular file but fail on a
  // directory. A backup source that links to a regular file is allowed, so that pair is left to
  // FollowsASymlinkToARegularFile.
  const Case cases[] = {
      {Place::read,          Plant::link_to_victim,   "Invalid time format in file"},
      {Place::read,          Plant::fifo,             "not a regular file"         },
      {Place::read,          Plant::link_to_dev_zero, "not a regular file"         },
      {Place::read,          Plant::directory,        "Is a directory"             },
      {Place::write,         Plant::link_to_victim,   ""                           },
      {Place::write,         Plant::fifo,             ""                           },
      {Place::write,         Plant::link_to_dev_zero, ""                           },
      {Place::write,         Plant::directory,        "Is a directory"             },
      {Place::backup_target, Plant::link_to_victim,   ""                           },
      {Place::backup_target, Plant::fifo,             ""                           },
      {Place::backup_target, Plant::link_to_dev_zero, ""                           },
      {Place::backup_target, Plant::directory,        "Is a directory"             },
      {Place::backup_source, Plant::fifo,             kNotRegular                  },
      {Place::backup_source, Plant::link_to_dev_zero, kNotRegular                  },
      {Place::backup_source, Plant::directory,        kNotRegular                  },
      {Place::replace,       Plant::link_to_victim,   loop                         },
      {Place::replace,       Plant::fifo,             "not a regular file"         },
      {Place::replace,       Plant::link_to_dev_zero, loop                         },
      {Place::replace,       Plant::directory,        "Not a directory"            },
  };
  const std::string stamp = "2024-05-01 12:00:00.250";
  const std::string old_text = std::string(kHeader) + "groups: []\n";
  for (const Case& c : cases) {
    test::TempDir temp;
    const std::string alerts = temp / "alerts.yml";
    const std::string fresh = temp / "new_alerts.yml";
    const std::string backup = temp / "backup/alerts.yml." + stamp;
    const std::string victim = temp / "victim";
    test::write_file(victim, kVictimText);
    // A known mode lets the check after the step notice a chmod that went through the link, even
    // if the text is unchanged.
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    std::filesystem::create_directories(temp / "backup");
    Result<void> got;
    std::string planted;
    switch (c.place) {
      case Place::read: {
        planted = alerts;
        plant_at(c.plant, planted, victim);
        auto read = read_current_config(temp.path());
        // The value is dropped and the error kept, so that the four operations can be judged by
        // the same checks after the switch.
        got = read ? Result<void>() : std::unexpected(read.error());
        break;
      }
      case Place::write: {
        planted = fresh;
        plant_at(c.plant, planted, victim);
        auto written = write_new_config(temp.path(), one_rule("a"), stamp);
        if (written) {
          got = Result<void>();
          break;
        }
        // The cause names the file first.
        const std::string& cause = written.error().causes()[0];
        EXPECT_TRUE(cause.starts_with(fresh + ": ")) << cause;
        // Cuts off the path together with the colon and the space after it, two more characters,
        // so the rest can be compared with the table. The cap keeps substr from throwing when the
        // cause is shorter than that.
        got = std::unexpected(
            Error(cause.substr(std::min(cause.size(), fresh.size() + 2))));
        break;
      }
      case Place::backup_target:
        planted = backup;
        // The source has to exist, or the backup would fail before it came to the planted target.
        test::write_file(alerts, old_text);
        plant_at(c.plant, planted, victim);
        got = backup_file(temp.path(), temp / "backup", stamp);
        break;
      case Place::backup_source:
        planted = alerts;
        plant_at(c.plant, planted, victim);
        got = backup_file(temp.path(), temp / "backup", stamp);
        break;
      case Place::replace:
        planted = fresh;
        test::write_file(alerts, old_text);
        plant_at(c.plant, planted, victim);
        got = replace_old_config(fresh, temp.path());
        break;
    }
    // Comes after the switch because the planted path is chosen there.
    SCOPED_TRACE(planted + ": " + plant_name(c.plant));
    // Checked in every case, whether the step succeeded or failed: neither outcome may touch the
    // victim.
    EXPECT_EQ(test::read_file(victim), kVictimText);
    EXPECT_EQ(mode_of(victim), 0600u);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      // What was planted is gone; a regular file of the tool's stands there.
      EXPECT_TRUE(is_regular_file_itself(planted));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.error});
    }
    // A refused replacement has to leave the rules in force exactly as they were.
    if (c.place == Place::replace) {
      EXPECT_EQ(test::read_file(alerts), old_text);
    }
  }
}

// Checked before any byte is read, and again while reading.
TEST(ReadCurrentConfig, RefusesAFileLargerThan256MiB) {
  test::TempDir temp;
  const std::string path = temp / "alerts.yml";
  // A sound header rules out a complaint about the stamp. The size becomes 256 MiB plus one byte,
  // 268,435,457, the smallest that is over the limit.
  test::write_file(path, kHeader);
  // Sparse: no disk space and no time spent.
  ASSERT_EQ(::truncate(path.c_str(), (off_t{256} << 20) + 1), 0);
  auto got = read_current_config(temp.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(),
            std::vector<std::string>{"file is larger than 256 MiB"});
}

// The writer checks every text itself: libyaml lets the bytes of a UTF-16
// surrogate through.
TEST(WriteNewConfig, RefusesTextThatIsNotUtf8NamingTheField) {
  // These three bytes follow the pattern of a three-byte UTF-8 sequence, so a check of lead and
  // continuation bytes alone would accept them.
  const std::string surrogate = "\xed\xbf\xbf";
  for (const auto& [field, set] : kTextFields) {
    SCOPED_TRACE(field);
    test::TempDir temp;
    AlertsYaml rules = one_rule("a");
    set(rules, "v" + surrogate);
    Result<WrittenConfig> got = write_new_config(temp.path(), rules, "stamp");
    ASSERT_FALSE(got.has_value());
    // The name in the message is the one in kTextFields, so the table and the writer's wording
    // have to change together.
    EXPECT_EQ(got.error().chain(),
              (std::vector<std::string>{"Failed to write to new_alerts.yml",
                                        temp / "new_alerts.yml: field " +
                                            field + " is not valid UTF-8"}));
    EXPECT_FALSE(test::file_exists(temp / "new_alerts.yml"));
  }
}

// Rule files of many megabytes pass through the writer's and the reader's
// buffers in many pieces; nothing may be lost, doubled or reordered at a
// seam, and a body ending in a kept line break gets no end marker.
TEST(WriteNewConfig, LargeFilesRoundTrip) {
  test::TempDir temp;
  types::Alert group{"agent-metrics", {}};
  for (int i = 0; i < 6000; ++i) {
    std::string n = std::to_string(i);
    Rule rule = make_rule("alert_" + n, "up{_realm=~\"r" + n + "\"} == 0");
    // Lengths run from 0 to 299 and the letter changes with the rule, so a seam falls at varied
    // places and a lost or repeated piece would not match its surroundings.
    rule.annotations.summary = std::string(static_cast<std::size_t>(i % 300),
                                           static_cast<char>('a' + i % 26));
    // Every third description has characters of several bytes, which a seam may split in the
    // middle; the others span several lines, the last one indented.
    rule.annotations.description =
        i % 3 == 0 ? "żółw ✓ " + n : "line\n" + n + "\n  indented";
    group.rules.push_back(std::move(rule));
  }
  // Two line breaks at the end: a "|+" block, after which libyaml would
  // close the document with "...".
  group.rules.back().annotations.description = "kept line breaks\n\n";
  const AlertsYaml rules{{group}};
  // The body made in memory is the reference for the file, which the writer produces in pieces.
  Result<std::string> body = types::to_yaml(rules);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  ASSERT_GT(body->size(), 1u << 20);  // More than one buffer.
  EXPECT_TRUE(body->ends_with("|+\n        kept line breaks\n\n"))
      << body->substr(body->size() - 60);

  Result<WrittenConfig> file =
      write_new_config(temp.path(), rules, "2024-05-01 12:00:00.250");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // The file is exactly header and body, so this also shows that nothing was added after the kept
  // line breaks at the end.
  EXPECT_EQ(test::read_file(file->path), kHeader + *body);

  ASSERT_EQ(std::rename(file->path.c_str(), (temp / "alerts.yml").c_str()), 0);
  Result<std::pair<AlertsYaml, update_stamp::Stamp>> back =
      read_current_config(temp.path());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->first, rules);
}

// A directory on another file system for the length of a test, when the
// machine has one (/dev/shm is tmpfs on Linux).
class OtherFileSystemDir {
 public:
  explicit OtherFileSystemDir(const std::string& near) {
    std::string pattern = "/dev/shm/tarnvik-test-XXXXXX";
    struct stat here {};
    struct stat there {};
    // The order matters: the directory is created last, once both paths are known to exist and to
    // lie on different devices. Otherwise nothing is created and path() stays empty. mkdtemp
    // writes the chosen name over the X characters, so the pattern must be a modifiable string.
    if (::stat(near.c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 &&
        here.st_dev != there.st_dev && ::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~OtherFileSystemDir() {
    // With an error code, remove_all reports a failed removal here instead of throwing out of a
    // destructor, which would end the program.
    std::error_code ignored;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ignored);
    }
  }
  // The object owns the directory; a copy would delete it while the other object was still using
  // it.
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  // Empty when no directory was created, which the caller must check before using it.
  std::string path_;
};

TEST(BackupFile, CopiesLargeFilesWithinAndAcrossFileSystems) {
  test::TempDir temp;
  std::string text;
  // Stops at the first length of 5,243,003 bytes or more, that is 5 MiB and 123 bytes. The odd
  // amount leaves a last piece that does not fill a round buffer size.
  for (int i = 0; text.size() < (5u << 20) + 123; ++i) {
    text += "  - alert: a" + std::to_string(i) + " żółw\n";
  }
  test::write_file(temp / "alerts.yml", text);
  ASSERT_EQ(::chmod((temp / "alerts.yml").c_str(), 0604), 0);
  OtherFileSystemDir other(temp.path());
  std::vector<std::string> backup_dirs = {temp / "backup"};
  // Without a second file system the test still covers the copy within one.
  if (!other.path().empty()) {
    backup_dirs.push_back(other.path() + "/backup");
  }
  for (const std::string& dir : backup_dirs) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(backup_file(temp.path(), dir, "s"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print several megabytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(test::read_file(dir + "/alerts.yml.s") == text);
    EXPECT_EQ(mode_of(dir + "/alerts.yml.s"), 0604u);
  }
}

// Same text as new_alerts.yml would get, in a fresh private file each time.
TEST(WritePrivateConfig, WritesTheRuleFileWithMode0600) {
  test::TempDir temp;
  // With an empty mask nothing is taken away from the mode the writer asks for, so 0600 must be
  // its own doing. The old mask is put back before the first ASSERT, which could otherwise leave
  // the test early and pass the empty mask on to later tests.
  const mode_t old_mask = ::umask(0);
  Result<WrittenConfig> first = write_private_config(
      temp.path(), one_rule("HostDown"), "2024-05-01 12:00:00.250");
  Result<WrittenConfig> second = write_private_config(
      temp.path(), one_rule("HostDown"), "2024-05-01 12:00:00.250");
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The two calls have the same arguments, so the names must differ by a part chosen anew for each
  // file.
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(first->path.rfind(temp.path() + "/tarnvik-dry-run.", 0), 0u)
      << first->path;
  EXPECT_EQ(mode_of(first->path), 0600u);
  Result<WrittenConfig> reference = write_new_config(
      temp / "alerts", one_rule("HostDown"), "2024-05-01 12:00:00.250");
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(test::read_file(first->path), test::read_file(reference->path));

  Result<WrittenConfig> nowhere = write_private_config(
      temp / "missing", one_rule("HostDown"), "2024-05-01 12:00:00.250");
  ASSERT_FALSE(nowhere.has_value());
  // Unlike write_new_config, this writer does not create a missing directory, and the message is
  // the bare system error without a heading.
  EXPECT_EQ(nowhere.error().message(), system_error_text(ENOENT));
}

// The dry run's private file holds what its writer reports, line breaks
// included, as new_alerts.yml does.
TEST(WritePrivateConfig, GivesTheRulesAsTheFileHoldsThem) {
  test::TempDir temp;
  for (const char* text : {"plain", "two\\nlines", "a\\\\nb"}) {
    SCOPED_TRACE(text);
    AlertsYaml rules = one_rule("a");
    rules.groups[0].rules[0].annotations.description = text;
    Result<WrittenConfig> file =
        write_private_config(temp.path(), rules, "2024-05-01 12:00:00");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // Parses the text directly, since the file does not have the name that read_current_config
    // opens.
    Result<AlertsYaml> back =
        types::parse_alerts_yaml(test::read_file(file->path));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(file->rules, *back);
    // Reported and given rules are equal just for "plain", the one text of the three without a
    // backslash-n pair. This rules out a writer that hands back its input unconverted.
    EXPECT_EQ(file->rules == rules, std::string_view(text) == "plain");
  }
}

}  // namespace
}  // namespace tarnvik::file_io
