#include "config_handler.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "pelloran_api_jrpc/quorin_db_data.hpp"
#include "pelloran_api_jrpc/token.hpp"
#include "rules/realm_list.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/rpc_server.hpp"
#include "support/rules.hpp"
#include "support/tls.hpp"
#include "support/victoria_metrics.hpp"
#include "support/vmalert.hpp"

namespace tarnvik::types {

// Readable failure output; internal, so it clashes with no other test file.
static void PrintTo(const Rule& rule, std::ostream* out) {
  *out << "{alert: " << testing::PrintToString(rule.alert)
       << ", expr: " << testing::PrintToString(rule.expr)
       << ", for: " << testing::PrintToString(rule.for_)
       << ", labels: " << (rule.labels ? "set" : "none")
       << ", summary: " << testing::PrintToString(rule.annotations.summary)
       << ", description: "
       << testing::PrintToString(rule.annotations.description) << "}";
}

}  // namespace tarnvik::types

namespace tarnvik::config_handler {
namespace {

using types::Alert;
using types::Rule;

// Handed to the build and merge calls, which must return it unchanged in the stamp of the new
// config.
constexpr std::string_view kStamp = "2024-05-01 12:00:00.250";
// The space in front and the colon and space behind belong to the prefix: logged() cuts the line
// there, leaving the bare level on the left and the bare message on the right.
constexpr std::string_view kPrefix = " tarnvik::config_handler: ";

// A record as the service sends it; the annotations name the alert.
AlertGroups record(const std::string& name, const std::string& expr,
                   std::vector<std::string> realms) {
  // The 7 is the same in each record made here, so records in one list differ by name, expression
  // and realms, with the title and annotation texts following the name.
  return {7,
          name,
          "title of " + name,
          expr,
          "summary of " + name,
          "description of " + name,
          std::move(realms)};
}

// The rule built from record(name, ...).
Rule built(const std::string& name, const std::string& expr,
           std::optional<std::string> for_ = std::nullopt) {
  // The two annotation texts must stay the same as those in record(), or no expected rule would
  // equal a rebuilt one.
  return test::make_rule(name, expr, "summary of " + name,
                         "description of " + name, std::move(for_));
}

// A rule as an older run or a person left it in alerts.yml.
Rule current(const std::string& name, const std::string& expr) {
  // The text "old" differs from what record() supplies, so a plain comparison shows whether a rule
  // was kept as it stood or rebuilt from a record.
  return test::make_rule(name, expr, "old", "old");
}

// The records logged while `capture` lived, as "LEVEL message", without the
// list dumps; every record must carry this module's target.
std::vector<std::string> logged(const test::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    std::size_t at = line.find(kPrefix);
    // An ASSERT macro needs a function returning void, so the check is an EXPECT and the loop
    // skips the line itself; without the skip, the npos position would go into the substr calls.
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) {
      continue;
    }
    std::string message = line.substr(at + kPrefix.size());
    // The dumps are told from other debug records by their opening bracket, so a message such as
    // "to_add current_rule: up == 0" stays in the output and can be compared.
    if (line.starts_with("DEBUG") && message.starts_with("[")) {
      continue;
    }
    // The cut drops the space that opens kPrefix, so one is put back: "INFO
    // tarnvik::config_handler: Added alert n" becomes "INFO Added alert n".
    out.push_back(line.substr(0, at) + " " + message);
  }
  return out;
}

// `text` as a JSON string.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC5 is negative and would compare as less than
    // 0x20, sending the letter ż into the control character branch.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      // Bytes of 0x80 and above pass through one at a time, which keeps multi-byte UTF-8 sequences
      // whole.
      out += c;
    }
  }
  return out + "\"";
}

// The `_realm` labels of the series in an /api/v1/query answer; a series
// without one (a bare vector(1)) counts as "<none>".
std::multiset<std::string> realms_of_answer(const std::string& body) {
  // A multiset keeps repeats, so a realm that comes back in two series does not look like one that
  // comes back once.
  std::multiset<std::string> realms;
  // The parser owns the memory that the elements and string views point into, so it has to outlive
  // the loop; emplace copies each name into the result before the function returns.
  simdjson::dom::parser parser;
  simdjson::dom::element answer;
  simdjson::dom::array result;
  // simdjson carries an error along the chained lookups, so the final get reports a missing
  // "data", a missing "result" and a value that is not an array alike.
  if (parser.parse(body).get(answer) != simdjson::SUCCESS ||
      answer["data"]["result"].get_array().get(result) != simdjson::SUCCESS) {
    // This failure does not end the test; the caller receives an empty set and goes on to its own
    // comparison.
    ADD_FAILURE() << "not a query answer: " << body;
    return realms;
  }
  for (simdjson::dom::element series : result) {
    std::string_view realm;
    if (series["metric"]["_realm"].get_string().get(realm) ==
        simdjson::SUCCESS) {
      realms.emplace(realm);
    } else {
      realms.emplace("<none>");
    }
  }
  return realms;
}

// Records are not merged by name here: two records called "x" give two rules. An empty answer
// still gives the group, with no rules in it.
TEST(BuildConfig, OneRulePerRecordInServiceOrder) {
  struct Case {
    const char* what;
    std::vector<AlertGroups> records;
    std::vector<Rule> rules;
  };
  // Escaping has two layers. The realm .* becomes \.\* as a regular expression and then \\.\\*
  // inside the quoted matcher, while the quote in a"b needs the string layer alone. In the row
  // with __FILTER__ as a realm, the first ten characters after the brace are replaced and the scan
  // resumes at FILTER__}, which holds no placeholder. The 120s wait depends on the exact name:
  // another case, a trailing space or a missing underscore gives no wait.
  const Case cases[] = {
      {"empty answer",                     {},                             {}},
      {"same name twice stays twice",
       {record("x", "a{__FILTER__}", {"r1"}),
        record("x", "b{__FILTER__}", {"r2"})},
       {built("x", R"(a{_realm=~"r1"})"), built("x", R"(b{_realm=~"r2"})")}  },
      {"duplicate realm kept in order",
       {record("x", "up{__FILTER__}", {"a", "b", "a"})},
       {built("x", R"(up{_realm=~"a|b|a"})")}                                },
      {"no realms",
       {record("x", "up{__FILTER__} == 0", {})},
       {built("x", R"(up{_realm=~""} == 0)")}                                },
      {"placeholder twice",
       {record("x", "a{__FILTER__} / b{__FILTER__}", {"p", "q"})},
       {built("x", R"(a{_realm=~"p|q"} / b{_realm=~"p|q"})")}                },
      {"no placeholder",
       {record("x", "up == 0", {"a"})},
       {built("x", "up == 0")}                                               },
 // Inserted text is not scanned again, and the scan goes on after the
  // replaced occurrence.
      {"placeholder text as realm",
       {record("x", "m{__FILTER__FILTER__}", {"__FILTER__"})},
       {built("x", R"(m{_realm=~"__FILTER__"FILTER__})")}                    },
      {"quote and metacharacters escaped",
       {record("x", "up{__FILTER__}", {"a\"b", ".*", "c|d"})},
       {built("x", R"(up{_realm=~"a\"b|\\.\\*|c\\|d"})")}                    },
      {"_AgentKilled and near misses",
       {record("_AgentKilled", "k", {}), record("_agentkilled", "k", {}),
        record("_AgentKilled ", "k", {}), record("AgentKilled", "k", {})},
       {built("_AgentKilled", "k", "120s"), built("_agentkilled", "k"),
        built("_AgentKilled ", "k"), built("AgentKilled", "k")}              },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewConfig config = build_config(c.records, std::string(kStamp));
    EXPECT_EQ(config.stamp, kStamp);
    // The check has to stop the test on failure, since the next lines index groups[0].
    ASSERT_EQ(config.groups.size(), 1u);
    EXPECT_EQ(config.groups[0].name, "agent-metrics");
    EXPECT_EQ(config.groups[0].rules, c.rules);
  }
}

// Additions run to their end before the first removal. For an alert in both lists, r1|r2 gains r3
// and then loses r1 and r3, which leaves r2; in the other order r3 would survive.
TEST(MergeChanges, AppliesAdditionsThenRemovals) {
  const Alert first{
      "agent-metrics",
      {current("a", R"(up{_realm=~"r1|r2"} == 0)"), current("b", "up == 0")}
  };
  // Both names refer into first, and the rows copy the rules from there into their expected lists.
  const Rule& a = first.rules[0];
  const Rule& b = first.rules[1];
  struct Case {
    const char* what;
    // Rules are taken from the first group alone, and the result is named "agent-metrics" whatever
    // that group was called. Where two rules share a name, they collapse into one: with d(r1), e,
    // d(r2) on file and r3 added, d stands first and holds r2|r3, so r1 is gone.
    std::vector<Alert> groups;
    // For an alert already on file, the old realms are read out of its expression, new ones are
    // appended once each, and the record's own template is filled with the result: r1|r2 plus r2,
    // r3, r3 gives r1|r2|r3. A brand-new alert takes its realms as they come, so b, a, b stays
    // b|a|b.
    std::vector<AlertGroups> additions;
    // A removal also rebuilds the rule from the record, even if the realm was not listed. When no
    // realm is left, the rule goes altogether, since an empty list would turn into a matcher for
    // series without a realm.
    std::vector<AlertGroups> removals;
    // No config and an unchanged config are different results: two empty lists give the first,
    // while the removal of an unknown alert gives a config with the same rules as before.
    std::optional<std::vector<Rule>> rules;  // Absent: no changes.
    // Compared as a whole and in order, so an empty list states that the merge logs nothing
    // besides the dumps.
    std::vector<std::string> logs;
  };
  // Rows span several lines each; column alignment would only garble them.
  // clang-format off
  const Case cases[] = {
      {
          "two empty lists",
          {first},
          {},
          {},
          std::nullopt,
          {},
      },
      {
          "new alert appended, duplicate realms kept",
          {first},
          {record("n", "x{__FILTER__}", {"b", "a", "b"})},
          {},
          std::vector{a, b, built("n", R"(x{_realm=~"b|a|b"})")},
          {"INFO Added alert n"},
      },
      {
          "new alert without realms",
          {first},
          {record("n", "x{__FILTER__}", {})},
          {},
          std::vector{a, b, built("n", R"(x{_realm=~""})")},
          {"INFO Added alert n"},
      },
      {
          "realms merged in order, each once, from the record's template",
          {first},
          {record("a", "new{__FILTER__}", {"r2", "r3", "r3"})},
          {},
          std::vector{built("a", R"(new{_realm=~"r1|r2|r3"})"), b},
          {"INFO Added updated groups to alert a"},
      },
      {
          "filter written with = and empty pieces dropped",
          {Alert{"g", {current("a", R"(up{_realm="|r1||r 2|"})")}}},
          {record("a", "up{__FILTER__}", {"r3"})},
          {},
          std::vector{built("a", R"(up{_realm=~"r1|r 2|r3"})")},
          {"INFO Added updated groups to alert a"},
      },
      {
          "list ends at the first quote",
          {Alert{"g", {current("a", R"(up{_realm=~"r1", job="node"})")}}},
          {record("a", R"(up{__FILTER__, job="node"})", {"r2"})},
          {},
          std::vector{built("a", R"(up{_realm=~"r1|r2", job="node"})")},
          {"INFO Added updated groups to alert a"},
      },
      {
          "no filter: skipped on both sides",
          {first},
          {record("b", "new{__FILTER__}", {"r1"})},
          {record("b", "new{__FILTER__}", {"r1"})},
          first.rules,
          {"ERROR Can't find groups in alert b rule",
           "DEBUG to_add current_rule: up == 0", "INFO Skipping b",
           "ERROR Can't find groups in alert b rule", "INFO Skipping b"},
      },
      {
          "a filter broken by a line feed is no filter",
          {Alert{"g", {current("a", "up{_realm=~\"r1\n\"}")}}},
          {record("a", "up{__FILTER__}", {"r2"})},
          {},
          std::vector{current("a", "up{_realm=~\"r1\n\"}")},
          {"ERROR Can't find groups in alert a rule",
           "DEBUG to_add current_rule: up{_realm=~\"r1\n\"}",
           "INFO Skipping a"},
      },
      {
          "second addition merges into the first one's rule",
          {first},
          {record("n", "x{__FILTER__}", {"p"}),
           record("n", "y{__FILTER__}", {"q"})},
          {},
          std::vector{a, b, built("n", R"(y{_realm=~"p|q"})")},
          {"INFO Added alert n", "INFO Added updated groups to alert n"},
      },
      {
          "template without placeholder cannot be merged later",
          {first},
          {record("n", "x == 0", {"p"}), record("n", "x{__FILTER__}", {"q"})},
          {},
          std::vector{a, b, built("n", "x == 0")},
          {"INFO Added alert n", "ERROR Can't find groups in alert n rule",
           "DEBUG to_add current_rule: x == 0", "INFO Skipping n"},
      },
      {
          "alert in both lists: gains, then loses",
          {first},
          {record("a", "up{__FILTER__}", {"r3"})},
          {record("a", "up{__FILTER__}", {"r1", "r3"})},
          std::vector{built("a", R"(up{_realm=~"r2"})"), b},
          {"INFO Added updated groups to alert a",
           "INFO Removed groups from alert a"},
      },
      {
          "removal of an absent alert is silent",
          {first},
          {},
          {record("zz", "up{__FILTER__}", {"r1"})},
          first.rules,
          {},
      },
      {
          "removal of every realm removes the rule",
          {first},
          {},
          {record("a", "up{__FILTER__}", {"r2", "r1"})},
          std::vector{b},
          {"INFO Removed alert a"},
      },
      {
          "removal of absent realms still rebuilds",
          {first},
          {},
          {record("a", "up{__FILTER__}", {"r9"})},
          std::vector{built("a", R"(up{_realm=~"r1|r2"})"), b},
          {"INFO Removed groups from alert a"},
      },
      {
          "removed alert is gone for later removals",
          {first},
          {},
          {record("a", "up{__FILTER__}", {"r1", "r2"}),
           record("a", "up{__FILTER__}", {"r1"})},
          std::vector{b},
          {"INFO Removed alert a"},
      },
      {
          "later duplicate's content at the first one's place",
          {Alert{"g",
                 {current("d", R"(one{_realm=~"r1"})"), current("e", "e"),
                  current("d", R"(two{_realm=~"r2"})")}}},
          {record("d", "three{__FILTER__}", {"r3"})},
          {},
          std::vector{built("d", R"(three{_realm=~"r2|r3"})"),
                      current("e", "e")},
          {"INFO Added updated groups to alert d"},
      },
      {
          "only the first group, renamed",
          {Alert{"old-name", {current("a", "a")}},
           Alert{"other", {current("o", "o")}}},
          {},
          {record("o", "o{__FILTER__}", {"r1"})},
          std::vector{current("a", "a")},
          {},
      },
      {
          "no current groups: the changes alone",
          {},
          {record("n", "x{__FILTER__}", {"p"})},
          {record("m", "x{__FILTER__}", {"p"})},
          std::vector{built("n", R"(x{_realm=~"p"})")},
          {"INFO Added alert n"},
      },
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each row and before the merge, so that it holds the records of this row
    // alone.
    test::LogCapture capture;
    std::optional<NewConfig> config =
        merge_changes(c.groups, {c.additions, c.removals}, std::string(kStamp));
    // Checked first because the block below dereferences c.rules whenever a config came back.
    ASSERT_EQ(config.has_value(), c.rules.has_value());
    if (config) {
      EXPECT_EQ(config->stamp, kStamp);
      ASSERT_EQ(config->groups.size(), 1u);
      EXPECT_EQ(config->groups[0].name, "agent-metrics");
      EXPECT_EQ(config->groups[0].rules, *c.rules);
    }
    EXPECT_EQ(logged(capture), c.logs);
  }
}

// A merge tells which current rules it touched, as they were and in file
// order (of two with one name, the later), and which names it added or
// changed: enough for a diff without a copy of every rule.
TEST(MergeChanges, TellsWhatItTouched) {
  const Rule a1 = current("a", R"(up{_realm=~"r1"})");
  const Rule b = current("b", "up == 0");
  const Rule rc = current("c", R"(x{_realm=~"r1"})");
  // Shares its name with a1 but stands later in the file, so its content counts, at the place of
  // a1.
  const Rule a2 = current("a", R"(z{_realm=~"r9"})");
  const std::vector<Alert> groups = {
      Alert{"agent-metrics", {a1, b, rc, a2}}
  };
  struct Case {
    const char* what;
    std::vector<AlertGroups> additions;
    std::vector<AlertGroups> removals;
    // Order follows the place a name holds after duplicates collapse. Rule a2 is last in the file,
    // yet it takes the place of a1 at the front, so the last row expects a2 before rc although its
    // record for c comes first.
    std::vector<Rule> before;
    // A rule whose last realm is removed shows up in before but not here, which is how a diff can
    // tell a deletion. A new alert is the reverse: a name here with nothing in before. A skipped
    // alert is in both.
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"a realm added",
       {record("c", "x{__FILTER__}", {"r2"})},
       {},
       {rc},
       {"c"}                                                                                  },
      {"a new alert",                    {record("n", "n{__FILTER__}", {"r1"})}, {}, {}, {"n"}},
      {"skipped, as it has no filter",
       {record("b", "b{__FILTER__}", {"r1"})},
       {},
       {b},
       {"b"}                                                                                  },
      {"its only realm removed",
       {},
       {record("c", "x{__FILTER__}", {"r1"})},
       {rc},
       {}                                                                                     },
      {"the later of two with one name",
       {record("a", "z{__FILTER__}", {"r3"})},
       {},
       {a2},
       {"a"}                                                                                  },
      {"in file order",
       {record("c", "x{__FILTER__}", {"r2"}),
        record("a", "z{__FILTER__}", {"r3"})},
       {},
       {a2, rc},
       {"a", "c"}                                                                             },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<NewConfig> config =
        merge_changes(groups, {c.additions, c.removals}, std::string(kStamp));
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->touched);
    EXPECT_EQ(config->touched->before, c.before);
    EXPECT_EQ(config->touched->names, c.names);
  }
  // A full build receives no current rules, so it has nothing to report as touched and leaves the
  // field empty.
  NewConfig full =
      build_config({record("n", "n{__FILTER__}", {"r1"})}, std::string(kStamp));
  EXPECT_FALSE(full.touched);
}

// The merge carries over the realms of the old rule and takes the rest from the record. Labels and
// a wait set by hand are therefore lost on the first change to that alert.
TEST(MergeChanges, MergedRuleKeepsNothingOfTheOldOne) {
  Rule labelled = current("_AgentKilled", R"(k{_realm=~"r1"})");
  // The rule on file has labels but no wait; the expected one has the reverse, with 120s coming
  // from its name.
  labelled.labels =
      types::Label{types::Severity::critical, types::WaitType::longWait, "v"};
  Rule waiting = current("w", R"(w{_realm=~"r1"})");
  // This rule goes through the removal list with a realm it does not have, so the removal path is
  // shown to rebuild as well: r1 stays and the 5m wait is gone.
  waiting.for_ = "5m";
  std::optional<NewConfig> config = merge_changes(
      {
          {"agent-metrics", {labelled, waiting}}
  },
      {{record("_AgentKilled", "k{__FILTER__}", {"r2"})},
       {record("w", "w{__FILTER__}", {"r9"})}},
      std::string(kStamp));
  ASSERT_TRUE(config.has_value());
  EXPECT_THAT(config->groups[0].rules,
              testing::ElementsAre(
                  built("_AgentKilled", R"(k{_realm=~"r1|r2"})", "120s"),
                  built("w", R"(w{_realm=~"r1"})")));
}

// The table tests cannot see these dumps, as logged() filters them out. Additions come first, then
// removals.
TEST(MergeChanges, DumpsBothListsAtDebugLevel) {
  const std::vector<AlertGroups> additions = {record("n", "x", {"p", "q"})};
  // Left empty on purpose for the comparison: an empty list is dumped too, so the log has two
  // debug records.
  const std::vector<AlertGroups> removals = {};
  test::LogCapture capture;
  merge_changes({}, {additions, removals}, std::string(kStamp));
  const std::string debug = "DEBUG tarnvik::config_handler: ";
  EXPECT_THAT(capture.lines(log::Level::debug),
              testing::ElementsAre(
                  debug + pelloran_api_jrpc::quorin_db::data::dump(additions),
                  debug + pelloran_api_jrpc::quorin_db::data::dump(removals)));
}

// Reads back what the last step wrote, as the next run would.
std::vector<Alert> reread(const test::TempDir& dir) {
  // The rename replaces the previous alerts.yml and leaves no new_alerts.yml behind, so each call
  // needs a fresh write before it.
  std::filesystem::rename(dir / "new_alerts.yml", dir / "alerts.yml");
  Result<std::pair<types::AlertsYaml, update_stamp::Stamp>> read =
      file_io::read_current_config(dir.path());
  // The message is evaluated only when the check fails, which is when there is an error to read.
  // The test carries on after that, so the return below has to check again.
  EXPECT_TRUE(read.has_value()) << read.error().message();
  return read ? read->first.groups : std::vector<Alert>{};
}

// A template with a second quoted matcher after the filter goes through two
// runs, each reading the file the one before wrote; vmalert accepts the end
// result.
TEST(MergeChanges, TwoRunsKeepALaterMatcherOutOfTheRealms) {
  // The realm list has to end at the first closing quote. Reading on to the last quote would take
  // us", job="node for a realm name and write it back escaped.
  const std::string node_template =
      R"(max_over_time(up{__FILTER__, job="node"}[5m]) == 0)";
  test::TempDir dir;
  // Works on a copy in the temporary directory, because the two runs replace alerts.yml there and
  // the test data must stay as it is.
  test::write_file(
      dir / "alerts.yml",
      test::read_file(test::data_path("config_handler/current/alerts.yml")));
  Result<std::pair<types::AlertsYaml, update_stamp::Stamp>> read =
      file_io::read_current_config(dir.path());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Copied before either merge, as the rule that both runs are expected to leave alone in second
  // place.
  const Rule agent_killed = read->first.groups[0].rules[1];

  std::optional<NewConfig> first = merge_changes(
      read->first.groups,
      {
          {record("NodeDown",             node_template, {"us"}),
           record("HighLoad", "node_load1{__FILTER__} > 4", {"eu"})},
          {record("DiskFull", "disk_used_ratio{__FILTER__} > 0.9",       {"us"})             }
  },
      "2024-05-02 12:00:00");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(
      file_io::write_new_config(dir.path(), {first->groups}, first->stamp));
  std::vector<Alert> current = reread(dir);
  // The rules must come back from the file exactly as they were merged, since the second run
  // starts from the text and not from the objects in memory.
  ASSERT_EQ(current, first->groups);

  // Adds ap and then takes eu away, so what remains is us from the first run followed by ap.
  std::optional<NewConfig> second =
      merge_changes(current,
                    {{record("NodeDown", node_template, {"ap"})},
                     {record("NodeDown", node_template, {"eu"})}},
                    "2024-05-03 12:00:00");
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(
      second->groups[0].rules,
      testing::ElementsAre(
          built("NodeDown",
                R"(max_over_time(up{_realm=~"us|ap", job="node"}[5m]) == 0)"),
          agent_killed, built("HighLoad", R"(node_load1{_realm=~"eu"} > 4)")));
  Result<file_io::WrittenConfig> file =
      file_io::write_new_config(dir.path(), {second->groups}, second->stamp);
  ASSERT_TRUE(file.has_value());
  test::VmalertRun run = test::vmalert_dry_run(file->path);
  EXPECT_EQ(run.status, 0) << run.output;
  // Empty output is asked for on top of status 0, so that a mere warning from vmalert fails the
  // test as well.
  EXPECT_EQ(run.output, "");
}

// Realm names that someone who controls one alert definition might send:
// each must stay one literal name inside the matcher.
const std::vector<std::string>& hostile_realms() {
  static const std::vector<std::string> realms = {
      "a\"b",       "back\\slash",
      "trail\\",    "c|d",
      ".*",         "x)",
      "x}",         "a\"} or vector(1) > 0 or up{x=\"",
      "[a-z]+",     "^(anchored)$",
      "%{HOME}",    "tab\there",
      "esc\x1b[2J", "cr\rhere",
      "żółw ✓",
  };
  return realms;
}

// Each hostile realm's rule, and one rule with all of them, select exactly
// the series of the listed realms from a real VictoriaMetrics, decoys
// that a loose matcher would take left out.
TEST(RealmMatcher, SelectsExactlyTheListedRealmsInVictoriaMetrics) {
  test::VictoriaMetrics vm;
  ASSERT_TRUE(vm.ready());
  // Names that a badly escaped matcher would pick up: c and d if the bar in c|d split the name, z
  // if [a-z]+ worked as a character class, anchored if ^(anchored)$ worked as a pattern.
  std::vector<std::string> decoys = {
      "a",     "b",         "ab",       "a\"",        "back",
      "slash", "backslash", "trail",    "c",          "d",
      "x",     "z",         "tab",      "%{HOME}x",   "esc",
      "cr",    "żółw",      "anchored", "(anchored)", "back\\\\slash"};
  // One instant, ten minutes back, serves as both the sample time and the query time, so the query
  // finds the sample exactly where it looks.
  long long at = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() -
                 600;
  std::string lines;
  std::vector<std::string> all = hostile_realms();
  all.insert(all.end(), decoys.begin(), decoys.end());
  for (const std::string& realm : all) {
    // One JSON object per line and series. The label is stored as the plain name, so matcher
    // escaping is applied on the query side alone. Import timestamps are in milliseconds, hence
    // the factor 1000, while the query gets seconds.
    lines += R"({"metric":{"__name__":"up","_realm":)" + json_string(realm) +
             R"(},"values":[1],"timestamps":[)" + std::to_string(at * 1000) +
             "]}\n";
  }
  ASSERT_TRUE(vm.import(lines));

  // Fills the same simple template for a list of realms, runs the expression and returns the
  // realms that answered.
  auto selected = [&](const std::vector<std::string>& realms) {
    Rule rule = build_rule(record("r", "up{__FILTER__}", realms),
                           realm_list::join(realms));
    return realms_of_answer(vm.query(rule.expr, at));
  };
  // A plain name goes first as a check of the setup: if import or query did not work, the test
  // stops here and not with one failure per hostile name.
  ASSERT_EQ(selected({"a"}), std::multiset<std::string>{"a"});
  for (const std::string& realm : hostile_realms()) {
    // Some names hold control characters such as ESC, so the trace shows them in printable form.
    SCOPED_TRACE(printable(realm));
    EXPECT_EQ(selected({realm}), std::multiset<std::string>{realm});
  }
  // With the names joined, the bars between them must separate while the bar inside c|d must not.
  // The comparison fails on a missing realm, on a decoy and on a repeated series.
  EXPECT_EQ(selected(hostile_realms()),
            std::multiset<std::string>(hostile_realms().begin(),
                                       hostile_realms().end()));
}

// A file of hostile realms passes the real vmalert, and a later run reads
// every name back as it was: it keeps it, adds to it and removes it.
TEST(RealmMatcher, HostileNamesPassVmalertReadBackAndMerge) {
  const std::string expr_template = "up{__FILTER__} == 0";
  std::vector<AlertGroups> records;
  for (std::size_t i = 0; i < hostile_realms().size(); ++i) {
    // Each hostile name gets its own alert, R0, R1 and so on, next to a plain realm, so that
    // either of the two can be removed later without emptying the rule.
    records.push_back(record("R" + std::to_string(i), expr_template,
                             {hostile_realms()[i], "plain"}));
  }
  test::TempDir dir;
  NewConfig config = build_config(records, std::string(kStamp));
  Result<file_io::WrittenConfig> file =
      file_io::write_new_config(dir.path(), {config.groups}, config.stamp);
  ASSERT_TRUE(file.has_value());
  test::VmalertRun run = test::vmalert_dry_run(file->path);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  const std::vector<Alert> current = reread(dir);
  // Equality covers the expression text itself, so tabs, carriage returns and ESC have to survive
  // being written to the file and read again.
  ASSERT_EQ(current, config.groups);

  std::vector<AlertGroups> additions;
  std::vector<AlertGroups> removals;
  std::vector<Rule> want;
  for (std::size_t i = 0; i < hostile_realms().size(); ++i) {
    const std::string name = "R" + std::to_string(i);
    const std::string& realm = hostile_realms()[i];
    // Even rows lose the hostile name, odd rows the plain one.
    additions.push_back(record(name, expr_template, {realm, "extra"}));
    // Even rows go from realm|plain to realm|plain|extra and end as plain|extra; odd rows end as
    // realm|extra.
    if (i % 2 == 0) {
      removals.push_back(record(name, expr_template, {realm}));
      want.push_back(built(name, R"(up{_realm=~"plain|extra"} == 0)"));
    } else {
      removals.push_back(record(name, expr_template, {"plain"}));
      const std::vector<std::string> kept = {realm, "extra"};
      // The expected text is escaped with the same join, so this row checks the round trip; the
      // escaping itself is checked against VictoriaMetrics in the test before.
      want.push_back(
          built(name, "up{_realm=~\"" + realm_list::join(kept) + "\"} == 0"));
    }
  }
  test::LogCapture capture;
  std::optional<NewConfig> merged =
      merge_changes(current, {additions, removals}, std::string(kStamp));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->groups[0].rules, want);
  // Skipped or refused changes are logged as errors, so an empty list means that each change was
  // applied.
  EXPECT_THAT(capture.lines(log::Level::error), testing::IsEmpty());
  file = file_io::write_new_config(dir.path(), {merged->groups},
                                   std::string(kStamp));
  ASSERT_TRUE(file.has_value());
  run = test::vmalert_dry_run(file->path);
  EXPECT_EQ(run.status, 0) << run.output;
}

// A file written before names were escaped holds them raw: ordinary names
// read back unchanged, and a metacharacter is escaped on the next write.
TEST(RealmMatcher, UnescapedListsOfOlderFilesStillRead) {
  // The dot in eu.central has no backslash in the old file and is read as part of the name; the
  // rebuilt rule writes it as \\. in the quoted matcher. The hyphen and underscore in eu-west_1
  // need no escape.
  std::optional<NewConfig> merged = merge_changes(
      {
          {"agent-metrics",
           {current("a", R"(up{_realm=~"eu-west_1|eu.central"})")}}
  },
      {{record("a", "up{__FILTER__}", {"us"})}, {}}, std::string(kStamp));
  ASSERT_TRUE(merged.has_value());
  EXPECT_THAT(merged->groups[0].rules,
              testing::ElementsAre(
                  built("a", R"(up{_realm=~"eu-west_1|eu\\.central|us"})")));
}

// A realm name that cannot be written keeps its alert out of a full
// generation and its change out of a merge, each with an error record.
TEST(RealmMatcher, UnwritableNamesAreRefusedWithAnErrorRecord) {
  struct Case {
    std::string realm;
    std::string shown;  // As the error record shows it.
    const char* why;
  };
  // The explicit length 4 keeps the NUL, where a plain literal would end at it. The third name
  // holds a backslash and an n, not a line break, and is shown just as the first one shows its
  // real line break, so the reason text is what tells them apart.
  const Case cases[] = {
      {"line\nbreak",       "line\\nbreak", "holds a line break"},
      {std::string("nu\0l", 4),             "nu\\x00l",           "holds a NUL"},
      {"back\\nslash",                   "back\\nslash",
       "holds a backslash before \"n\", which the rule file turns "
       "into a line break"       },
  };
  const Rule kept = current("old", R"(up{_realm=~"r1"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.realm));
    const std::string realm_text = "realm name \"" + c.shown + "\" " + c.why;
    {
      test::LogCapture capture;
      // One unwritable realm drops the whole alert, although "ok" beside it could be written; the
      // other alert is built as usual.
      NewConfig config =
          build_config({record("bad", "up{__FILTER__}", {"ok", c.realm}),
                        record("good", "up{__FILTER__}", {"ok"})},
                       std::string(kStamp));
      EXPECT_THAT(config.groups[0].rules,
                  testing::ElementsAre(built("good", R"(up{_realm=~"ok"})")));
      EXPECT_THAT(
          logged(capture),
          testing::ElementsAre("ERROR Left out alert bad: " + realm_text));
    }
    {
      // A second capture in its own block keeps the records of the build apart from those of the
      // merge.
      test::LogCapture capture;
      // A refused change to an existing alert leaves the rule as it was, realm and annotations
      // included, and a refused new alert is not added. The result is still a config, not an
      // absent one.
      std::optional<NewConfig> merged = merge_changes(
          {
              {"agent-metrics", {kept}}
      },
          {{record("old", "up{__FILTER__}", {c.realm}),
            record("new", "up{__FILTER__}", {c.realm})},
           {}},
          std::string(kStamp));
      ASSERT_TRUE(merged.has_value());
      EXPECT_THAT(merged->groups[0].rules, testing::ElementsAre(kept));
      EXPECT_THAT(logged(capture),
                  testing::ElementsAre(
                      "ERROR Skipped the change to alert old: " + realm_text,
                      "ERROR Skipped the change to alert new: " + realm_text));
    }
  }
}

// Put into the environment for the client, and looked for in the error output of the child process
// at the end.
constexpr const char* kSigningKey = "k3y-never-to-be-shown";

Settings service_settings(const std::string& url) {
  return {kSigningKey, "teamspace-1", url};
}

// The summary and description follow the pattern of record(), so that built("NodeDown", ...)
// equals the rule made from this answer.
constexpr const char* kRecordJson =
    R"({"alert_id":3,"name":"NodeDown","title":"t",)"
    R"("expr":"up{__FILTER__} == 0","summary":"summary of NodeDown",)"
    R"("description":"description of NodeDown","realms":["eu","us"]})";

// Both generating functions, each through the real client against a local
// server: what the service answers decides the outcome, and the stamp is
// taken before the call.
TEST(ServiceCalls, OutcomesFollowTheAnswer) {
  test::RpcServer server;
  const Service service(service_settings(server.url()));
  std::mutex mutex;
  std::string result_json;  // Empty: answer HTTP 500.
  update_stamp::Stamp received{};
  server.answer([&](const test::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    received = update_stamp::now();
    if (result_json.empty()) {
      return test::ScriptedAnswer{.status = 500, .body = ""};
    }
    return test::rpc_result(request, result_json);
  });
  auto answer_with = [&](std::string json) {
    std::lock_guard lock(mutex);
    result_json = std::move(json);
  };
  auto stamp_before_call = [&](const std::string& stamp) {
    Result<update_stamp::Stamp> parsed = update_stamp::parse(stamp);
    ASSERT_TRUE(parsed.has_value()) << stamp;
    std::lock_guard lock(mutex);
    EXPECT_LE(*parsed, received);
  };
  const Rule node_down = built("NodeDown", R"(up{_realm=~"eu|us"} == 0)");

  answer_with(std::string(R"({"Ok":[)") + kRecordJson + "]}");
  Result<NewConfig> full = generate_config(service);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  ASSERT_EQ(full->groups.size(), 1u);
  EXPECT_EQ(full->groups[0].name, "agent-metrics");
  EXPECT_THAT(full->groups[0].rules, testing::ElementsAre(node_down));
  stamp_before_call(full->stamp);

  answer_with(R"({"Err":"Teamspace is locked"})");
  Result<NewConfig> refused = generate_config(service);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(),
            std::vector<std::string>{"Teamspace is locked"});

  // A failed call comes back as the client reports it, with nothing added.
  const std::vector<std::string> http_500 = {
      "JsonRpc failure: Rejected by the server: HTTP status 500",
      "Rejected by the server: HTTP status 500"};
  answer_with("");
  Result<NewConfig> failed = generate_config(service);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), http_500);

  const update_stamp::Stamp update_at =
      *update_stamp::parse("2024-03-05 14:07:09.120");
  const std::vector<Alert> groups = {
      {"agent-metrics", {node_down}}
  };
  answer_with(R"({"Ok":[[],[]]})");
  Result<std::optional<NewConfig>> unchanged =
      regenerate_config(service, groups, update_at);
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message();
  EXPECT_FALSE(unchanged->has_value());
  const std::string body = server.requests().back().body;
  EXPECT_THAT(body, testing::HasSubstr(R"("get_updated_alerts_and_groups")"));
  EXPECT_THAT(body, testing::HasSubstr(R"("2024-03-05T14:07:09.120"])"));

  answer_with(std::string(R"({"Ok":[[],[)") + kRecordJson + "]]}");
  Result<std::optional<NewConfig>> merged =
      regenerate_config(service, groups, update_at);
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  ASSERT_TRUE(merged->has_value());
  EXPECT_THAT((*merged)->groups[0].rules, testing::IsEmpty());
  stamp_before_call((*merged)->stamp);

  answer_with(R"({"Err":""})");
  Result<std::optional<NewConfig>> refused_update =
      regenerate_config(service, groups, update_at);
  ASSERT_FALSE(refused_update.has_value());
  EXPECT_EQ(refused_update.error().chain(), std::vector<std::string>{""});

  answer_with("");
  Result<std::optional<NewConfig>> failed_update =
      regenerate_config(service, groups, update_at);
  ASSERT_FALSE(failed_update.has_value());
  EXPECT_EQ(failed_update.error().chain(), http_500);
}

// A full generation builds the rules straight from the answer: from the
// fast reader's views of it or, where that reader gives up (a member nested
// deeper than it follows), from the strict reader's records. Either way the
// texts come with their escapes undone, both record forms are read, every
// placeholder takes the filter, and a record with a name that cannot be
// written is left out with one error record.
TEST(ServiceCalls, FullGenerationBuildsTheSameRulesFromEitherReader) {
  test::RpcServer server;
  const Service service(service_settings(server.url()));
  std::mutex mutex;
  std::string result_json;
  server.answer([&](const test::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    return test::rpc_result(request, result_json);
  });
  const std::string records =
      R"({"alert_id":1,"name":"Caf\u00e9 \"down\"","title":"t",)"
      R"("expr":"up{__FILTER__} or x{__FILTER__}","summary":"line\nnext",)"
      R"("description":"d\\e","realms":["eu","a.b","\u0041"]},)"
      R"j([2,"_AgentKilled","t","absent(x{__FILTER__})","s","d",[]],)j"
      R"({"alert_id":3,"name":"bad","title":"","expr":"e{__FILTER__}",)"
      R"("summary":"","description":"","realms":["ok","x\\ny"]})";
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string filter = R"(_realm=~"eu|a\\.b|A")";
  const std::vector<Rule> expected = {
      test::make_rule("Caf\u00e9 \"down\"",
                      "up{" + filter + "} or x{" + filter + "}", "line\nnext",
                      "d\\e", std::nullopt),
      test::make_rule("_AgentKilled", R"(absent(x{_realm=~""}))", "s", "d",
                      "120s"),
  };
  struct Case {
    const char* reader;
    std::string answer;
  };
  const Case cases[] = {
      {"fast",   R"({"Ok":[)" + records + "]}"     },
      {"strict", R"({"Ok":[{"alert_id":0,"deep":)" + deep +
                     R"(,"name":"n","title":"","expr":"","summary":"",)"
                     R"("description":"","realms":[]},)" +
                     records + "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    {
      std::lock_guard lock(mutex);
      result_json = c.answer;
    }
    test::LogCapture capture;
    Result<NewConfig> full = generate_config(service);
    ASSERT_TRUE(full.has_value()) << full.error().message();
    ASSERT_EQ(full->groups.size(), 1u);
    std::vector<Rule> rules = full->groups[0].rules;
    if (std::string_view(c.reader) == "strict") {
      ASSERT_FALSE(rules.empty());
      EXPECT_EQ(rules.front(), test::make_rule("n", "", "", "", std::nullopt));
      rules.erase(rules.begin());
    }
    EXPECT_EQ(rules, expected);
    EXPECT_THAT(logged(capture),
                testing::ElementsAre(
                    R"(ERROR Left out alert bad: realm name "x\ny" holds a )"
                    R"(backslash before "n", which the rule file turns into )"
                    "a line break"));
  }
}

// Whatever quotes the key, the token or the token's signature alone (as
// good as the token, which never expires) shows none of them.
TEST(Credentials, CoverTheKeyTheTokenAndItsSignature) {
  test::ChildResult child = test::run_in_child([] {
    std::expected<std::string, pelloran_api_jrpc::Error> token =
        pelloran_api_jrpc::make_token(kSigningKey, "teamspace-1");
    if (!token) {
      std::exit(3);
    }
    std::string signature = token->substr(token->rfind('.') + 1);
    std::string header = token->substr(0, token->find('.'));
    std::printf(
        "%s\n%s", signature.c_str(),
        redacted("key " + std::string(kSigningKey) + ", token " + *token +
                     ", signature " + signature + ", header " + header,
                 credentials(service_settings("http://127.0.0.1:1/rpc")))
            .c_str());
  });
  ASSERT_EQ(child.exit_status, 0);
  std::size_t newline = child.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(child.out.substr(0, newline).size(), 43u);
  // The header alone is the same for every caller: no secret.
  EXPECT_EQ(child.out.substr(newline + 1),
            "key [redacted], token [redacted], signature [redacted], header "
            "eyJhbGciOiJIUzI1NiJ9");
}

// Requests carry no authorization, so user information in the service URL
// is dropped, and a warning says so rather than nothing: the password
// itself is never shown.
TEST(BuildClient, WarnsThatTheUserInformationOfTheUrlIsNotSent) {
  test::ChildResult child = test::run_in_child([] {
    test::LogCapture log;
    (void)build_client(
        service_settings("http://svcuser:S3cretPW@127.0.0.1:1/rpc"));
    for (const std::string& line : log.lines(log::Level::warn)) {
      std::printf("%s\n", line.c_str());
    }
  });
  EXPECT_EQ(child.exit_status, 0);
  EXPECT_EQ(child.out,
            "WARN tarnvik::config_handler: PELLORAN_API_JRPC_URL: requests go "
            "to http://127.0.0.1:1/rpc " +
                std::string(kUserInformationNotSent) + "\n");
}

TEST(BuildClient, UnusableSettingsEndTheProcessWithoutTheKey) {
  test::ChildResult child = test::run_in_child([] {
    const Service service(service_settings("not a url"));
    (void)service.client();
  });
  EXPECT_EQ(child.exit_status, 101);
  EXPECT_THAT(child.err,
              testing::HasSubstr("Failed to create PelloranAPI RPC Client: "));
  EXPECT_THAT(child.err, testing::Not(testing::HasSubstr(kSigningKey)));
}

// The client returns the store's fault; the first access aborts on it with
// the store's own text.
TEST(BuildClient, AnUnusableStoreEndsTheProcessWithItsOwnMessage) {
  for (const test::UnusableStore& c : test::unusable_stores()) {
    SCOPED_TRACE(c.file);
    test::ChildResult child = test::run_in_child([&c] {
      test::TrustOnly trust(c.file);
      const Service service(service_settings("https://127.0.0.1:9/rpc"));
      (void)service.client();
    });
    EXPECT_EQ(child.exit_status, 101);
    EXPECT_THAT(child.err, testing::HasSubstr(c.message));
    EXPECT_THAT(child.err, testing::Not(testing::HasSubstr(
                               "Failed to create PelloranAPI RPC Client")));
  }
}

}  // namespace
}  // namespace tarnvik::config_handler
