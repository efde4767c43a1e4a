/*
 * Compares an old and a new list of rules and checks the rendered comparison character for
 * character, closing count line included. Rules are built with make_rule(), go old list first into
 * diff_rules(), and the RuleDiff it returns goes to render_diff(). One test fixes the order of the
 * blocks and reads the counters directly, one covers matching by name, realm sets, labels and
 * escaping, and one covers how old and new values are laid out. The tests share no state, and a
 * table row depends on no other row.
 */
#include "rules/rule_diff.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/rules.hpp"

namespace tarnvik::rule_diff {
namespace {

using test::make_rule;

// The blocks come in the new file's order, the removed ones last, and each
// changed field of a rule is named once.
TEST(DiffRules, ListsAdditionsChangesAndRemovalsWithTheirFields) {
  // The arguments of make_rule() are name, expression, summary, description and "for". Where the
  // texts are left out they are the words "summary" and "description", and "for" is unset, so
  // _AgentKilled is the one old rule with a "for" value.
  const std::vector<types::Rule> old_rules = {
      make_rule("CpuHigh", R"(cpu{_realm=~"a|b"} > 90)"),
      make_rule("MemHigh", R"(mem{_realm=~"b"} > 90)"),
      make_rule("Same", R"(x{_realm=~"b|a"})"),
      make_rule("Reordered", R"(y{_realm=~"a|b"})"),
      make_rule("_AgentKilled", R"(absent(up{_realm=~"a"}))", "summary",
                "description", "120s"),
      make_rule("Texts", "t > 1", "old summary", "old description"),
  };
  // The order differs from the old list on purpose: Texts now precedes CpuHigh, which shows that
  // blocks follow this list and not the old one. MemHigh is missing here and DiskFull has no old
  // namesake.
  const std::vector<types::Rule> new_rules = {
      make_rule("DiskFull", R"(disk{_realm=~"gamma"} > 95)"),
      make_rule("Texts", "t > 2", "new summary", "old description"),
      make_rule("CpuHigh", R"(cpu{_realm=~"a|b|c"} > 90)"),
      make_rule("Same", R"(x{_realm=~"b|a"})"),
      make_rule("Reordered", R"(y{_realm=~"b|a"})"),
      make_rule("_AgentKilled", R"(absent(up{_realm=~""}))", "summary", "d2"),
  };
  // The old list goes first; swapped, DiskFull would be reported as removed and MemHigh as added.
  RuleDiff diff = diff_rules(old_rules, new_rules);
  // CpuHigh and _AgentKilled have new expression texts, yet they get a realms line and no expr
  // line, because nothing outside their realm lists differs. Texts has no realm matcher, so its
  // change from "t > 1" to "t > 2" is an expr line alone. Reordered holds the same realms in
  // another order and counts as unchanged, which with Same makes 2. An empty realm list is shown
  // as "(none)".
  EXPECT_EQ(render_diff(diff),
            "+ DiskFull\n"
            "    realms: gamma\n"
            "~ Texts\n"
            "    expr: t > 1 -> t > 2\n"
            "    summary: old summary -> new summary\n"
            "~ CpuHigh\n"
            "    realms: a|b -> a|b|c\n"
            "~ _AgentKilled\n"
            "    realms: a -> (none)\n"
            "    description: description -> d2\n"
            "    for: 120s -> (none)\n"
            "- MemHigh\n"
            "1 added, 1 removed, 3 changed, 2 unchanged\n");
  // The counters must agree with the lists: added, changed and unchanged give the new rules (1 + 3
  // + 2 = 6), and removed, changed and unchanged give the old ones (1 + 3 + 2 = 6).
  EXPECT_EQ(diff.added, 1u);
  EXPECT_EQ(diff.removed, 1u);
  EXPECT_EQ(diff.changed, 3u);
  EXPECT_EQ(diff.unchanged, 2u);
}

// Rules are paired by name before their fields are compared. An earlier duplicate in the old list
// is passed over without counting as removed: with A as "old" and then as "a", a new A of "a"
// gives 1 unchanged and 0 removed.
TEST(DiffRules, CountsEdgeCasesByName) {
  // Works on its own copy of the rule; passing std::nullopt would leave the rule without labels.
  auto labelled = [](types::Rule rule, std::optional<types::Label> labels) {
    rule.labels = std::move(labels);
    return rule;
  };
  // Against this label, medium differs in severity alone and valued in value alone, so a failing
  // label row points to one part of the comparison.
  const types::Label critical{types::Severity::critical,
                              types::WaitType::longWait, std::nullopt};
  const types::Label medium{types::Severity::medium, types::WaitType::longWait,
                            std::nullopt};
  const types::Label valued{types::Severity::critical,
                            types::WaitType::longWait, "7"};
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
       "~ A\n    expr: up{_realm=~\"a\"} > 1 -> up{_realm=~\"a\"} > 2\n0 added, 0 "
       "removed, 1 changed, 0 unchanged\n"},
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
      // As many realms, but others: a change, not the same set.
      {"one realm swapped for another",
       {make_rule("A", R"(up{_realm=~"alpha"})")},
       {make_rule("A", R"(up{_realm=~"beta"})")},
       "~ A\n    realms: alpha -> beta\n0 added, 0 removed, 1 changed, 0 "
       "unchanged\n"},
      {"escaped name gained",
       {make_rule("A", R"(up{_realm=~"c\\|d"})")},
       {make_rule("A", R"(up{_realm=~"c\\|d|e"})")},
       "~ A\n    realms: c\\\\|d -> c\\\\|d|e\n0 added, 0 removed, 1 changed, 0 "
       "unchanged\n"},
      // Labels count whole: severity, type and value.
      {"same labels",
       {labelled(make_rule("A", "a"), critical)},
       {labelled(make_rule("A", "a"), critical)},
       "0 added, 0 removed, 0 changed, 1 unchanged\n"},
      {"severity changed",
       {labelled(make_rule("A", "a"), critical)},
       {labelled(make_rule("A", "a"), medium)},
       "~ A\n    labels: severity: critical, type: longWait -> severity: "
       "medium, type: longWait\n0 added, 0 removed, 1 changed, 0 unchanged\n"},
      {"value gained",
       {labelled(make_rule("A", "a"), critical)},
       {labelled(make_rule("A", "a"), valued)},
       "~ A\n    labels: severity: critical, type: longWait -> severity: "
       "critical, type: longWait, value: 7\n0 added, 0 removed, 1 changed, 0 "
       "unchanged\n"},
      {"labels gained",
       {make_rule("A", "a")},
       {labelled(make_rule("A", "a"), medium)},
       "~ A\n    labels: (none) -> severity: medium, type: longWait\n0 added, "
       "0 removed, 1 changed, 0 unchanged\n"},
      {"labels lost",
       {labelled(make_rule("A", "a"), medium)},
       {make_rule("A", "a")},
       "~ A\n    labels: severity: medium, type: longWait -> (none)\n0 added, "
       "0 removed, 1 changed, 0 unchanged\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unchanged rule prints no block, so its row expects the count line alone. In names and
    // realms a newline, an escape or a bidi control is written out as text, which keeps "A\nB" on
    // one header line, while a tab passes through as it is.
    EXPECT_EQ(render_diff(diff_rules(c.old_rules, c.new_rules)), c.rendered);
  }
}

// Takes the rule by value, so one row can use plain as the old side and a labelled copy of it as
// the new side.
types::Rule with_labels(types::Rule rule, types::Severity severity,
                        types::WaitType type,
                        std::optional<std::string> value) {
  rule.labels = types::Label{severity, type, std::move(value)};
  return rule;
}

// A reviewer sees what each changed field was and becomes: one-line values
// on one line, values that span lines line by line, with the control
// characters escaped as the records escape them.
TEST(RenderDiff, ShowsOldAndNewOfEveryChangedField) {
  using types::Severity;
  using types::WaitType;
  // Both rules of a row are named A; with different names they would be a removal and an addition,
  // and no field would be compared.
  struct Case {
    const char* name;
    types::Rule before;
    types::Rule after;
    std::string shown;  // The lines below "~ A".
  };
  // Common starting point of several rows. Its summary is the default word "summary", hence the
  // expected "summary: summary -> Agent down".
  const types::Rule plain = make_rule("A", R"(up{_realm=~"x"} == 0)");
  // clang-format off
  const Case cases[] = {
      {"summary", plain, make_rule("A", R"(up{_realm=~"x"} == 0)", "Agent down"),
       "    summary: summary -> Agent down\n"},
      {"for gained",
       plain,
       make_rule("A", R"(up{_realm=~"x"} == 0)", "summary", "description", "5m"),
       "    for: (none) -> 5m\n"},
      {"expression and realms",
       plain,
       make_rule("A", R"(up{_realm=~"x|y"} < 1)"),
       "    realms: x -> x|y\n"
       "    expr: up{_realm=~\"x\"} == 0 -> up{_realm=~\"x|y\"} < 1\n"},
      {"labels gained",
       plain,
       with_labels(plain, Severity::critical, WaitType::longWait, "p1"),
       "    labels: (none) -> severity: critical, type: longWait, value: p1\n"},
      {"labels changed",
       with_labels(plain, Severity::medium, WaitType::shortWait, std::nullopt),
       with_labels(plain, Severity::critical, WaitType::shortWait, std::nullopt),
       "    labels: severity: medium, type: shortWait -> severity: critical, "
       "type: shortWait\n"},
      {"description gains a line",
       make_rule("A", R"(up{_realm=~"x"} == 0)", "summary", "first"),
       make_rule("A", R"(up{_realm=~"x"} == 0)", "summary", "first\nsecond"),
       "    description:\n"
       "      - first\n"
       "      + first\n"
       "      + second\n"},
      {"lines of an expression",
       make_rule("A", "up{_realm=~\"x\"}\n  == 0"),
       make_rule("A", "up{_realm=~\"x\"}\n  == 1\n"),
       "    expr:\n"
       "      - up{_realm=~\"x\"}\n"
       "      -   == 0\n"
       "      + up{_realm=~\"x\"}\n"
       "      +   == 1\n"
       "      + \n"},
      // Within a line, an escape sequence or a carriage return is shown, not
      // acted on.
      {"control characters",
       make_rule("A", R"(up{_realm=~"x"} == 0)", "was\x1b[31mred"),
       make_rule("A", R"(up{_realm=~"x"} == 0)", "a\r\nb"),
       "    summary:\n"
       "      - was\\x1b[31mred\n"
       "      + a\\r\n"
       "      + b\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleDiff diff = diff_rules({c.before}, {c.after});
    // The count is of rules, not fields, so the row that prints both realms and expr still ends in
    // 1 changed. One value with a line break is enough to put both sides in the line-by-line form,
    // as with "first" against "first\nsecond". A final line break counts too: "== 1\n" ends in an
    // empty "+ " line.
    EXPECT_EQ(render_diff(diff), "~ A\n" + c.shown +
                                     "0 added, 0 removed, 1 changed, 0 "
                                     "unchanged\n");
  }
}

}  // namespace
}  // namespace tarnvik::rule_diff
