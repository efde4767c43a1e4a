#pragma once

#include <string>

// The name of every file the tool keeps in the alert directory, of the
// backups of alerts.yml and of the dry-run rule files. Each is the
// directory's text and a fixed name joined as they are, not through
// std::filesystem::path: "./alerts/" gives "./alerts//alerts.yml", the text
// that logs and commands show.
namespace tarnvik::file_names {

// The rule file vmalert loads: alert_dir + "/alerts.yml".
std::string current_config(const std::string& alert_dir);

// The new rule file, validated before it replaces the current one:
// alert_dir + "/new_alerts.yml".
std::string new_config(const std::string& alert_dir);

// The lock that keeps two runs apart: alert_dir + "/.tarnvik.lock".
std::string lock_file(const std::string& alert_dir);

// The lock that keeps runs on the one container vmalert, whatever their
// alert directory, from validating each other's copy of /tmp/alerts.yml:
// "/run/lock/tarnvik-vmalert.lock", or in $TARNVIK_LOCK_DIR when that is
// set and not empty. /run/lock is shared by every user of the host (mode
// 1777) and is not the private /tmp of a sandboxed service.
std::string container_lock();

// Where a rollback writes the old alerts.yml before it takes that name:
// alert_dir + "/.alerts.yml.rollback".
std::string rollback_partial(const std::string& alert_dir);

// The marker of a reload still owed: alert_dir + "/.reload-pending".
std::string reload_marker(const std::string& alert_dir);

// What --sentry-repeat-interval keeps between runs: beside the status file
// when there is one (status_file + ".sentry-repeat", which node_exporter's
// collector, reading *.prom, leaves alone), else
// alert_dir + "/.sentry-repeat".
std::string sentry_repeat_state(const std::string& alert_dir,
                                const std::string& status_file);

// The backup of alerts.yml that held `stamp`:
// backup_dir + "/alerts.yml." + stamp.
std::string backup_file(const std::string& backup_dir,
                        const std::string& stamp);

// Where that backup is copied before it takes its name:
// backup_dir + "/.alerts.yml." + stamp + ".partial".
std::string backup_partial(const std::string& backup_dir,
                           const std::string& stamp);

// The start of a dry run's private rule file in `dir`, which six random
// characters end: dir + "/tarnvik-dry-run.".
std::string dry_run_prefix(const std::string& dir);

}  // namespace tarnvik::file_names
