#include "deploy.hpp"

#include <utility>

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
                            const file_io::WrittenConfig& written) {
  const std::string marker = file_names::reload_marker(target.alert_dir);
  bool pending_before = run_state::marker_exists(marker);
  Result<void> marked = run_state::write_marker(marker);
  if (!marked) {
    return fail("Failed to write " + marker, std::move(marked).error());
  }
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

}  // namespace

Result<void> copy_and_validate(const docker::Container& container,
                               const std::string& path) {
  Result<void> copied = container.copy(path);
  if (!copied) {
    return copied;
  }
  return container.validate();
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
  Result<void> ready = copy_and_validate(container, written.path);
  if (ready) {
    ready = go_on();
  }
  if (ready && old_stamp) {
    ready = back_up(target, *old_stamp);
  }
  if (ready) {
    ready = replace_marked(target, written);
  }
  if (!ready) {
    return {false, std::move(ready)};
  }
  return {true, reload(target, container, deployed)};
}

// The marker goes only once vmalert has the rules that alerts.yml holds,
// confirmed by asking it when a verify URL is given.
Result<void> reload(const Target& target, const docker::Container& container,
                    const std::vector<types::Rule>& deployed) {
  if (Result<void> going = go_on(); !going) {
    return going;  // The marker stays: the next run reloads.
  }
  Result<void> reloaded =
      target.hot_reload ? container.hot_reload() : container.reload();
  if (!reloaded) {
    return reloaded;
  }
  if (!target.verify_url.empty()) {
    verify::Options options;
    options.url = target.verify_url;
    options.timeout = target.verify_timeout;
    Result<void> verified = verify::wait_for_rules(options, deployed);
    if (!verified) {
      return verified;
    }
  }
  drop_marker(file_names::reload_marker(target.alert_dir));
  return {};
}

}  // namespace tarnvik::deploy
