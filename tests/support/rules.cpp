/*
 * Builds a rule by moving the by-value arguments into it; the annotations are filled by position,
 * summary before description, so their order matters.
 */
#include "support/rules.hpp"

#include <utility>

namespace tarnvik::test {

types::Rule make_rule(std::string alert, std::string expr, std::string summary,
                      std::string description,
                      std::optional<std::string> wait) {
  types::Rule rule;
  rule.alert = std::move(alert);
  rule.expr = std::move(expr);
  rule.for_ = std::move(wait);
  rule.annotations = {std::move(summary), std::move(description)};
  return rule;
}

}  // namespace tarnvik::test
