#include "rule_diff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvik::rule_diff {
namespace {

types::Rule rule(std::string name, std::string expr, std::string summary = "s",
                 std::string description = "d",
                 std::optional<std::string> wait = std::nullopt) {
  types::Rule r;
  r.alert = std::move(name);
  r.expr = std::move(expr);
  r.for_ = std::move(wait);
  r.annotations = {std::move(summary), std::move(description)};
  return r;
}

TEST(RealmsOf, ReadsTheFirstQuotedRealmMatcher) {
  struct Case {
    const char* expr;
    std::optional<std::string> realms;
  };
  const Case cases[] = {
      {R"(up{_realm=~"a|b"} > 1)",                         "a|b"       },
      {R"(up{_realm="a"})",                                "a"         },
      {R"(up{_realm=~""})",                                ""          },
      {R"(up{_realm=~"a", job="x"} or down{_realm=~"b"})", "a"         },
      {R"(up{_realm=~x} + down{_realm=~"c"})",             "c"         },
      {"up{_realm=~\"a\n\"} + down{_realm=~\"d\"}",        "d"         },
      {"absent(up)",                                       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(realms_of(c.expr), c.realms);
  }
}

// The blocks come in the new file's order, the removed ones last, and each
// changed field of a rule is named once.
TEST(DiffRules, ListsAdditionsChangesAndRemovalsWithTheirFields) {
  const std::vector<types::Rule> old_rules = {
      rule("CpuHigh", R"(cpu{_realm=~"a|b"} > 90)"),
      rule("MemHigh", R"(mem{_realm=~"b"} > 90)"),
      rule("Same", R"(x{_realm=~"b|a"})"),
      rule("Reordered", R"(y{_realm=~"a|b"})"),
      rule("_AgentKilled", R"(absent(up{_realm=~"a"}))", "s", "d", "120s"),
      rule("Texts", "t > 1", "old summary", "old description"),
  };
  const std::vector<types::Rule> new_rules = {
      rule("DiskFull", R"(disk{_realm=~"gamma"} > 95)"),
      rule("Texts", "t > 2", "new summary", "old description"),
      rule("CpuHigh", R"(cpu{_realm=~"a|b|c"} > 90)"),
      rule("Same", R"(x{_realm=~"b|a"})"),
      rule("Reordered", R"(y{_realm=~"b|a"})"),
      rule("_AgentKilled", R"(absent(up{_realm=~""}))", "s", "d2"),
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
  const Case cases[] = {
      {"both empty",                   {},    {},  "0 added, 0 removed, 0 changed, 0 unchanged\n"},
      {"everything removed",
       {rule("A", "a"), rule("B", "b")},
       {},
       "- A\n- B\n0 added, 2 removed, 0 changed, 0 unchanged\n"                                  },
 // Of two old rules with one name the later is the current one.
      {"later duplicate wins",
       {rule("A", "old"), rule("A", "a")},
       {rule("A", "a")},
       "0 added, 0 removed, 0 changed, 1 unchanged\n"                                            },
      {"added without realms",
       {},
       {rule("A", "absent(up)")},
       "+ A\n    realms: (none)\n1 added, 0 removed, 0 changed, 0 unchanged\n"                   },
      {"expression around the realms",
       {rule("A", R"(up{_realm=~"a"} > 1)")},
       {rule("A", R"(up{_realm=~"a"} > 2)")},
       "~ A\n    expr\n0 added, 0 removed, 1 changed, 0 unchanged\n"                             },
      {"outside text made printable",
       {},
       {rule("A\nB", "up{_realm=~\"x\ty\x1b\"}")},
       "+ A\\nB\n    realms: x\ty\\x1b\n1 added, 0 removed, 0 changed, 0 "
       "unchanged\n"                                                                             },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_diff(diff_rules(c.old_rules, c.new_rules)), c.rendered);
  }
}

}  // namespace
}  // namespace tarnvik::rule_diff
