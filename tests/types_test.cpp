#include "rules/types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/awkward_texts.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/rules.hpp"

namespace tarnvik::types {
namespace {

constexpr const char* kHeader =
    "# last_update: 2024-05-01 12:00:00\n"
    "# !!! DO NOT CHANGE !!!\n"
    "# This file is Auto Generated.\n"
    "# !!! DO NOT CHANGE !!!\n";

using test::make_rule;

TEST(ParseAlertsYaml, ReadsEveryFeatureOfTheModel) {
  Result<AlertsYaml> got =
      parse_alerts_yaml(test::read_file(test::data_path("types/features.yml")));
  ASSERT_TRUE(got.has_value()) << got.error().message();

  Rule first;
  first.alert = "123";  // A text field keeps any scalar as its text.
  // The line break inside the expression is kept, and none is left at the end.
  first.expr = "up == 0\nand on() vector(1)";
  first.annotations = {"Host down", ""};  // Unknown "runbook" skipped.
  Rule second;
  second.alert = "quoted";
  second.expr = "x > 1";
  second.for_ = "120s";
  second.labels = Label{Severity::critical, WaitType::longWait, std::nullopt};
  second.annotations = first.annotations;  // Through the alias.
  Rule third = make_rule("plain", "y");
  third.labels = Label{Severity::medium, WaitType::shortWait, "7"};
  third.annotations = {"s", "d"};
  AlertsYaml want{
      {Alert{"agent-metrics", {first, second, third}}, Alert{"other", {}}}
  };
  EXPECT_EQ(*got, want);
}

TEST(ParseAlertsYaml, RejectsEachKindOfFault) {
  const std::string group = "groups:\n- name: g\n  rules:\n";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"header only, no document", kHeader,
       "the text holds no YAML document"},
      {"two documents", "groups: []\n---\ngroups: []\n",
       "the text holds more than one YAML document"},
      {"empty document", "---\n",
       "missing field `groups` at line 2 column 1"},
      {"top level not a mapping", "- a\n",
       "invalid type: sequence, expected struct AlertsYaml at line 1 column 1"},
      {"groups not a sequence", "groups: x\n",
       "invalid type: string \"x\", expected a sequence at line 1 column 9"},
      {"group is a scalar", "groups:\n- g\n",
       "invalid type: string \"g\", expected struct Alert at line 2 column 3"},
      {"rule is a sequence", group + "  - [x]\n",
       "invalid type: sequence, expected struct Rule at line 4 column 5"},
      {"null where a record is required",
       group + "  - alert: a\n    expr: e\n    annotations: ~\n",
       "invalid type: unit value, expected struct Annotation"
       " at line 6 column 18 in rule `a`"},
      {"text given a mapping", group + "  - alert: {a: b}\n",
       "invalid type: map, expected a string at line 4 column 12"},
      {"missing annotations", group + "  - alert: a\n    expr: e\n",
       "missing field `annotations` at line 4 column 5 in rule `a`"},
      {"empty annotations",
       group + "  - alert: a\n    expr: e\n    annotations:\n",
       "missing field `summary` at line 6 column 17 in rule `a`"},
      {"missing description",
       group + "  - alert: a\n    expr: e\n"
               "    annotations:\n      summary: s\n",
       "missing field `description` at line 7 column 7 in rule `a`"},
      {"missing rule fields in declaration order",
       group + "  - annotations: {summary: s, description: d}\n",
       "missing field `alert` at line 4 column 5"},
      {"missing label type",
       group + "  - alert: a\n    expr: e\n"
               "    labels: {severity: medium, value: v}\n",
       "missing field `type` at line 6 column 13 in rule `a`"},
      {"duplicate key", group + "  - alert: a\n    alert: b\n",
       "duplicate field `alert` at line 5 column 5 in rule `a`"},
      {"unknown severity",
       group + "  - alert: a\n    labels: {severity: high, type: longWait}\n",
       "unknown variant `high`, expected `medium` or `critical`"
       " at line 5 column 24 in rule `a`"},
      {"severity spelt with a capital",
       group + "  - alert: a\n    labels: {severity: Critical}\n",
       "unknown variant `Critical`, expected `medium` or `critical`"
       " at line 5 column 24 in rule `a`"},
      {"unknown wait type",
       group + "  - alert: a\n    labels: {severity: medium, type: short}\n",
       "unknown variant `short`, expected `shortWait` or `longWait`"
       " at line 5 column 38 in rule `a`"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<AlertsYaml> got = parse_alerts_yaml(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // libyaml's own wording, with the position of the fault.
  const Case syntax[] = {
      {"malformed YAML",     "groups: [\n",            "did not find expected node content"},
      {"undefined alias",    "groups: *nowhere\n",     "found undefined alias"             },
      {"tab as indentation", "groups:\n\t- name: g\n", "found character"                   },
  };
  for (const Case& c : syntax) {
    SCOPED_TRACE(c.what);
    Result<AlertsYaml> got = parse_alerts_yaml(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.message))
        << got.error().message();
    EXPECT_NE(got.error().message().find(" at line "), std::string::npos)
        << got.error().message();
  }
}

TEST(ParseAlertsYaml, NullOptionalFieldsAreAbsent) {
  const char* const bodies[] = {
      "",
      "    for: ~\n    labels:\n",
      "    for: null\n    labels: Null\n",
      "    for: NULL\n    labels: ~\n",
      "    for:\n",
  };
  for (const char* optional : bodies) {
    SCOPED_TRACE(optional);
    // The optional lines go between expr and annotations, at the same indentation, so a bare
    // "labels:" has an empty value and does not swallow the annotations. A text field takes any
    // scalar as its text, so without the null rule "for: ~" would set for_ to "~".
    std::string text = std::string(kHeader) +
                       "groups:\n- name: g\n  rules:\n  - alert: a\n"
                       "    expr: e\n" +
                       optional +
                       "    annotations: {summary: s, description: d}\n";
    Result<AlertsYaml> got = parse_alerts_yaml(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // at() throws if a group or rule is missing, which fails the test instead of reading out of
    // bounds.
    const Rule& rule = got->groups.at(0).rules.at(0);
    EXPECT_FALSE(rule.for_.has_value());
    EXPECT_FALSE(rule.labels.has_value());
  }
}

// Plain files are read from the parser's events; an anchor anywhere sends
// the text through the document tree instead. Both readings must agree on
// every text: the same model, or the same error.
TEST(ParseAlertsYaml, EventsAndDocumentTreeAgree) {
  const std::string group = "groups:\n- name: g\n  rules:\n";
  // Left without annotations, which are required, so that a case can put its own fields in between
  // and add the annotations last.
  const std::string rule = "  - alert: a\n    expr: e\n";
  const std::string annotations =
      "    annotations: {summary: s, description: d}\n";
  struct Case {
    const char* what;
    std::string body;
  };
  // clang-format off
  const Case cases[] = {
      {"written by the tool",
       group + "  - alert: '123'\n    expr: |-\n      up\n      == 0\n"
               "    for: 120s\n    labels:\n      severity: critical\n"
               "      type: longWait\n      value: v\n    annotations:\n"
               "      summary: \"tab\\there\"\n      description: żółw ✓\n"
               "- name: other\n  rules: []\n"},
      {"unknown keys everywhere",
       "groups:\n- name: g\n  interval: 30s\n  rules:\n" + rule +
           "    keep: {a: [1, {b: c}], d: [[]]}\n    labels:\n"
           "      severity: medium\n      type: shortWait\n      team: x\n" +
           annotations + "extra: [1, 2]\n"},
      {"null spellings",
       group + rule + "    for: ~\n    labels: NULL\n" + annotations},
      {"quoted keys and spellings",
       group +
           "  - \"alert\": a\n    'expr': e\n"
           "    labels: {severity: 'critical', type: \"shortWait\"}\n" +
           annotations},
      {"flow style throughout",
       "groups: [{name: g, rules: [{alert: a, expr: e, annotations: "
       "{summary: s, description: d}}]}]\n"},
      {"empty groups",              "groups: []\n"                                     },
      {"duplicate unknown key",
       group + rule + "    x: 1\n    x: 2\n" + annotations},
      {"duplicate known key",       group + rule + "    expr: f\n" + annotations       },
      {"missing label type",
       group + rule + "    labels: {severity: medium}\n" + annotations},
      {"unknown variant",           group + rule +
                              "    labels: {severity: high, type: longWait}\n" +
                              annotations},
      {"tagged null",               group + rule + "    for: !!null x\n" + annotations },
      {"tagged text",
       group + "  - alert: !!str 12\n    expr: e\n" + annotations},
      {"complex key",               group + rule + "    ? [k]\n    : v\n" + annotations},
      {"text given a mapping",
       group + "  - alert: {a: b}\n    expr: e\n" + annotations},
      {"empty record",              group + rule + "    annotations:\n"                },
      {"second document",           "groups: []\n---\ngroups: []\n"                    },
      {"malformed",                 group + "  - alert: a: b\n" + annotations          },
      {"64 levels deep",
       group + rule + "    x: " + std::string(61, '[') + std::string(61, ']') +
           "\n" + annotations},
      {"65 levels deep",
       group + rule + "    x: " + std::string(62, '[') + std::string(62, ']') +
           "\n" + annotations},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The anchored key is added after the body, so line and column numbers within the body are the
    // same in both texts and the messages can be compared whole. It starts at column 1 and relies
    // on each body ending in a line break; as an unknown key it adds nothing to the model.
    Result<AlertsYaml> events = parse_alerts_yaml(kHeader + c.body);
    // An unknown key at the end, anchored: same data, other path.
    Result<AlertsYaml> tree =
        parse_alerts_yaml(kHeader + c.body + "z_anchored: &z 1\n");
    // The message is built only when the two outcomes differ, so exactly one side then holds an
    // error, and that is the one printed.
    ASSERT_EQ(events.has_value(), tree.has_value())
        << (events ? tree.error().message() : events.error().message());
    if (events) {
      EXPECT_EQ(*events, *tree);
    } else {
      EXPECT_EQ(events.error().message(), tree.error().message());
    }
  }
}

// Nesting deeper than any rule file needs is refused where it starts, by
// whichever reader meets it, before libyaml scans the rest.
TEST(ParseAlertsYaml, RefusesNestingDeeperThan64Levels) {
  const std::string group = "groups:\n- name: g\n  rules: []\n";
  auto flow = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Each line is a lone dash one column further in than the line before, which opens a sequence
  // inside the previous one: 70 levels without a single bracket.
  std::string block;
  for (int level = 0; level < 70; ++level) {
    block += std::string(static_cast<std::size_t>(level) + 1, ' ') + "-\n";
  }
  struct Case {
    const char* what;
    std::string body;
    std::string message;  // Empty: accepted.
  };
  const Case cases[] = {
      {"64 levels",          group + "x: " + flow(63),        ""},
      {"65 levels",          group + "x: " + flow(64),
       "YAML nested deeper than 64 levels at line 8 column 67"  },
      {"100,000 levels",     group + "x: " + flow(100000),
       "YAML nested deeper than 64 levels at line 8 column 67"  },
      {"in place of groups", "groups: " + flow(100000),
       "YAML nested deeper than 64 levels at line 5 column 72"  },
      {"anchored",           group + "x: &a " + flow(100000),
       "YAML nested deeper than 64 levels at line 8 column 70"  },
      {"block style",        group + "x:\n" + block,
       "YAML nested deeper than 64 levels at line 72 column 65" },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<AlertsYaml> got = parse_alerts_yaml(kHeader + c.body + "\n");
    if (c.message.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// Only the document tree reads anchors, aliases and tags, at about 27 times
// the text; a file over 1 MiB that needs them is refused (and so generated
// anew) rather than held whole in the tree, and so is a smaller one whose
// tree would take more than its size and 8 MiB. A hand edit is the only
// way they get in: the writer never writes them.
TEST(ParseAlertsYaml, ReadsAnchorsAliasesAndTagsOnlyInFilesUpTo1MiB) {
  // Rules of about 100 bytes each, the first anchored, the last an alias.
  auto file = [](std::size_t bytes, const std::string& first,
                 const std::string& last) {
    std::string text = std::string(kHeader) +
                       "groups:\n- name: agent-metrics\n  rules:\n" + first;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
      text += "  - alert: R" + std::to_string(i) +
              "\n    expr: up == 0\n    annotations:\n      summary: s\n"
              "      description: d\n";
    }
    return text + last;
  };
  const std::string anchored =
      "  - &first\n    alert: First\n    expr: up\n    annotations:\n"
      "      summary: s\n      description: d\n";
  const std::string tagged =
      "  - alert: !!str First\n    expr: up\n    annotations:\n"
      "      summary: s\n      description: d\n";
  const std::string alias = "  - *first\n";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // Empty: accepted.
  };
  const std::string near_1mib = file(kMiB - 200, anchored, alias);
  const Case cases[] = {
      {"anchor and alias, 200 KB",      file(200 << 10, anchored,       alias), ""                     },
      {"tag, 200 KB",                   file(200 << 10, tagged,         ""),    ""                     },
 // Its tree would take some 27 MB: refused for that, under 1 MiB.
      {"anchor and alias, under 1 MiB", near_1mib,
       "the YAML document tree would take more than " +
           std::to_string(near_1mib.size() + (8 << 20)) +
           " bytes, the file's size and 8 MiB at line 17534 column 12"},
      {"anchor and alias, over 1 MiB",                       file(kMiB + 1,                               anchored,                             alias),
       "YAML anchors, aliases and tags are read only in rule files up to 1 "
       "MiB, found one at line 8 column 5"},
      {"tag, over 1 MiB",                         file(kMiB + 1,                                    tagged,                            ""),
       "YAML anchors, aliases and tags are read only in rule files up to 1 "
       "MiB, found one at line 8 column 12"                                         },
 // No anchor at all: the fast reader takes it, whatever its size.
      {"plain, over 1 MiB",                             file(2 * kMiB,                                        "",             ""),                                  ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.text.size() > kMiB,
              std::string_view(c.what).ends_with("over 1 MiB"));
    Result<AlertsYaml> got = parse_alerts_yaml(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->groups[0].rules.front().alert,
                std::string_view(c.what).starts_with("plain") ? "R0" : "First");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// Aliases copy what they name into the model: 8,000 of them to a rule
// with a 900 KB description once took 7 GB from a 956 KB file. As soon as
// the aliases would add more than the file's own size, the file is refused
// (and so generated anew), in memory within a few times its size.
TEST(ParseAlertsYaml, RefusesAliasesThatWouldOutgrowTheFile) {
  auto file = [](std::size_t description, std::size_t aliases,
                 const std::string& alias) {
    std::string text = std::string(kHeader) +
                       "groups:\n- name: agent-metrics\n  rules:\n"
                       "  - &b\n    alert: Big\n    expr: up\n"
                       "    annotations:\n      summary: s\n"
                       "      description: " +
                       std::string(description, 'd') + "\n";
    for (std::size_t i = 0; i < aliases; ++i) {
      text += alias;
    }
    return text;
  };
  // A list of 1,000 small rules, then groups that each name it again.
  std::string laughs =
      std::string(kHeader) + "groups:\n- name: g\n  rules: &rules\n";
  for (int i = 0; i < 1000; ++i) {
    laughs +=
        "  - {alert: a, expr: e, annotations: {summary: s, "
        "description: d}}\n";
  }
  for (int i = 0; i < 20000; ++i) {
    laughs += "- {name: g, rules: *rules}\n";
  }
  struct Case {
    const char* what;
    std::string text;
    std::string at;         // Where the refusal points; empty: accepted.
    std::size_t rules = 0;  // Read when accepted.
  };
  const std::string alias = "  - *b\n";
  const std::string to_900k = file(900000, 8000, alias);
  const std::string to_500k = file(500000, 70000, alias);
  const std::string to_small = file(10, 100000, alias);
  const std::string once = file(400000, 1, alias);
  const std::string few = file(10, 400, alias);
  const Case cases[] = {
      {"8,000 aliases to 900 KB",         to_900k,  "line 15 column 5",    0  },
      {"70,000 aliases to 500 KB",        to_500k,  "line 16 column 5",    0  },
      {"100,000 aliases to a small rule", to_small, "line 2384 column 5",  0  },
      {"groups that repeat 1,000 rules",  laughs,   "line 1010 column 20", 0  },
      {"one alias to 400 KB",             once,     "",                    2  },
      {"400 aliases to a small rule",     few,      "",                    401},
  };
  rusage self{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &self), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ChildResult child = test::run_in_child([&] {
      Result<AlertsYaml> got = parse_alerts_yaml(c.text);
      std::printf("%s", got ? std::to_string(rule_count(got->groups)).c_str()
                            : got.error().message().c_str());
    });
    EXPECT_EQ(child.exit_status, 0);
    if (c.at.empty()) {
      EXPECT_EQ(child.out, std::to_string(c.rules));
    } else {
      EXPECT_EQ(child.out, "YAML aliases would add more than " +
                               std::to_string(c.text.size() + 262144) +
                               " bytes to the rules, the file's size and 256 "
                               "KiB at " +
                               c.at);
    }
    // The text is the parent's already; the child may add a few times it.
    long text_kib = static_cast<long>(c.text.size() / 1024);
    EXPECT_LT(child.max_rss_kib, self.ru_maxrss + 3 * text_kib + 8 * 1024)
        << c.text.size() << " bytes";
  }
}

// A fault in a large file is named only while the document tree that
// names it stays within the file's size and 8 MiB; past that the file is
// refused as it is read, in memory within a few times its size, and
// generated anew like any unreadable one.
TEST(ParseAlertsYaml, RefusesALargeFaultyFileBeforeItsTreeOutgrowsIt) {
  std::string text =
      std::string(kHeader) + "groups:\n- name: agent-metrics\n  rules:\n";
  for (std::size_t i = 0; text.size() < (std::size_t{4} << 20); ++i) {
    text += "  - alert: R" + std::to_string(i) +
            "\n    expr: up == 0\n    annotations:\n      summary: s\n"
            "      description: d\n";
  }
  text +=
      "  - alert: Last\n    expr: up\n    annotations:\n"
      "      description: d\n";
  rusage self{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &self), 0);
  test::ChildResult child = test::run_in_child([&] {
    Result<AlertsYaml> got = parse_alerts_yaml(text);
    std::printf("%s", got ? "read" : got.error().message().c_str());
  });
  EXPECT_EQ(child.exit_status, 0);
  EXPECT_THAT(child.out, testing::StartsWith(
                             "the YAML document tree would take more than " +
                             std::to_string(text.size() + (8 << 20)) +
                             " bytes, the file's size and 8 MiB at line "));
  // ASan's redzones and quarantine around the many small allocations of
  // the rules read before the fault say nothing of the tool's own use.
#ifndef __SANITIZE_ADDRESS__
  long text_kib = static_cast<long>(text.size() / 1024);
  EXPECT_LT(child.max_rss_kib, self.ru_maxrss + 3 * text_kib + 8 * 1024);
#endif
}

TEST(ToYaml, WritesTheOneGroupLayout) {
  // The expression holds braces, quotes and a bar and is still expected plain, because it doesn't
  // begin with any of them and has no ": " or " #" inside.
  Rule rule = make_rule("HostDown", "up{_realm=~\"a|b\"} == 0");
  rule.for_ = "120s";
  rule.annotations = {"Host {{ $labels.instance }} is down",
                      "It has been down for 2 minutes."};
  Result<std::string> got =
      to_yaml(AlertsYaml{{Alert{"agent-metrics", {rule}}}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Compares the whole text, so this fixes the key order, the indentation and the absence of a
  // labels key when the rule has none.
  EXPECT_EQ(*got,
            "groups:\n"
            "- name: agent-metrics\n"
            "  rules:\n"
            "  - alert: HostDown\n"
            "    expr: up{_realm=~\"a|b\"} == 0\n"
            "    for: 120s\n"
            "    annotations:\n"
            "      summary: Host {{ $labels.instance }} is down\n"
            "      description: It has been down for 2 minutes.\n");
}

TEST(ToYaml, WritesLabelsAndEmptyLists) {
  Rule rule = make_rule("a", "e");
  rule.labels = Label{Severity::critical, WaitType::longWait, "v"};
  // Empty lists have to be written as []: a bare "rules:" would read as null, not as a sequence.
  // The last row shows that labels come before annotations, with the value after the type.
  struct Case {
    AlertsYaml model;
    const char* yaml;
  };
  // clang-format off
  const Case cases[] = {
      {AlertsYaml{},                     "groups: []\n"                     },
      {AlertsYaml{{Alert{"g", {}}}},     "groups:\n- name: g\n  rules: []\n"},
      {AlertsYaml{{Alert{"g", {rule}}}},
       "groups:\n- name: g\n  rules:\n  - alert: a\n    expr: e\n"
       "    labels:\n      severity: critical\n      type: longWait\n"
       "      value: v\n    annotations:\n      summary: summary\n"
       "      description: description\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::string> got = to_yaml(c.model);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.yaml);
    Result<AlertsYaml> back = parse_alerts_yaml(*got);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.model);
  }
}

// `text` in every text field of one group with one rule.
AlertsYaml all_texts(const std::string& text) {
  Rule rule = make_rule(text, text);
  rule.for_ = text;
  rule.labels = Label{Severity::medium, WaitType::shortWait, text};
  rule.annotations = {text, text};
  return AlertsYaml{{Alert{text, {rule}}}};
}

TEST(ToYaml, HostileTextsReadBackUnchanged) {
  for (const std::string& text : test::awkward_texts()) {
    SCOPED_TRACE("text: \"" + text + "\"");
    AlertsYaml model = all_texts(text);
    Result<std::string> yaml = to_yaml(model);
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
    // Never closed by an end marker, never folded over lines.
    EXPECT_FALSE(yaml->find("\n...") != std::string::npos) << *yaml;
    Result<AlertsYaml> back = parse_alerts_yaml(kHeader + *yaml);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *yaml;
    EXPECT_EQ(*back, model) << *yaml;
  }
}

// A model whose type says its texts were checked is written byte for byte
// as the same model checked by the writer.
TEST(WriteYaml, CheckedModelGivesTheSameBody) {
  for (const std::string& text : test::awkward_texts()) {
    SCOPED_TRACE("text: \"" + text + "\"");
    AlertsYaml model = all_texts(text);
    std::string checked_body;
    Result<void> written =
        write_yaml(utf8::Checked<AlertsYaml>::of_checked_texts(model),
                   [&](std::string_view piece) {
                     checked_body.append(piece);
                     return true;
                   });
    ASSERT_TRUE(written.has_value()) << written.error().message();
    Result<std::string> body = to_yaml(model);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(checked_body, *body);
  }
}

// Returns the first line of the written rule's alert, without its line break; for a text written
// as a block, that is only the line with the block's header. gtest's ASSERT macros work only in
// functions returning void, so a failed write is recorded with EXPECT and gives an empty string,
// which the caller's comparison then reports as well.
std::string alert_line(const std::string& text) {
  Result<std::string> yaml =
      to_yaml(AlertsYaml{{Alert{"g", {make_rule(text, "e")}}}});
  EXPECT_TRUE(yaml.has_value()) << yaml.error().message();
  if (!yaml.has_value()) {
    return {};
  }
  std::size_t start = yaml->find("  - alert: ");
  return yaml->substr(start, yaml->find("\n", start) - start);
}

// Our own reader takes any scalar as text, so a missing quote shows only in
// the written form: a YAML 1.1 or 1.2 reader would see a non-string.
TEST(ToYaml, QuotesTextsOtherReadersTakeForValues) {
  // The two YAML versions differ, and a text is quoted if either would read it as something else.
  // 017 is octal in 1.1 and 0o17 in 1.2; 1:20 is a base-60 number in 1.1, that is 80; << is the
  // merge key. The empty text needs quotes because nothing at all reads as null.
  const char* const quoted[] = {"true",       "True",
                                "FALSE",      "yes",
                                "Yes",        "NO",
                                "on",         "ON",
                                "off",        "y",
                                "N",          "~",
                                "null",       "Null",
                                "NULL",       "",
                                "123",        "-17",
                                "+1",         "0x1F",
                                "0o17",       "017",
                                "0b101",      "1_000",
                                "1:20",       "190:20:30.15",
                                "1.5",        "-1.5",
                                ".5",         "1e3",
                                "1.0e+3",     ".inf",
                                "-.Inf",      ".NaN",
                                "2024-05-01", "2001-12-14 21:59:43.10 -5",
                                "<<",         "=",
                                "+_1",        "-_.5"};
  for (const char* text : quoted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(alert_line(text), "  - alert: '" + std::string(text) + "'");
  }
  // Near misses that have to stay plain, so that quoting isn't simply applied to whatever starts
  // like a special word: "onion" begins with "on", "120s" with a number, and "-x" has no space
  // after the dash, so it opens no sequence.
  const char* const plain[] = {"120s",      "5m",    "abc",        "sum(x) > 0",
                               "yesterday", "onion", "null_value", "True story",
                               "x1",        "-x",    ".x",         "_1"};
  for (const char* text : plain) {
    SCOPED_TRACE(text);
    EXPECT_EQ(alert_line(text), "  - alert: " + std::string(text));
  }
}

// Every word a YAML 1.1 reader (vmalert's among them) takes for a boolean
// or null, one row each: our own reader takes any scalar as text, so only
// the written form shows a missing quote. Only these exact spellings are
// special ("yEs" is not).
TEST(ToYaml, QuotesEveryYaml11BooleanAndNullWord) {
  struct Case {
    const char* word;
    const char* line;
  };
  const Case cases[] = {
      {"y",     "  - alert: 'y'"    },
      {"Y",     "  - alert: 'Y'"    },
      {"yes",   "  - alert: 'yes'"  },
      {"Yes",   "  - alert: 'Yes'"  },
      {"YES",   "  - alert: 'YES'"  },
      {"n",     "  - alert: 'n'"    },
      {"N",     "  - alert: 'N'"    },
      {"no",    "  - alert: 'no'"   },
      {"No",    "  - alert: 'No'"   },
      {"NO",    "  - alert: 'NO'"   },
      {"true",  "  - alert: 'true'" },
      {"True",  "  - alert: 'True'" },
      {"TRUE",  "  - alert: 'TRUE'" },
      {"false", "  - alert: 'false'"},
      {"False", "  - alert: 'False'"},
      {"FALSE", "  - alert: 'FALSE'"},
      {"on",    "  - alert: 'on'"   },
      {"On",    "  - alert: 'On'"   },
      {"ON",    "  - alert: 'ON'"   },
      {"off",   "  - alert: 'off'"  },
      {"Off",   "  - alert: 'Off'"  },
      {"OFF",   "  - alert: 'OFF'"  },
      {"null",  "  - alert: 'null'" },
      {"Null",  "  - alert: 'Null'" },
      {"NULL",  "  - alert: 'NULL'" },
      {"~",     "  - alert: '~'"    },
      {"",      "  - alert: ''"     },
      {"yEs",   "  - alert: yEs"    },
      {"nO",    "  - alert: nO"     },
      {"tRUE",  "  - alert: tRUE"   },
      {"oN",    "  - alert: oN"     },
      {"nULL",  "  - alert: nULL"   },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("word: \"") + c.word + "\"");
    EXPECT_EQ(alert_line(c.word), c.line);
    // The same in a nested block.
    Rule rule = make_rule("a", "e");
    rule.annotations.description = c.word;
    Result<std::string> yaml = to_yaml(AlertsYaml{{Alert{"g", {rule}}}});
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
    // "  - alert: " is 11 characters long, so c.line + 11 is the word as written, with its quotes
    // if it has them. The table thus serves for both places, and the line break at the end makes
    // sure that nothing follows the word.
    std::string description =
        std::string("      description: ") + (c.line + 11) + "\n";
    EXPECT_NE(yaml->find(description), std::string::npos) << *yaml;
  }
}

TEST(ToYaml, ChoosesAStyleThatKeepsEachText) {
  // Long lines stay whole, in every style.
  const std::string long_text(300, 'x');
  // 310 characters with spaces near both ends: a writer that folds long lines would break at a
  // space, which the run of x alone doesn't offer.
  const std::string long_words = "word " + long_text + " word";
  struct Case {
    std::string text;
    std::string line;  // The "alert" line as written.
  };
  // ": " or a space at the end asks for single quotes, a tab for double quotes, and a line break
  // for a literal block. In "|2+" the 2 gives the indentation, which a reader can't detect when
  // the text itself begins with a space, and the + keeps the line breaks at the end; "|-" says
  // there are none. Rows that end in a line break check the whole line, the others only its start.
  // The split literals stop a hex escape from taking in the letters after it.
  const Case cases[] = {
      {"a: b",                          "  - alert: 'a: b'\n"                   },
      {"it's",                          "  - alert: it's\n"                     },
      {"plain text",                    "  - alert: plain text\n"               },
      {"ünïcødé",                   "  - alert: ünïcødé\n"              },
      {"mid\ndle",                      "  - alert: |-\n      mid\n"            },
      {" lead\nx\n\n",                  "  - alert: |2+\n       lead\n"         },
      {long_words,                      "  - alert: " + long_words + "\n"       },
      {long_words + "\t",               "  - alert: \"" + long_words + "\\t\"\n"},
      {long_words + " ",                "  - alert: '" + long_words + " '\n"    },
 // Characters a reader would not keep, after and amid runs of plain
  // ones: escaped in double quotes.
      {"abc\x7f"
       "defghijklmnop",          "  - alert: \"abc"                      },
      {"abcdefghij\x01klmnop",          "  - alert: \"abcdefghij"               },
      {"abcdefghijk\xc2\x85",           "  - alert: \"abcdefghijk"              },
      {"abcdefgh\xe2\x80\xa8 12345678", "  - alert: \"abcdefgh"                 },
      {"\xef\xbb\xbf"
       "abcdefgh",               "  - alert: \""                         },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> yaml =
        to_yaml(AlertsYaml{{Alert{"g", {make_rule(c.text, "e")}}}});
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
    EXPECT_NE(yaml->find(c.line), std::string::npos) << *yaml;
  }
}

TEST(ToYaml, FailsOnInvalidUtf8) {
  // The byte 0xFF occurs in no UTF-8 text. Only the presence of a message is asked for, not its
  // wording.
  Result<std::string> yaml =
      to_yaml(AlertsYaml{{Alert{"g", {make_rule("bad \xff", "e")}}}});
  ASSERT_FALSE(yaml.has_value());
  EXPECT_FALSE(yaml.error().message().empty());
}

// Well-formed UTF-8 bytes for code points Unicode does not have: libyaml's
// writer would let them through, and no reader takes the file back.
TEST(ToYaml, FailsOnCodePointsOutsideUnicode) {
  // Decoded by the usual UTF-8 arithmetic, ED A0 80 is D800 and F4 90 80 80 is 110000. The texts
  // go into expr, and one has a line break, so the check has to hold for block scalars as well as
  // for single lines. The accepted text at the end holds D7FF and 10FFFF, the last values before
  // each forbidden range.
  const char* const texts[] = {
      "\xed\xa0\x80",         // U+D800, a UTF-16 surrogate.
      "a \xed\xbf\xbf b",     // U+DFFF.
      "\xf4\x90\x80\x80",     // U+110000.
      "x\n\xf6\x8a\x89\x81",  // Past U+10FFFF, in a block scalar.
  };
  for (const char* text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    Result<std::string> yaml =
        to_yaml(AlertsYaml{{Alert{"g", {make_rule("a", text)}}}});
    EXPECT_FALSE(yaml.has_value()) << *yaml;
  }
  // The last code points Unicode has are written.
  EXPECT_TRUE(to_yaml(AlertsYaml{{Alert{"\xed\x9f\xbf \xf4\x8f\xbf\xbf", {}}}})
                  .has_value());
}

// vmalert puts its environment variable NAME in place of "%{NAME}" anywhere
// in a rule file: the written file never holds "%{", and reads back to the
// text; texts without it are written as before.
TEST(ToYaml, EscapesVmalertEnvironmentReferences) {
  struct Case {
    std::string text;
    std::string line;  // The "alert" line as written.
  };
  // \x7B is the brace as a YAML escape: a reader turns it back into "{", while the raw file shows
  // no "%{". Escapes exist only in double quotes, so such a text gets them even where a line break
  // would otherwise choose a block. In "%%{X}" only the second percent sign touches the brace.
  // "100% {x}" has a space between and stays plain, while "{x}%" and "%" are quoted just because
  // of their first character.
  const Case cases[] = {
      {"%{HOME}",         "  - alert: \"%\\x7BHOME}\"\n"            },
      {"a %{X} and %{Y}", "  - alert: \"a %\\x7BX} and %\\x7BY}\"\n"},
      {"two\nlines %{X}", "  - alert: \"two\\nlines %\\x7BX}\"\n"   },
      {"%%{X}",           "  - alert: \"%%\\x7BX}\"\n"              },
      {"100% {x}",        "  - alert: 100% {x}\n"                   },
      {"50%",             "  - alert: 50%\n"                        },
      {"{x}%",            "  - alert: '{x}%'\n"                     },
      {"%",               "  - alert: '%'\n"                        },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is in both alert and expr, so the search of the whole output below covers two
    // places, not only the line that is compared.
    AlertsYaml model{{Alert{"g", {make_rule(c.text, c.text)}}}};
    Result<std::string> yaml = to_yaml(model);
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
    EXPECT_NE(yaml->find(c.line), std::string::npos) << *yaml;
    EXPECT_EQ(yaml->find("%{"), std::string::npos) << *yaml;
    Result<AlertsYaml> back = parse_alerts_yaml(kHeader + *yaml);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *yaml;
    EXPECT_EQ(*back, model);
  }
  // The writer hands its output on in pieces; a "%" that ends one piece and
  // a "{" that starts the next are escaped all the same.
  for (std::size_t n = 16300; n < 16500; ++n) {
    // Each pass moves the percent sign one byte further. Before it come 39 bytes of layout,
    // opening quote included, and n letters, so it stands at offsets 16339 to 16538 in turn, and a
    // boundary between two pieces anywhere in that range falls once exactly between the two
    // characters.
    SCOPED_TRACE(n);
    AlertsYaml model{
        {Alert{"g", {make_rule(std::string(n, 'a') + "%{X}", "e")}}}};
    Result<std::string> yaml = to_yaml(model);
    ASSERT_TRUE(yaml.has_value());
    // Uses ASSERT, unlike the loop above, so that one fault stops the test instead of being
    // reported for up to 200 lengths.
    ASSERT_EQ(yaml->find("%{"), std::string::npos);
    Result<AlertsYaml> back = parse_alerts_yaml(kHeader + *yaml);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, model);
  }
}

// rule_count() counts what all_rules() gives.
TEST(AllRules, TakesEveryGroupInOrder) {
  // The three rules differ in expr, so a swap of the two named "a" would show.
  const Rule a = make_rule("a", "x");
  const Rule b = make_rule("b", "y");
  const Rule again = make_rule("a", "z");  // A name twice stays twice.
  struct Case {
    const char* what;
    std::vector<Alert> groups;
    std::vector<Rule> rules;
  };
  // The last row puts group "h" before "g" and expects that order to stay: rules follow the
  // position of their group, not its name, and a name found in two groups is not merged.
  const Case cases[] = {
      {"no group",              {},                        {}    },
      {"an empty group",        {Alert{"g", {}}},          {}    },
      {"one group",             {Alert{"g", {b, a}}},      {b, a}},
      {"empty groups between",
       {Alert{"g", {a}}, Alert{"h", {}}, Alert{"i", {b}}},
       {a, b}                                                    },
      {"groups in their order",
       {Alert{"h", {b, again}}, Alert{"g", {a}}},
       {b, again, a}                                             },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(all_rules(c.groups), c.rules);
    EXPECT_EQ(rule_count(c.groups), c.rules.size());
  }
}

}  // namespace
}  // namespace tarnvik::types
