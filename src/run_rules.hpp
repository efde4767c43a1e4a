#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "config_handler.hpp"
#include "rules/rule_diff.hpp"
#include "rules/types.hpp"
#include "rules/update_stamp.hpp"
#include "util/error.hpp"

// What a run deploys: alerts.yml as it found it, the new rules from the
// service, and what they change. Each copy of the rules is made only when
// a diff, --verify-url or --skip-unchanged needs it: a full rule set is
// many megabytes.
namespace tarnvik::run_rules {

// A dry run and the status file report what the run changes; they need the
// rules as they were, which are copied only then.
bool wants_diff(const cli::Args& args);

// alerts.yml as the run found it.
struct CurrentFile {
  // The rule set to merge into and its stamp; absent when every rule is
  // generated anew.
  std::optional<types::AlertsYaml> config;
  update_stamp::Stamp stamp;
  // How many rules it held, when it was read.
  std::optional<std::size_t> rule_count;
  // Its rules, kept for a diff or --verify-url only.
  std::vector<types::Rule> rules;
  // The whole rule set as read, kept for --skip-unchanged only.
  std::optional<types::AlertsYaml> held;
  // Whether `rules` holds every rule of the file (else a diff takes what
  // the merge touched).
  bool rules_copied = false;
};

// Reads alerts.yml, unless --hard-refresh asks for every rule anew; such a
// run reads it only for what a diff or the status file report. A file that
// cannot be read is logged ("Failed to read alerts.yml because: ...") and
// leaves a full generation to follow.
CurrentFile read_current(const cli::Args& args);

// Every definition anew, or the service's changes merged into the rules of
// alerts.yml; absent when the service reports none, or, with
// --skip-unchanged, when the merge leaves the rules as they are. The current
// rules move into the merge. Errors: "Failed to Generate New Config" or
// "Failed to Update Config", with the service's error as the cause.
Result<std::optional<config_handler::NewConfig>> new_rules(
    const cli::Args& args, const config_handler::Service& service,
    CurrentFile& file);

// An outage that answers with an empty list must not silence every alert:
// an error when `new_groups` hold no rule, alerts.yml holds some the reader
// takes (whatever its stamp line) and --allow-empty is not given.
Result<void> guard_empty(const cli::Args& args,
                         const std::vector<types::Alert>& new_groups,
                         const CurrentFile& file);

// What the new rules `groups` change against `current`, from what the
// merge `touched` when `current` holds no copy of every rule.
rule_diff::RuleDiff diff_of(
    const std::optional<config_handler::Touched>& touched,
    const CurrentFile& current, const std::vector<types::Alert>& groups);

}  // namespace tarnvik::run_rules
