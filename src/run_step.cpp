/*
 * Turns a step into the fixed word the status file uses as its label value, by one switch with no
 * state.
 */
#include "run_step.hpp"

namespace tarnvik::run_step {

std::string_view name(Step step) {
  switch (step) {
    case Step::lock:
      return "lock";
    case Step::settings:
      return "settings";
    case Step::service:
      return "service";
    case Step::marker:
      return "marker";
    case Step::guard:
      return "guard";
    case Step::write:
      return "write";
    case Step::copy:
      return "copy";
    case Step::validate:
      return "validate";
    case Step::backup:
      return "backup";
    case Step::replace:
      return "replace";
    case Step::reload:
      return "reload";
    case Step::verify:
      return "verify";
  }
  // Each enumerator returns above, so only a value cast from outside the enum gets here.
  return "unknown";
}

}  // namespace tarnvik::run_step
