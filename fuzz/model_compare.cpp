/*
 * Puts the group and rule texts of a model through with_line_breaks, working on the by-value copy
 * it returns. An unset `for` or label value stays unset, so presence never changes.
 */
#include "model_compare.hpp"

#include "fuzz_util.hpp"

namespace tarnvik::fuzz {

types::AlertsYaml as_written(types::AlertsYaml model) {
  auto fix = [](std::string& text) { text = with_line_breaks(text); };
  for (types::Alert& group : model.groups) {
    fix(group.name);
    for (types::Rule& rule : group.rules) {
      fix(rule.alert);
      fix(rule.expr);
      if (rule.for_) {
        fix(*rule.for_);
      }
      if (rule.labels && rule.labels->value) {
        fix(*rule.labels->value);
      }
      fix(rule.annotations.summary);
      fix(rule.annotations.description);
    }
  }
  return model;
}

}  // namespace tarnvik::fuzz
