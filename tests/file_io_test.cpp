#include "file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/vmalert.hpp"

namespace tarnvik::file_io {
namespace {

using types::AlertsYaml;
using types::Rule;

constexpr const char* kHeader =
    "# last_update: 2024-05-01 12:00:00.250\n"
    "# !!! DO NOT CHANGE !!!\n"
    "# This file is Auto Generated.\n"
    "# !!! DO NOT CHANGE !!!\n";

Rule make_rule(std::string alert, std::string expr) {
  Rule rule;
  rule.alert = std::move(alert);
  rule.expr = std::move(expr);
  rule.for_ = "120s";
  rule.annotations = {"summary", "description"};
  return rule;
}

AlertsYaml one_rule(std::string alert) {
  return AlertsYaml{{types::Alert{"agent-metrics", {make_rule(alert, "up")}}}};
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(ReadCurrentConfig, ReadsStampAndRules) {
  struct Case {
    const char* dir;
    const char* stamp;
  };
  const Case cases[] = {
      {"good", "2024-05-01 12:00:00"          },
      {"crlf", "2024-05-01 12:00:00.123456789"},
  };
  Rule rule = make_rule("HostDown", "up == 0");
  rule.annotations = {"Host down", "The host is down."};
  const AlertsYaml want{{types::Alert{"agent-metrics", {rule}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Result<std::pair<AlertsYaml, types::Stamp>> got =
        read_current_config(test::data_path("file_io/") + c.dir);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->first, want);
    EXPECT_EQ(types::format_stamp(got->second), c.stamp);
  }
}

TEST(ReadCurrentConfig, ReportsEachFault) {
  test::TempDir temp;
  std::filesystem::create_directory(temp / "alerts.yml");
  struct Case {
    std::string dir;
    std::vector<std::string> chain;  // An empty cause: any wording.
  };
  const std::string data = test::data_path("file_io/");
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
        "missing field `annotations` at line 8 column 5"}                             },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Result<std::pair<AlertsYaml, types::Stamp>> got =
        read_current_config(c.dir);
    ASSERT_FALSE(got.has_value());
    const std::vector<std::string>& chain = got.error().chain();
    ASSERT_EQ(chain.size(), c.chain.size()) << chain.back();
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (c.chain[i].empty()) {
        EXPECT_FALSE(chain[i].empty());
      } else {
        EXPECT_EQ(chain[i], c.chain[i]);
      }
    }
  }
}

TEST(WriteNewConfig, CreatesMissingDirectoriesAndWritesTheFile) {
  test::TempDir temp;
  const std::string dir = temp / "a/b/alerts/";
  const AlertsYaml rules = one_rule("HostDown");
  Result<std::string> path =
      write_new_config(dir, rules, "2024-05-01 12:00:00.250");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  // Plain concatenation: the trailing slash stays doubled in the path.
  EXPECT_EQ(*path, temp.path() + "/a/b/alerts//new_alerts.yml");
  EXPECT_EQ(test::read_file(*path), std::string(kHeader) +
                                        "groups:\n"
                                        "- name: agent-metrics\n"
                                        "  rules:\n"
                                        "  - alert: HostDown\n"
                                        "    expr: up\n"
                                        "    for: 120s\n"
                                        "    annotations:\n"
                                        "      summary: summary\n"
                                        "      description: description\n");
  EXPECT_FALSE(test::file_exists(dir + "/alerts.yml"));
}

TEST(WriteNewConfig, SecondWriteReplacesTheFirstWhole) {
  test::TempDir temp;
  AlertsYaml big = one_rule("first");
  big.groups[0].rules.resize(50, big.groups[0].rules[0]);
  ASSERT_TRUE(write_new_config(temp.path(), big, "2024-05-01 12:00:00"));
  Result<std::string> path =
      write_new_config(temp.path(), AlertsYaml{}, "2024-05-02 00:00:00");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(test::read_file(*path),
            "# last_update: 2024-05-02 00:00:00\n"
            "# !!! DO NOT CHANGE !!!\n"
            "# This file is Auto Generated.\n"
            "# !!! DO NOT CHANGE !!!\n"
            "groups: []\n");
}

TEST(WriteNewConfig, ReportsFailuresUnderOneMessage) {
  test::TempDir temp;
  test::write_file(temp / "file", "x");
  std::filesystem::create_directories(temp / "taken/new_alerts.yml");
  struct Case {
    std::string dir;
    AlertsYaml rules;
    std::string cause;  // Empty: any wording.
  };
  const Case cases[] = {
      {temp / "file/sub", one_rule("a"),        "Not a directory"},
      {temp / "file",     one_rule("a"),        "Not a directory"},
      {temp / "taken",    one_rule("a"),        "Is a directory" },
      {temp / "fresh",    one_rule("bad \xff"), ""               },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Result<std::string> got = write_new_config(c.dir, c.rules, "stamp");
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().chain().size(), 2u);
    EXPECT_EQ(got.error().message(), "Failed to write to new_alerts.yml");
    if (c.cause.empty()) {
      EXPECT_FALSE(got.error().causes()[0].empty());
    } else {
      EXPECT_EQ(got.error().causes()[0], c.cause);
    }
  }
  // A text the writer refuses stops it before anything is created.
  EXPECT_FALSE(test::file_exists(temp / "fresh"));
}

// Texts that would break or change a rule file if written carelessly, in
// places where vmalert accepts any text.
AlertsYaml hostile_rules() {
  const std::vector<std::string> texts = {
      "true",         "null",  "~",       "",
      "123",          "0x1F",  "yes",     "on",
      "1.5",          ".inf",  "a: b",    "- x",
      "#x",           " lead", "trail ",  "it's",
      "say \"hi\"",   "a\tb",  "żółw ✓",  "\nstart",
      "mid\ndle",     "end\n", "end\n\n", "  in\n    dented",
      "back\\nslash", "017",   "1:20",    "1_000",
      "Off"};
  types::Alert group{"agent-metrics", {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    // vmalert wants a non-empty, unique alert name and a valid expression.
    Rule rule = make_rule(text.empty() ? "empty" : text,
                          "up{job=\"j" + std::to_string(i) + "\"}\n  == 0");
    rule.annotations = {text, text};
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
  Result<std::string> path =
      write_new_config(temp.path(), rules, "2024-05-01 12:00:00.250");
  ASSERT_TRUE(path.has_value()) << path.error().message();

  test::VmalertRun run = test::vmalert_dry_run(*path);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");

  ASSERT_EQ(std::rename(path->c_str(), (temp / "alerts.yml").c_str()), 0);
  Result<std::pair<AlertsYaml, types::Stamp>> back =
      read_current_config(temp.path());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The backslash-n pair became a real line break, nothing else changed.
  AlertsYaml want = rules;
  for (Rule& rule : want.groups[0].rules) {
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
  EXPECT_EQ(types::format_stamp(back->second), "2024-05-01 12:00:00.250");
  EXPECT_NE(test::read_file(temp / "alerts.yml").find("|-\n      back\n"),
            std::string::npos);
}

TEST(BackupFile, CopiesContentAndPermissionBits) {
  test::TempDir temp;
  test::write_file(temp / "alerts.yml", "old rules\n");
  ASSERT_EQ(::chmod((temp / "alerts.yml").c_str(), 0640), 0);
  const std::string backup_dir = temp / "x/y/backup/";
  const std::string stamp = "2024-05-01 12:00:00.500";

  ASSERT_TRUE(backup_file(temp.path(), backup_dir, stamp));
  const std::string backup = backup_dir + "/alerts.yml." + stamp;
  EXPECT_EQ(test::read_file(backup), "old rules\n");
  EXPECT_EQ(mode_of(backup), 0640u);
  EXPECT_EQ(test::read_file(temp / "alerts.yml"), "old rules\n");

  // The same stamp again: one backup, now the later copy and its bits.
  test::write_file(temp / "alerts.yml", "new\n");
  ASSERT_EQ(::chmod((temp / "alerts.yml").c_str(), 0604), 0);
  ASSERT_TRUE(backup_file(temp.path(), backup_dir, stamp));
  EXPECT_EQ(test::read_file(backup), "new\n");
  EXPECT_EQ(mode_of(backup), 0604u);
  std::size_t files = 0;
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
  EXPECT_EQ(test::read_file(temp / "b/alerts.yml.s"), "rules\n");
}

TEST(BackupFile, ReturnsTheSystemError) {
  test::TempDir temp;
  test::write_file(temp / "blocker", "x");
  std::filesystem::create_directories(temp / "dir_source/alerts.yml");
  std::filesystem::create_directory(temp / "file_source");
  test::write_file(temp / "file_source/alerts.yml", "x");
  struct Case {
    std::string alert_dir;
    std::string backup_dir;
    const char* error;
  };
  const Case cases[] = {
      {temp / "missing",     temp / "b1",          "No such file or directory"},
      {temp / "dir_source",  temp / "b2",
       "the source path is neither a regular file nor a symlink to a regular "
       "file"                                                                 },
      {temp / "file_source", temp / "blocker/sub", "Not a directory"          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alert_dir + " -> " + c.backup_dir);
    Result<void> got = backup_file(c.alert_dir, c.backup_dir, "s");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.error});
  }
}

TEST(ReplaceOldConfig, MovesTheNewFileOntoTheOldOne) {
  const bool old_present[] = {false, true};
  for (bool present : old_present) {
    SCOPED_TRACE(present ? "alerts.yml present" : "alerts.yml absent");
    test::TempDir temp;
    test::LogCapture log;
    if (present) {
      test::write_file(temp / "alerts.yml", "old\n");
    }
    test::write_file(temp / "new_alerts.yml", "new\n");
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
    EXPECT_EQ(test::file_exists(temp / "new_alerts.yml"), c.new_is_directory);
  }
}

}  // namespace
}  // namespace tarnvik::file_io

namespace tarnvik::file_io {
namespace {

// Same text as new_alerts.yml would get, in a fresh private file each time.
TEST(WritePrivateConfig, WritesTheRuleFileWithMode0600) {
  test::TempDir temp;
  const mode_t old_mask = ::umask(0);
  Result<std::string> first = write_private_config(
      temp.path(), one_rule("HostDown"), "2024-05-01 12:00:00.250");
  Result<std::string> second = write_private_config(
      temp.path(), one_rule("HostDown"), "2024-05-01 12:00:00.250");
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->rfind(temp.path() + "/tarnvik-dry-run.", 0), 0u) << *first;
  EXPECT_EQ(mode_of(*first), 0600u);
  Result<std::string> reference = write_new_config(
      temp / "alerts", one_rule("HostDown"), "2024-05-01 12:00:00.250");
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(test::read_file(*first), test::read_file(*reference));

  Result<std::string> nowhere = write_private_config(
      temp / "missing", one_rule("HostDown"), "2024-05-01 12:00:00.250");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().message(), system_error_text(ENOENT));
}

TEST(ReadRules, ReadsAnyRuleFileByPath) {
  test::TempDir temp;
  Result<std::string> path = write_new_config(temp.path(), one_rule("HostDown"),
                                              "2024-05-01 12:00:00.250");
  ASSERT_TRUE(path.has_value());
  Result<AlertsYaml> rules = read_rules(*path);
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  EXPECT_EQ(*rules, one_rule("HostDown"));
  // No stamp needed; a broken body or a missing file is an error.
  test::write_file(temp / "plain.yml", "groups: []\n");
  EXPECT_EQ(read_rules(temp / "plain.yml"), AlertsYaml{});
  test::write_file(temp / "bad.yml", "groups: [\n");
  EXPECT_FALSE(read_rules(temp / "bad.yml").has_value());
  EXPECT_FALSE(read_rules(temp / "missing.yml").has_value());
}

}  // namespace
}  // namespace tarnvik::file_io
