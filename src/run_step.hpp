#pragma once

#include <array>
#include <string_view>

// The steps of a run, from the lock to the confirmed reload, by the names
// the status file gives them.
namespace tarnvik::run_step {

enum class Step {
  lock,      // The run lock, refused for what is at its path.
  settings,  // The settings and the Sentry address, read at start-up.
  service,   // The service call: every definition, or the changes.
  marker,    // The reload marker, read or written.
  guard,     // The refusal to replace rules with an empty rule set.
  write,     // new_alerts.yml, or the dry run's private file.
  copy,      // Into the container.
  validate,  // vmalert's dry run in the container.
  backup,    // Of alerts.yml, in update runs.
  replace,   // new_alerts.yml renamed onto alerts.yml.
  reload,    // vmalert made to reload.
  verify,    // vmalert asked whether it serves the new rules.
};

// Every step, in the order a run goes through them.
inline constexpr std::array kSteps = {
    Step::lock,   Step::settings, Step::service, Step::marker,
    Step::guard,  Step::write,    Step::copy,    Step::validate,
    Step::backup, Step::replace,  Step::reload,  Step::verify,
};

// The step's name in lower case, as above: "lock", "validate".
std::string_view name(Step step);

}  // namespace tarnvik::run_step
