/*
 * Passes spellings on to the schema and flattens or counts the rules of a list of groups.
 */
#include "rules/types.hpp"

#include "rules/types_schema.hpp"

namespace tarnvik::types {

std::string_view spelling(Severity severity) {
  return schema::spelling(severity);
}

std::string_view spelling(WaitType type) {
  return schema::spelling(type);
}

std::vector<Rule> all_rules(const std::vector<Alert>& groups) {
  std::vector<Rule> rules;
  for (const Alert& group : groups) {
    // Copies each rule, so the result does not depend on `groups` staying alive.
    rules.insert(rules.end(), group.rules.begin(), group.rules.end());
  }
  return rules;
}

std::size_t rule_count(const std::vector<Alert>& groups) {
  std::size_t count = 0;
  for (const Alert& group : groups) {
    count += group.rules.size();
  }
  return count;
}

}  // namespace tarnvik::types
