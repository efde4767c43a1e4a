#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "docker.hpp"
#include "file_io.hpp"
#include "rules/types.hpp"
#include "run_step.hpp"
#include "util/error.hpp"

// The deployment of a written new_alerts.yml: from the copy into the vmalert
// container to the confirmed reload. The first failure ends it; nothing is
// retried and nothing already done is undone.
//
// The marker protocol. ALERT_DIR/.reload-pending says "alerts.yml may hold
// rules vmalert has not loaded": it is written before alerts.yml is
// replaced and removed only once vmalert has those rules (confirmed through
// --verify-url when one is given). Whatever ends the process, a later run
// that finds the marker reloads before it trusts vmalert again. The steps,
// and what is on disk when a step fails:
//
//   failed at   alerts.yml    new_alerts.yml   backup (update)  marker
//   1 copy      unchanged     new              none             as found
//   2 validate  unchanged     new              none             as found
//   2a policy   unchanged     new              none             as found
//   3 backup    unchanged     new              none (1)         as found
//   4 marker    unchanged     new              made             as found
//   5 replace   unchanged     new, not moved   made             as found (2)
//   6 reload    new rules     moved            made             present
//   7 verify    new rules     moved            made             present
//   8 rollback  old rules (3) moved            made             present
//   rolled back old rules (3) moved            made             absent
//   success     new rules     moved            made             absent
//
// Steps 1 and 2 hold the host-wide container lock, so no other run's copy
// comes between them. Step 2a, for the default reload only, ends the run
// when the container's restart policy would leave vmalert stopped after
// TERM. Step 8 follows a failed step 7 with --rollback alone: the replaced
// alerts.yml, kept in memory before step 5, is put back in one rename and
// reloaded; the marker goes once vmalert serves it. (3) When the put-back
// itself fails, alerts.yml still holds the new rules.
// "as found": present or absent, as the run found it. (1) At most a hidden
// partial copy: a backup is copied under another name and renamed when
// whole, and is named after the replaced file's stamp. (2) A marker this
// run wrote is removed again; an earlier run's stays. A full generation
// makes no backup. A stop signal between two steps fails the next one
// before it changes anything ("Run stopped by SIGTERM").
//
// After a kill at any point: before the rename of step 5, alerts.yml is
// unchanged, and a marker written at step 4 costs the next run one reload
// at most. The marker is on disk before the rename, and the rename is
// atomic, so from then until the marker's removal alerts.yml holds the new
// rules and the marker is there: the next run reloads them. A failed
// removal of the marker is a warning only, for the same reason.
namespace tarnvik::deploy {

// Where and how to deploy, as the driver read it.
struct Target {
  std::string alert_dir;
  std::string backup_dir;
  // HUP instead of TERM: vmalert rereads its rule files in place.
  bool hot_reload = false;
  // vmalert's address to confirm the reload at; empty: not confirmed.
  std::string verify_url;
  std::chrono::seconds verify_timeout{0};
  // How long to wait for another run's copy and validation on the same
  // container (the lock of file_names::container_lock()).
  std::chrono::seconds container_lock_wait{0};
  // With verify_url: put the replaced alerts.yml back when vmalert does not
  // serve the new rules in time.
  bool rollback = false;
};

// Where a deployment got to: the step under way when it ended (the failed
// one, after a failure), and after a confirmed reload how long vmalert took
// to serve the rules.
struct Progress {
  run_step::Step step = run_step::Step::copy;
  std::optional<std::chrono::duration<double>> served_after;
};

// Steps 1 and 2: copies the file at `path` into the container and has
// vmalert validate it there, holding the container lock (waiting up to
// target.container_lock_wait; a lock that cannot be opened is a warning,
// and the steps go on unlocked). A dry run ends after them. Errors:
// "Another run held PATH for N s", "Run stopped by ...", and the container
// commands', unchanged. `progress`, when given, tells which of the two
// ended it.
Result<void> copy_and_validate(const Target& target,
                               const docker::Container& container,
                               const std::string& path,
                               Progress* progress = nullptr);

// Step 2a: before a default reload, the container's restart policy must
// start vmalert again once TERM has ended it; nothing to check for a hot
// reload. Errors: docker::Container::check_restart_policy()'s.
Result<void> check_reload(const Target& target,
                          const docker::Container& container);

// A stop signal that came while the last step went on ends the run here,
// before the next one changes anything: "Run stopped by SIGTERM".
Result<void> go_on();

// How a deployment ended: whether alerts.yml holds the new rules (step 5
// done and not rolled back), the first failure, if any, and where it got
// to.
struct Outcome {
  bool replaced = false;
  Result<void> result;
  Progress progress;
};

// Steps 1 to 7 for `written`, a new_alerts.yml in target.alert_dir. An
// update run (`old_stamp` given) backs up alerts.yml as
// "alerts.yml." + *old_stamp first; a full generation makes no backup.
// `deployed` are the rules vmalert must then serve, used with
// target.verify_url only. With target.rollback a failed step 7 rolls back,
// and the run ends with "Rolled back alerts.yml to the rules it held
// before" over the verification's error, or, when the rollback fails too,
// "vmalert did not serve the new rules, and the rollback failed" over both
// causes. Errors: "Failed to create old config backup", "Failed to keep
// alerts.yml for a rollback",
// "Failed to write " + the marker path, "Failed to replace config file with
// new_alerts.yml" (each with the cause), "Run stopped by ...", and the
// container commands' and the verification's, unchanged.
Outcome deploy(const Target& target, const docker::Container& container,
               const file_io::WrittenConfig& written,
               const std::optional<std::string>& old_stamp,
               const std::vector<types::Rule>& deployed);

// Steps 6 and 7 alone, for a reload an earlier run left owed or that step 5
// has made owed; the marker goes on success. Errors as for deploy().
// `progress`, when given, tells which step ended it and how long vmalert
// took to serve the rules.
Result<void> reload(const Target& target, const docker::Container& container,
                    const std::vector<types::Rule>& deployed,
                    Progress* progress = nullptr);

}  // namespace tarnvik::deploy
