/*
 * Compares two rule sets by alert name and prints the result as text. diff_rules indexes the old
 * rules, walks the new ones to record added and changed entries, then walks the old names again
 * for the removed ones. For a name found on both sides, changed_fields compares the realm list as
 * a set and the rest of the expression with that list blanked out, so a realm edit does not also
 * show up as an expression edit. render_diff works from the finished RuleDiff alone and passes
 * names and values through printable.
 */
#include "rules/rule_diff.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "rules/realm_list.hpp"
#include "util/error.hpp"

namespace tarnvik::rule_diff {
namespace {

// Stops before the optional "~", so one search finds both `_realm="..."` and `_realm=~"..."`.
constexpr std::string_view kMatcher = "_realm=";

// The names of a list as written, escapes undone, in one order.
std::vector<std::string> realm_set(std::string_view list) {
  realm_list::RealmSet set;
  set.insert_pieces(list);
  // The set holds views into `list` or into strings it owns itself, so the names are copied out
  // before it goes away.
  std::vector<std::string> realms(set.members().begin(), set.members().end());
  // Sorted, "b|a" and "a|b" give equal vectors.
  std::sort(realms.begin(), realms.end());
  return realms;
}

// `expr` with every matcher that holds exactly `realms` emptied, so two
// expressions compare apart from their realms.
std::string without_realms(const std::string& expr,
                           const std::optional<std::string>& realms) {
  if (!realms || realms->empty()) {
    return expr;
  }
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = expr.find(kMatcher); at != std::string::npos;
       at = expr.find(kMatcher, from)) {
    // With realms "a|b", `up{_realm=~"a|b"}` becomes `up{_realm=~""}`; a matcher holding "a|bc"
    // stays, as the character after the compared text must be the closing quote.
    std::size_t quote = at + kMatcher.size();
    if (quote < expr.size() && expr[quote] == '~') {
      ++quote;
    }
    std::size_t body = quote + 1;
    // `quote` is inside the text here, so `body` is at most its size, which std::string::compare
    // accepts without throwing.
    if (quote < expr.size() && expr[quote] == '"' &&
        expr.compare(body, realms->size(), *realms) == 0 &&
        body + realms->size() < expr.size() &&
        expr[body + realms->size()] == '"') {
      out.append(expr, from, body - from);
      // Left on the closing quote, which goes out with the next piece.
      from = body + realms->size();
    } else {
      out.append(expr, from, quote - from);
      from = quote;
    }
  }
  out.append(expr, from);
  return out;
}

// The realm list text of `expr` as a string of its own.
std::optional<std::string> realms_text(const realm_list::RealmReader& reader,
                                       const std::string& expr) {
  std::optional<std::string_view> realms = reader.realms_of(expr);
  if (!realms) {
    return std::nullopt;
  }
  return std::string(*realms);
}

std::string shown(const std::optional<std::string>& value) {
  if (!value || value->empty()) {
    return "(none)";
  }
  return printable(*value);
}

std::optional<std::string> labels_text(
    const std::optional<types::Label>& labels) {
  if (!labels) {
    return std::nullopt;
  }
  std::string text =
      "severity: " + std::string(types::spelling(labels->severity)) +
      ", type: " + std::string(types::spelling(labels->type));
  // An empty value still prints ", value: ", which tells it from an absent one.
  if (labels->value) {
    text += ", value: " + *labels->value;
  }
  return text;
}

bool spans_lines(const std::optional<std::string>& value) {
  return value && value->find('\n') != std::string::npos;
}

// Each line of `value` below the field, marked `mark`; none when absent.
void add_lines(std::string& out, std::string_view mark,
               const std::optional<std::string>& value) {
  if (!value) {
    return;
  }
  std::string_view rest = *value;
  while (true) {
    // At the last line `end` is npos and substr takes all that is left. "a\n" gives two lines, the
    // second empty.
    std::size_t end = rest.find('\n');
    out += "      ";
    out += mark;
    out += printable(rest.substr(0, end));
    out += "\n";
    if (end == std::string_view::npos) {
      return;
    }
    rest.remove_prefix(end + 1);
  }
}

void add_change(std::string& out, const FieldChange& change) {
  out += "    " + change.field + ":";
  // One value with a line break puts both in the block form, so old and new can be read line
  // against line.
  if (spans_lines(change.old_value) || spans_lines(change.new_value)) {
    out += "\n";
    add_lines(out, "- ", change.old_value);
    add_lines(out, "+ ", change.new_value);
    return;
  }
  out +=
      " " + shown(change.old_value) + " -> " + shown(change.new_value) + "\n";
}

std::vector<FieldChange> changed_fields(const realm_list::RealmReader& reader,
                                        const types::Rule& before,
                                        const types::Rule& after) {
  std::vector<FieldChange> changes;
  std::optional<std::string> old_realms = realms_text(reader, before.expr);
  std::optional<std::string> new_realms = realms_text(reader, after.expr);
  // The sets decide, yet the lists are recorded as written. An expression without a realm matcher
  // and one with an empty list compare equal here; the comparison of the expressions below tells
  // them apart.
  if (realm_set(old_realms.value_or("")) !=
      realm_set(new_realms.value_or(""))) {
    changes.push_back(
        {"realms", old_realms.value_or(""), new_realms.value_or("")});
  }
  // Each side is blanked with its own list: `_realm=~"a"` and `_realm=~"a|b"` both become
  // `_realm=~""`, so only a difference elsewhere counts.
  if (without_realms(before.expr, old_realms) !=
      without_realms(after.expr, new_realms)) {
    changes.push_back({"expr", before.expr, after.expr});
  }
  if (before.annotations.summary != after.annotations.summary) {
    changes.push_back(
        {"summary", before.annotations.summary, after.annotations.summary});
  }
  if (before.annotations.description != after.annotations.description) {
    changes.push_back({"description", before.annotations.description,
                       after.annotations.description});
  }
  if (before.for_ != after.for_) {
    changes.push_back({"for", before.for_, after.for_});
  }
  if (before.labels != after.labels) {
    changes.push_back(
        {"labels", labels_text(before.labels), labels_text(after.labels)});
  }
  return changes;
}

}  // namespace

RuleDiff diff_rules(const std::vector<types::Rule>& old_rules,
                    const std::vector<types::Rule>& new_rules) {
  // The keys are views into the names in `old_rules`, which must stay as they are while the map is
  // in use.
  std::unordered_map<std::string_view, const types::Rule*> old_by_name;
  std::vector<std::string_view> old_order;
  for (const types::Rule& rule : old_rules) {
    auto [where, inserted] = old_by_name.try_emplace(rule.alert, &rule);
    if (inserted) {
      old_order.push_back(rule.alert);
    } else {
      where->second = &rule;
    }
  }
  const realm_list::RealmReader reader;
  RuleDiff diff;
  std::unordered_set<std::string_view> kept;
  for (const types::Rule& rule : new_rules) {
    auto found = old_by_name.find(rule.alert);
    if (found == old_by_name.end()) {
      diff.entries.push_back({Kind::added,
                              rule.alert,
                              realms_text(reader, rule.expr).value_or(""),
                              {}});
      ++diff.added;
      continue;
    }
    // Marked before the comparison, so an unchanged rule is not reported as removed below.
    kept.insert(rule.alert);
    std::vector<FieldChange> changes =
        changed_fields(reader, *found->second, rule);
    if (changes.empty()) {
      ++diff.unchanged;
      continue;
    }
    diff.entries.push_back({Kind::changed, rule.alert, "", std::move(changes)});
    ++diff.changed;
  }
  // Walks `old_order`, as the map's own iteration order is unspecified.
  for (std::string_view name : old_order) {
    if (!kept.contains(name)) {
      diff.entries.push_back({Kind::removed, std::string(name), "", {}});
      ++diff.removed;
    }
  }
  return diff;
}

std::string render_diff(const RuleDiff& diff) {
  std::string out;
  for (const Entry& entry : diff.entries) {
    switch (entry.kind) {
      case Kind::added:
        out += "+ " + printable(entry.name) + "\n";
        out += "    realms: " + shown(entry.realms) + "\n";
        break;
      case Kind::removed:
        out += "- " + printable(entry.name) + "\n";
        break;
      case Kind::changed:
        out += "~ " + printable(entry.name) + "\n";
        for (const FieldChange& change : entry.changes) {
          add_change(out, change);
        }
        break;
    }
  }
  out += std::to_string(diff.added) + " added, " +
         std::to_string(diff.removed) + " removed, " +
         std::to_string(diff.changed) + " changed, " +
         std::to_string(diff.unchanged) + " unchanged\n";
  return out;
}

}  // namespace tarnvik::rule_diff
