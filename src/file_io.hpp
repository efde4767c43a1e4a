#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "rules/types.hpp"
#include "rules/update_stamp.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

// The rule file on disk: reading the current one with its update stamp,
// writing the new one, backing up and replacing.
namespace tarnvik::file_io {

// Reads alert_dir + "/alerts.yml": its stamp from the first line, then the
// whole text as the rule set. Errors: the system error, "Invalid time format
// in file", "Failed to parse timestamp in alerts.yml" or "Failed to parse
// alerts.yml" (with the cause).
Result<std::pair<types::AlertsYaml, update_stamp::Stamp>> read_current_config(
    const std::string& alert_dir);

// A rule file just written: where it is, and the rules as it holds them
// (each backslash-n pair in a text written as a line break), which is what
// reading it back gives.
// What a rule file was when its writing ended: a later write to it, in
// place or appended, changes its size, its times or its digest (FNV-1a of
// every byte).
struct WrittenState {
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  std::uint64_t digest = 0;
};

struct WrittenConfig {
  std::string path;
  types::AlertsYaml rules;
  // new_alerts.yml kept open, so the replacement can tell that the file at
  // `path` is still this one; none for a dry run's file.
  fs::Fd file;
  // new_alerts.yml as written, so the replacement can tell that it still
  // holds exactly those bytes.
  WrittenState state;
};

// The rules as a rule file written from `rules` holds them, without writing
// one: what the writers below give as WrittenConfig::rules. Fails as they
// do on a text they refuse.
Result<types::AlertsYaml> as_written(types::AlertsYaml rules);
// The same for rules whose texts are known to be UTF-8, which cannot fail.
utf8::Checked<types::AlertsYaml> as_written(
    utf8::Checked<types::AlertsYaml> rules);

// How many rules alert_dir + "/alerts.yml" holds, read as the body alone:
// a file whose stamp line is damaged may still hold rules worth keeping.
// Errors: as read_current_config() gives them for the file and its body.
Result<std::size_t> count_rules(const std::string& alert_dir);

// Writes alert_dir + "/new_alerts.yml" (header with `stamp`, then the body).
// Error: "Failed to write to new_alerts.yml", over the step's error whose
// innermost text names the path ("PATH: Read-only file system"), with
// read_only_hint() after it. A file the writing began is removed on a
// failure (a full disk must not stay full of half of it).
Result<WrittenConfig> write_new_config(const std::string& alert_dir,
                                       types::AlertsYaml rules,
                                       const std::string& stamp);
// The same for rules whose texts are known to be UTF-8: the writer does
// not check them again.
Result<WrittenConfig> write_new_config(const std::string& alert_dir,
                                       utf8::Checked<types::AlertsYaml> rules,
                                       const std::string& stamp);

// Under systemd (INVOCATION_ID set) a read-only mount at `dir` is most often
// the unit's sandbox: " (under the service it must be in ReadWritePaths=:
// systemctl edit tarnvik.service)"; otherwise empty.
std::string read_only_hint(const std::string& dir);

// Copies alert_dir + "/alerts.yml" to backup_dir + "/alerts.yml." + stamp,
// creating backup_dir, through a hidden copy that is on disk before it
// takes that name. Errors: fs::kNotRegularSource, else the system's.
Result<void> backup_file(const std::string& alert_dir,
                         const std::string& backup_dir,
                         const std::string& stamp);

// Moves `new_path` onto alert_dir + "/alerts.yml" once its content is on
// disk. Errors are the system's.
Result<void> replace_old_config(const std::string& new_path,
                                const std::string& alert_dir);

// As above for the file `written` holds open, only while its path still
// names that file (the same device and inode) and the file holds the bytes
// written (the same size, times and digest). Errors: "new_alerts.yml
// changed after it was validated", else the system's.
Result<void> replace_old_config(const WrittenConfig& written,
                                const std::string& alert_dir);

// alerts.yml as a run found it just before replacing it, kept in memory
// for a rollback: its bytes (absent when there was none) and mode.
struct KeptConfig {
  std::optional<std::string> text;
  mode_t mode = 0644;
};

// Reads alert_dir + "/alerts.yml" whole; a missing file is kept as none.
// Errors: fs::kNotRegular, else the system's.
Result<KeptConfig> keep_current_config(const std::string& alert_dir);

// Puts `kept` back at alert_dir + "/alerts.yml" in one rename, through
// alert_dir + "/.alerts.yml.rollback", so alerts.yml is at every moment
// the new file or the old one; removes alerts.yml when there was none.
// Errors are the system's; alerts.yml is then untouched.
Result<void> put_back_config(const std::string& alert_dir,
                             const KeptConfig& kept);

// Writes the rule file (header with `stamp`, then the body) to a new file
// of mode 0600 in `dir`, "tarnvik-dry-run." and six random characters.
// Errors are the system's; nothing is left behind then.
Result<WrittenConfig> write_private_config(const std::string& dir,
                                           types::AlertsYaml rules,
                                           const std::string& stamp);
Result<WrittenConfig> write_private_config(
    const std::string& dir, utf8::Checked<types::AlertsYaml> rules,
    const std::string& stamp);

}  // namespace tarnvik::file_io
