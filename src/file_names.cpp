/*
 * Builds each path by plain joining and touches no file, so an empty directory gives a path at the
 * root, such as "/alerts.yml".
 */
#include "file_names.hpp"

#include <cstdlib>

namespace tarnvik::file_names {

std::string current_config(const std::string& alert_dir) {
  return alert_dir + "/alerts.yml";
}

std::string new_config(const std::string& alert_dir) {
  return alert_dir + "/new_alerts.yml";
}

std::string lock_file(const std::string& alert_dir) {
  return alert_dir + "/.tarnvik.lock";
}

std::string container_lock() {
  const char* dir = std::getenv("TARNVIK_LOCK_DIR");
  // An unset variable comes back from getenv as null, so that test must stay ahead of the
  // dereference.
  std::string base = dir != nullptr && *dir != '\0' ? dir : "/run/lock";
  return base + "/tarnvik-vmalert.lock";
}

// Kept beside alerts.yml because a rename replaces its target in one step only within one file
// system.
std::string rollback_partial(const std::string& alert_dir) {
  return alert_dir + "/.alerts.yml.rollback";
}

std::string reload_marker(const std::string& alert_dir) {
  return alert_dir + "/.reload-pending";
}

std::string sentry_repeat_state(const std::string& alert_dir,
                                const std::string& status_file) {
  // The suffix follows the whole name, extension included: "/m/run.prom" gives
  // "/m/run.prom.sentry-repeat", and alert_dir is ignored.
  if (!status_file.empty()) {
    return status_file + ".sentry-repeat";
  }
  return alert_dir + "/.sentry-repeat";
}

std::string backup_file(const std::string& backup_dir,
                        const std::string& stamp) {
  return backup_dir + "/alerts.yml." + stamp;
}

std::string backup_partial(const std::string& backup_dir,
                           const std::string& stamp) {
  return backup_dir + "/.alerts.yml." + stamp + ".partial";
}

std::string dry_run_prefix(const std::string& dir) {
  return dir + "/tarnvik-dry-run.";
}

}  // namespace tarnvik::file_names
