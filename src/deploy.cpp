#include "deploy.hpp"

#include <chrono>
#include <utility>

#include "file_io.hpp"
#include "file_names.hpp"
#include "run_state.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "verify.hpp"

namespace tarnvik::deploy {
namespace {

constexpr const char* kLogTarget = "tarnvik";

void drop_marker(const std::string& marker) {
  Result<void> removed = run_state::remove_marker(marker);
  if (!removed) {
    // A later run reloads once more; nothing is lost.
    log::warn(kLogTarget, "Failed to delete {}: {}", marker,
              removed.error().message());
  }
}

Result<void> back_up(const Target& target, const std::string& old_stamp) {
  log::debug(kLogTarget, "args.path = {}", target.alert_dir);
  Result<void> backed_up =
      file_io::backup_file(target.alert_dir, target.backup_dir, old_stamp);
  if (!backed_up) {
    return fail("Failed to create old config backup",
                std::move(backed_up).error());
  }
  return {};
}

// Written before the rename: a run that dies or fails between the
// replacement and a confirmed reload leaves the reload to the next one.
Result<void> replace_marked(const Target& target,
                            const file_io::WrittenConfig& written,
                            Progress& progress) {
  const std::string marker = file_names::reload_marker(target.alert_dir);
  bool pending_before = run_state::marker_exists(marker);
  progress.step = run_step::Step::marker;
  Result<void> marked = run_state::write_marker(marker);
  if (!marked) {
    return fail("Failed to write " + marker, std::move(marked).error());
  }
  progress.step = run_step::Step::replace;
  Result<void> replaced =
      file_io::replace_old_config(written, target.alert_dir);
  if (!replaced) {
    // Nothing new for vmalert to load; an earlier run's marker stays.
    if (!pending_before) {
      drop_marker(marker);
    }
    return fail("Failed to replace config file with new_alerts.yml",
                std::move(replaced).error());
  }
  log::info(kLogTarget, "Replaced config");
  return {};
}

// /tmp/alerts.yml in the container is one path for every run on the host:
// the lock is held from the copy to the end of the dry run. Absent when the
// lock file cannot be opened: the run goes on without it.
Result<std::optional<run_state::RunLock>> lock_container(const Target& target) {
  const std::string path = file_names::container_lock();
  Result<std::optional<run_state::RunLock>> lock =
      run_state::acquire_lock(path, target.container_lock_wait);
  if (!lock) {
    log::warn(kLogTarget,
              "Validating without the container lock: cannot lock {}: {}", path,
              lock.error().message());
    return std::optional<run_state::RunLock>();
  }
  if (!*lock) {
    if (Result<void> going = go_on(); !going) {
      return std::unexpected(std::move(going).error());
    }
    return fail("Another run held " + path + " for " +
                std::to_string(target.container_lock_wait.count()) + " s");
  }
  return lock;
}

Result<void> send_reload(const Target& target,
                         const docker::Container& container) {
  return target.hot_reload ? container.hot_reload() : container.reload();
}

Result<void> confirm(const Target& target,
                     const std::vector<types::Rule>& rules) {
  verify::Options options;
  options.url = target.verify_url;
  options.timeout = target.verify_timeout;
  return verify::wait_for_rules(options, rules);
}

// How steps 6 to 8 ended: whether alerts.yml still holds the new rules (not
// once rolled back), and the first failure.
struct Reloaded {
  bool replaced = true;
  Result<void> result;
};

// The rollback failed as well: both causes, the deploy's first.
std::unexpected<Error> both_failed(const Error& why, const Error& rollback) {
  return fail("vmalert did not serve the new rules, and the rollback failed",
              Error(one_line(why), Error(one_line(rollback))));
}

// Step 8: the old file back, reloaded the same way, and confirmed.
Reloaded roll_back(const Target& target, const docker::Container& container,
                   const file_io::KeptConfig& kept, const Error& why) {
  log::info(kLogTarget, "Rolling back: putting the replaced alerts.yml back");
  Result<void> put = file_io::put_back_config(target.alert_dir, kept);
  if (!put) {
    return {true,
            both_failed(why, Error("Failed to put the old alerts.yml back",
                                   std::move(put).error()))};
  }
  // Its rules as vmalert reads them: the header's stamp plays no part.
  std::vector<types::Rule> old_rules;
  if (kept.text) {
    Result<types::AlertsYaml> parsed = types::parse_alerts_yaml(*kept.text);
    if (!parsed) {
      return {false, both_failed(why, Error("The old alerts.yml cannot be "
                                            "read to confirm it",
                                            std::move(parsed).error()))};
    }
    old_rules = types::all_rules(parsed->groups);
  }
  Result<void> done = go_on();
  if (done) {
    done = send_reload(target, container);
  }
  if (done) {
    done = confirm(target, old_rules);
  }
  if (!done) {
    return {false, both_failed(why, done.error())};
  }
  drop_marker(file_names::reload_marker(target.alert_dir));
  return {false,
          fail("Rolled back alerts.yml to the rules it held before", why)};
}

// Steps 6 to 8 after a replacement; `kept` only with --rollback.
Reloaded reload_and_confirm(const Target& target,
                            const docker::Container& container,
                            const std::vector<types::Rule>& deployed,
                            const file_io::KeptConfig* kept, Progress& at) {
  at.step = run_step::Step::reload;
  if (Result<void> going = go_on(); !going) {
    return {true, std::move(going)};  // The marker stays: the next run
                                      // reloads.
  }
  const std::chrono::steady_clock::time_point started =
      std::chrono::steady_clock::now();
  Result<void> reloaded = send_reload(target, container);
  if (!reloaded) {
    return {true, std::move(reloaded)};
  }
  if (!target.verify_url.empty()) {
    at.step = run_step::Step::verify;
    Result<void> verified = confirm(target, deployed);
    if (!verified && kept != nullptr) {
      return roll_back(target, container, *kept, verified.error());
    }
    if (!verified) {
      return {true, std::move(verified)};
    }
    // From the reload command on: what an operator waits for.
    at.served_after = std::chrono::steady_clock::now() - started;
  }
  drop_marker(file_names::reload_marker(target.alert_dir));
  return {true, {}};
}

}  // namespace

Result<void> copy_and_validate(const Target& target,
                               const docker::Container& container,
                               const std::string& path, Progress* progress) {
  Progress ignored;
  Progress& at = progress != nullptr ? *progress : ignored;
  at.step = run_step::Step::copy;
  Result<std::optional<run_state::RunLock>> lock = lock_container(target);
  if (!lock) {
    return std::unexpected(std::move(lock).error());
  }
  Result<void> copied = container.copy(path);
  if (!copied) {
    return copied;
  }
  at.step = run_step::Step::validate;
  return container.validate();
}

Result<void> check_reload(const Target& target,
                          const docker::Container& container) {
  if (target.hot_reload) {
    return {};
  }
  return container.check_restart_policy();
}

Result<void> go_on() {
  if (signals::stop_requested()) {
    return fail("Run stopped by " +
                signals::signal_name(signals::stop_signal()));
  }
  return {};
}

Outcome deploy(const Target& target, const docker::Container& container,
               const file_io::WrittenConfig& written,
               const std::optional<std::string>& old_stamp,
               const std::vector<types::Rule>& deployed) {
  Outcome outcome;
  Progress& progress = outcome.progress;
  Result<void> ready =
      copy_and_validate(target, container, written.path, &progress);
  if (ready) {
    // The container, like the file, is checked before anything is
    // replaced.
    ready = check_reload(target, container);
  }
  if (ready) {
    // A stop now is charged to the step it keeps from starting.
    progress.step = old_stamp ? run_step::Step::backup : run_step::Step::marker;
    ready = go_on();
  }
  if (ready && old_stamp) {
    ready = back_up(target, *old_stamp);
  }
  // A full run makes no backup: the rollback keeps its own copy.
  std::optional<file_io::KeptConfig> kept;
  if (ready && target.rollback) {
    Result<file_io::KeptConfig> read =
        file_io::keep_current_config(target.alert_dir);
    if (read) {
      kept = std::move(*read);
    } else {
      ready = fail("Failed to keep alerts.yml for a rollback",
                   std::move(read).error());
    }
  }
  if (ready) {
    ready = replace_marked(target, written, progress);
  }
  if (!ready) {
    outcome.result = std::move(ready);
    return outcome;
  }
  Reloaded reloaded = reload_and_confirm(target, container, deployed,
                                         kept ? &*kept : nullptr, progress);
  outcome.replaced = reloaded.replaced;
  outcome.result = std::move(reloaded.result);
  return outcome;
}

// The marker goes only once vmalert has the rules that alerts.yml holds,
// confirmed by asking it when a verify URL is given.
Result<void> reload(const Target& target, const docker::Container& container,
                    const std::vector<types::Rule>& deployed,
                    Progress* progress) {
  Progress ignored;
  Progress& at = progress != nullptr ? *progress : ignored;
  return reload_and_confirm(target, container, deployed, nullptr, at).result;
}

}  // namespace tarnvik::deploy
