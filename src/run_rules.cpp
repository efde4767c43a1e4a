#include "run_rules.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "file_io.hpp"
#include "file_names.hpp"
#include "run_state.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnvik::run_rules {
namespace {

constexpr const char* kLogTarget = "tarnvik";

// Whether the merge gives exactly the rules alerts.yml holds, compared as a
// written file would hold them; never after a full generation.
bool merge_changes_nothing(const CurrentFile& file,
                           const config_handler::NewConfig& config) {
  if (!file.held) {
    return false;
  }
  // Texts checked where they came in, as the run's writing of them says.
  utf8::Checked<types::AlertsYaml> fresh =
      file_io::as_written(utf8::Checked<types::AlertsYaml>::of_checked_texts(
          types::AlertsYaml{config.groups}));
  return *fresh == *file.held;
}

// Every old rule against every new one.
rule_diff::RuleDiff full_diff(const std::vector<types::Rule>& old_rules,
                              const std::vector<types::Alert>& groups) {
  return rule_diff::diff_rules(old_rules, types::all_rules(groups));
}

// The same from what a merge touched: the rules it left alone are the same
// on both sides, so only the touched ones are compared.
rule_diff::RuleDiff touched_diff(const config_handler::Touched& touched,
                                 const std::vector<types::Alert>& groups) {
  std::unordered_set<std::string_view> names(touched.names.begin(),
                                             touched.names.end());
  std::vector<types::Rule> after;
  std::size_t total = 0;
  for (const types::Alert& group : groups) {
    total += group.rules.size();
    for (const types::Rule& rule : group.rules) {
      if (names.contains(rule.alert)) {
        after.push_back(rule);
      }
    }
  }
  rule_diff::RuleDiff diff = rule_diff::diff_rules(touched.before, after);
  diff.unchanged += total - after.size();
  return diff;
}

// "Failed to read alerts.yml" names the step alone; this says what in the file
// is at fault (the rule and the field, with its line), when that is known.
void log_causes(const Error& error) {
  std::string why;
  for (const std::string& cause : error.causes()) {
    why += (why.empty() ? "" : ": ") + printable(cause);
  }
  if (!why.empty()) {
    log::info(kLogTarget, "alerts.yml cannot be read: {}", why);
  }
}

}  // namespace

bool wants_diff(const cli::Args& args) {
  return args.dry_run || !args.status_file.empty();
}

// Reads alerts.yml, unless --hard-refresh asks for every rule anew; such a
// run reads it only for what a diff or the status file report. A file that
// cannot be read is logged and leaves a full generation to follow.
CurrentFile read_current(const cli::Args& args) {
  CurrentFile file;
  if (args.hard_refresh) {
    log::info(kLogTarget, "--hard-refresh enabled");
    if (!wants_diff(args)) {
      return file;
    }
  }
  auto read = file_io::read_current_config(args.alert_dir);
  if (!read) {
    if (!args.hard_refresh) {
      // A parse error quotes the file's text, which may hold anything.
      log::error(kLogTarget, "Failed to read alerts.yml because: {}",
                 printable(read.error().message()));
      log_causes(read.error());
    }
    return file;
  }
  auto& [rules, stamp] = *read;
  file.rule_count = types::rule_count(rules.groups);
  // A merge of the one group tells what it touched, so a diff needs no
  // copy of every rule; the check of a reload still owed does.
  bool merge_tells = !args.hard_refresh && rules.groups.size() == 1;
  bool checks_owed_reload =
      !args.hard_refresh && !args.verify_url.empty() &&
      run_state::reload_owed(file_names::reload_marker(args.alert_dir))
          .value_or(false);
  if ((wants_diff(args) && !merge_tells) || checks_owed_reload) {
    file.rules = types::all_rules(rules.groups);
    file.rules_copied = true;
  }
  if (!args.hard_refresh) {
    log::info(kLogTarget, "Updating Previous Config");
    if (args.skip_unchanged) {
      file.held = rules;
    }
    file.config = std::move(rules);
    file.stamp = stamp;
  }
  return file;
}

// Every definition anew, or the service's changes merged into the rules of
// alerts.yml; absent when the service reports none, or, with
// --skip-unchanged, when the merge leaves the rules as they are. The current
// rules move into the merge.
Result<std::optional<config_handler::NewConfig>> new_rules(
    const cli::Args& args, const config_handler::Service& service,
    CurrentFile& file) {
  if (!file.config) {
    if (args.hard_refresh) {
      log::info(kLogTarget, "Generating New Config");
    } else {
      log::warn(kLogTarget, "Generating New Config");
    }
    Result<config_handler::NewConfig> generated =
        config_handler::generate_config(service);
    if (!generated) {
      return fail("Failed to Generate New Config",
                  std::move(generated).error());
    }
    return std::move(*generated);
  }
  Result<std::optional<config_handler::NewConfig>> regenerated =
      config_handler::regenerate_config(service, std::move(file.config->groups),
                                        file.stamp);
  if (!regenerated) {
    return fail("Failed to Update Config", std::move(regenerated).error());
  }
  const std::optional<config_handler::NewConfig>& merged = *regenerated;
  if (!merged ||
      (args.skip_unchanged && merge_changes_nothing(file, *merged))) {
    log::info(kLogTarget, "No Changes required");
    return std::optional<config_handler::NewConfig>();
  }
  return regenerated;
}

// An outage that answers with an empty list must not silence every alert.
Result<void> guard_empty(const cli::Args& args,
                         const std::vector<types::Alert>& new_groups,
                         const CurrentFile& file) {
  bool has_rules = std::ranges::any_of(
      new_groups,
      [](const types::Alert& group) { return !group.rules.empty(); });
  if (has_rules || args.allow_empty) {
    return {};
  }
  std::optional<std::size_t> held = file.rule_count;
  if (!held) {
    // Not read (--hard-refresh), or refused for its stamp line while its
    // rules are intact: those rules are what an empty set takes away.
    Result<std::size_t> counted = file_io::count_rules(args.alert_dir);
    if (counted) {
      held = *counted;
    }
  }
  if (!held || *held == 0) {
    return {};
  }
  return fail("Refusing to replace " + std::to_string(*held) +
              " rules with an empty rule set (pass --allow-empty to allow "
              "it)");
}

// What the new file changes, rule by rule; the old rules are freed after.
rule_diff::RuleDiff diff_of(
    const std::optional<config_handler::Touched>& touched,
    const CurrentFile& current, const std::vector<types::Alert>& groups) {
  return touched && !current.rules_copied ? touched_diff(*touched, groups)
                                          : full_diff(current.rules, groups);
}

}  // namespace tarnvik::run_rules
