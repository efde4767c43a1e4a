#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "rules/types.hpp"

// What replacing one rule set by another changes, rule by rule and keyed by
// the rule's name.
namespace tarnvik::rule_diff {

enum class Kind { added, removed, changed };

// A field of a changed rule with its old and new value as text: absent
// when the rule has no such field (no `for`, no labels), the realm list as
// written, the labels as "severity: S, type: T[, value: V]".
struct FieldChange {
  // "realms", "expr", "summary", "description", "for", "labels".
  std::string field;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  bool operator==(const FieldChange&) const = default;
};

struct Entry {
  Kind kind = Kind::added;
  std::string name;
  std::string realms;                // Of an added rule.
  std::vector<FieldChange> changes;  // Of a changed rule.
  bool operator==(const Entry&) const = default;
};

struct RuleDiff {
  // Added and changed rules in the new set's order, then the removed ones
  // in the old set's order.
  std::vector<Entry> entries;
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t changed = 0;
  std::size_t unchanged = 0;
};

// Compares by name; of two old rules with the same name the later counts.
// Realms compare as sets, so a merge that reorders them changes nothing; an
// expression that differs only in its realms counts as a realm change.
RuleDiff diff_rules(const std::vector<types::Rule>& old_rules,
                    const std::vector<types::Rule>& new_rules);

// One block per entry ("+ NAME", "- NAME", "~ NAME"), then "N added, M
// removed, K changed, U unchanged". Below a changed rule, each changed
// field as "    field: OLD -> NEW", or, when either value spans lines, as
// "    field:" and one "      - " line per old line and one "      + " line
// per new line. Names and values are made printable.
std::string render_diff(const RuleDiff& diff);

}  // namespace tarnvik::rule_diff
