#include "rules/rule_diff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rules.hpp"

namespace tarnvik::rule_diff {
namespace {

using test::make_rule;

// The blocks come in the new file's order, the removed ones last, and each
// changed field of a rule is named once.
TEST(DiffRules, ListsAdditionsChangesAndRemovalsWithTheirFields) {
  const std::vector<types::Rule> old_rules = {
      make_rule("CpuHigh", R"(cpu{_realm=~"a|b"} > 90)"),
      make_rule("MemHigh", R"(mem{_realm=~"b"} > 90)"),
      make_rule("Same", R"(x{_realm=~"b|a"})"),
      make_rule("Reordered", R"(y{_realm=~"a|b"})"),
      make_rule("_AgentKilled", R"(absent(up{_realm=~"a"}))", "summary",
                "description", "120s"),
      make_rule("Texts", "t > 1", "old summary", "old description"),
  };
  const std::vector<types::Rule> new_rules = {
      make_rule("DiskFull", R"(disk{_realm=~"gamma"} > 95)"),
      make_rule("Texts", "t > 2", "new summary", "old description"),
      make_rule("CpuHigh", R"(cpu{_realm=~"a|b|c"} > 90)"),
      make_rule("Same", R"(x{_realm=~"b|a"})"),
      make_rule("Reordered", R"(y{_realm=~"b|a"})"),
      make_rule("_AgentKilled", R"(absent(up{_realm=~""}))", "summary", "d2"),
  };
  RuleDiff diff = diff_rules(old_rules, new_rules);
  EXPECT_EQ(render_diff(diff),
            "+ DiskFull\n"
            "    realms: gamma\n"
            "~ Texts\n"
            "    expr\n"
            "    summary\n"
            "~ CpuHigh\n"
            "    realms: a|b -> a|b|c\n"
            "~ _AgentKilled\n"
            "    realms: a -> (none)\n"
            "    description\n"
            "    for: 120s -> (none)\n"
            "- MemHigh\n"
            "1 added, 1 removed, 3 changed, 2 unchanged\n");
  EXPECT_EQ(diff.added, 1u);
  EXPECT_EQ(diff.removed, 1u);
  EXPECT_EQ(diff.changed, 3u);
  EXPECT_EQ(diff.unchanged, 2u);
}

TEST(DiffRules, CountsEdgeCasesByName) {
  struct Case {
    const char* name;
    std::vector<types::Rule> old_rules;
    std::vector<types::Rule> new_rules;
    std::string rendered;
  };
  // clang-format off
  const Case cases[] = {
      {"both empty",                   {},           {}, "0 added, 0 removed, 0 changed, 0 unchanged\n"},
      {"everything removed",
       {make_rule("A", "a"), make_rule("B", "b")},
       {},
       "- A\n- B\n0 added, 2 removed, 0 changed, 0 unchanged\n"},
 // Of two old rules with one name the later is the current one.
      {"later duplicate wins",
       {make_rule("A", "old"), make_rule("A", "a")},
       {make_rule("A", "a")},
       "0 added, 0 removed, 0 changed, 1 unchanged\n"},
      {"added without realms",
       {},
       {make_rule("A", "absent(up)")},
       "+ A\n    realms: (none)\n1 added, 0 removed, 0 changed, 0 unchanged\n"},
      {"expression around the realms",
       {make_rule("A", R"(up{_realm=~"a"} > 1)")},
       {make_rule("A", R"(up{_realm=~"a"} > 2)")},
       "~ A\n    expr\n0 added, 0 removed, 1 changed, 0 unchanged\n"},
      {"outside text made printable",
       {},
       {make_rule("A\nB", "up{_realm=~\"x\ty\x1b\"}")},
       "+ A\\nB\n    realms: x\ty\\x1b\n1 added, 0 removed, 0 changed, 0 "
       "unchanged\n"},
      {"terminal and bidi controls made printable",
       {},
       {make_rule("A\u009b2J\u202eB", "up{_realm=~\"x\u2066y\"}")},
       "+ A\\u{9b}2J\\u{202e}B\n    realms: x\\u{2066}y\n1 added, 0 removed, "
       "0 changed, 0 unchanged\n"},
      // Escaped names read whole: reordered is no change, one more is.
      {"escaped names reordered",
       {make_rule("A", R"(up{_realm=~"a\"b|c\\|d"})")},
       {make_rule("A", R"(up{_realm=~"c\\|d|a\"b"})")},
       "0 added, 0 removed, 0 changed, 1 unchanged\n"},
      {"escaped name gained",
       {make_rule("A", R"(up{_realm=~"c\\|d"})")},
       {make_rule("A", R"(up{_realm=~"c\\|d|e"})")},
       "~ A\n    realms: c\\\\|d -> c\\\\|d|e\n0 added, 0 removed, 1 changed, 0 "
       "unchanged\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_diff(diff_rules(c.old_rules, c.new_rules)), c.rendered);
  }
}

}  // namespace
}  // namespace tarnvik::rule_diff
