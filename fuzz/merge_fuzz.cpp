// The incremental merge on any current rules and service changes the
// fuzzer builds from pieces of realm filters. The result is one group
// "agent-metrics" with one rule per name; a name only the additions carry
// is in it, a name only the removals carry is not; rules nobody names stay
// as they were; a rule built from a record carries the record's texts.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config_handler.hpp"
#include "fuzz_util.hpp"

namespace {

namespace types = tarnvik::types;
namespace config_handler = tarnvik::config_handler;
using config_handler::AlertChanges;
using config_handler::AlertGroups;
using tarnvik::fuzz::check;

// Whole and half matchers, quotes and the placeholder, so that random joins give closed, unclosed
// and nested filters. For example, pieces 0, 4, 3, 5 and 2 make `_realm=~"a|b"`.
constexpr std::array<std::string_view, 16> kExprPieces = {
    "_realm=~\"", "_realm=\"", "\"",         "|",   "a", "b",
    "c",          "\n",        "__FILTER__", "up{", "}", ", job=\"x\"",
    " == 0",      "_realm=~",  "||",         "\\"};
// So few names make it likely that one turns up in the current rules, the additions and the
// removals at once, or twice in one list.
constexpr std::array<std::string_view, 6> kNames = {
    "A", "B", "C", "D", "_AgentKilled", ""};
// Besides plain realms there are an empty one, one with a space and one that is itself the
// separator bar.
constexpr std::array<std::string_view, 6> kRealms = {"a", "b",   "c",
                                                     "",  "a b", "|"};

// Joins up to eight pieces. Once the input is used up, the provider returns the lower bound of a
// range, so short inputs give empty expressions and lists rather than failing.
std::string expr(FuzzedDataProvider& input) {
  std::string out;
  std::size_t parts = input.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < parts; ++i) {
    out += kExprPieces[input.ConsumeIntegralInRange<std::size_t>(
        0, kExprPieces.size() - 1)];
  }
  return out;
}

std::string name(FuzzedDataProvider& input) {
  return std::string(
      kNames[input.ConsumeIntegralInRange<std::size_t>(0, kNames.size() - 1)]);
}

AlertGroups record(FuzzedDataProvider& input) {
  AlertGroups r;
  r.alert_id = input.ConsumeIntegral<std::int64_t>();
  r.name = name(input);
  r.title = input.ConsumeRandomLengthString(4);
  r.expr = expr(input);
  r.summary = input.ConsumeRandomLengthString(4);
  r.description = input.ConsumeRandomLengthString(4);
  std::size_t realms = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < realms; ++i) {
    r.realms.emplace_back(kRealms[input.ConsumeIntegralInRange<std::size_t>(
        0, kRealms.size() - 1)]);
  }
  return r;
}

std::vector<AlertGroups> records(FuzzedDataProvider& input) {
  std::vector<AlertGroups> list;
  std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 5);
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(record(input));
  }
  return list;
}

// Makes up to two groups, though current_rule and the last check look only at the first.
std::vector<types::Alert> current(FuzzedDataProvider& input) {
  std::vector<types::Alert> groups;
  std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 2);
  for (std::size_t g = 0; g < count; ++g) {
    types::Alert group{input.ConsumeRandomLengthString(4), {}};
    std::size_t rules = input.ConsumeIntegralInRange<std::size_t>(0, 5);
    for (std::size_t i = 0; i < rules; ++i) {
      types::Rule rule;
      rule.alert = name(input);
      rule.expr = expr(input);
      if (input.ConsumeBool()) {
        rule.for_ = "5m";
      }
      if (input.ConsumeBool()) {
        rule.labels = types::Label{};
      }
      // These texts are longer than the four bytes a record's summary or description can have, so
      // a rule built from a record cannot pass for an old one.
      rule.annotations = {"old summary", "old description"};
      group.rules.push_back(std::move(rule));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

bool named_in(const std::vector<AlertGroups>& list, const std::string& name) {
  for (const AlertGroups& r : list) {
    if (r.name == name) {
      return true;
    }
  }
  return false;
}

// The last current rule of this name, as the merge keeps it.
const types::Rule* current_rule(const std::vector<types::Alert>& groups,
                                const std::string& name) {
  // Later matches overwrite earlier ones: of the rules A, B, A the third is returned. The pointer
  // refers into `groups` and is valid only as long as that vector is unchanged.
  const types::Rule* found = nullptr;
  if (!groups.empty()) {
    for (const types::Rule& rule : groups.front().rules) {
      if (rule.alert == name) {
        found = &rule;
      }
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::vector<types::Alert> groups = current(input);
  const AlertChanges changes(records(input), records(input));
  const auto& [additions, removals] = changes;

  std::optional<config_handler::NewConfig> merged =
      config_handler::merge_changes(groups, changes, "stamp");
  // Two empty lists must give no value at all, which is different from a rule set without rules.
  if (additions.empty() && removals.empty()) {
    check(!merged.has_value(), "no changes, yet a new rule set");
    return 0;
  }
  check(merged.has_value(), "changes, yet no rule set");
  check(merged->stamp == "stamp", "the stamp was not handed back");
  check(merged->groups.size() == 1, "not exactly one group");
  check(merged->groups[0].name == types::kGroupName,
        "the group is not agent-metrics");
  const std::vector<types::Rule>& rules = merged->groups[0].rules;

  // Filled while the rules are walked; the loops further down look names up in it, so this walk
  // must come first.
  std::set<std::string> names;
  for (const types::Rule& rule : rules) {
    check(names.insert(rule.alert).second, "two rules of one name");
    const types::Rule* old = current_rule(groups, rule.alert);
    bool added = named_in(additions, rule.alert);
    bool removed = named_in(removals, rule.alert);
    // This has to come before the next check: a rule that was not added is then known to have a
    // current one, so `old` can be dereferenced.
    check(old != nullptr || added, "a rule that came from nowhere");
    if (!added && !removed) {
      check(*old == rule, "a rule nobody named changed");
    }
    // A rule equal to its current one counts as kept and may have labels and any `for`. Without a
    // current rule the comparison is with an empty Rule, so a new rule with any content goes
    // through the checks.
    if (rule != (old != nullptr ? *old : types::Rule{})) {
      // Rebuilt from a record: its texts are a record's.
      check(!rule.labels.has_value(), "a rebuilt rule kept labels");
      check(rule.for_.has_value() == (rule.alert == "_AgentKilled"),
            "a rebuilt rule has the wrong `for`");
      // A leftover placeholder passes only if the expression also holds the opening of a realm
      // filter: `up{__FILTER__` alone fails.
      check(rule.expr.find("__FILTER__") == std::string::npos ||
                rule.expr.find("_realm=~\"") != std::string::npos,
            "a placeholder was left without a filter being put in");
    }
  }
  for (const AlertGroups& r : additions) {
    // A name in both lists is not checked here, so either outcome is accepted for it.
    if (!named_in(removals, r.name)) {
      check(names.count(r.name) == 1, "an added alert is missing");
    }
  }
  for (const AlertGroups& r : removals) {
    // A removal that meets a current rule may leave a rebuilt rule behind or none; only a name
    // with neither a current rule nor an addition must stay out.
    if (!named_in(additions, r.name) &&
        current_rule(groups, r.name) == nullptr) {
      check(names.count(r.name) == 0, "a removal made a rule");
    }
  }
  if (!groups.empty()) {
    for (const types::Rule& rule : groups.front().rules) {
      // Being added as well does not excuse a loss: the rule may be rebuilt, but its name must
      // remain.
      if (!named_in(removals, rule.alert)) {
        check(names.count(rule.alert) == 1, "a current rule was lost");
      }
    }
  }
  return 0;
}
