#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "file_names.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace tarnvik::file_io {

namespace {

// Rule files run to many megabytes: large pieces keep the system calls few.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr std::string_view kStampPrefix = "# last_update: ";
constexpr std::string_view kChangedAfterValidation =
    "new_alerts.yml changed after it was validated";
// About 300,000 rules; a larger alerts.yml (or a device posing as one) is
// refused instead of being read into memory.
constexpr std::size_t kMaxRuleFileSize = std::size_t{256} << 20;

// The whole rule file, which must be UTF-8 text.
Result<std::string> read_rule_file(const std::string& path) {
  Result<std::string> text = fs::read_file(path, kMaxRuleFileSize);
  if (!text) {
    return text;
  }
  if (!utf8::valid(*text)) {
    return fail("stream did not contain valid UTF-8");
  }
  return text;
}

void replace_backslash_n(std::string& text) {
  std::size_t pos = 0;
  while ((pos = text.find("\\n", pos)) != std::string::npos) {
    text.replace(pos, 2, "\n");
    ++pos;
  }
}

// Calls `visit` on every text of the model.
template <typename Model, typename Visit>
void for_each_text(Model& rules, Visit visit) {
  for (auto& group : rules.groups) {
    visit(group.name);
    for (auto& rule : group.rules) {
      visit(rule.alert);
      visit(rule.expr);
      if (rule.for_) {
        visit(*rule.for_);
      }
      if (rule.labels && rule.labels->value) {
        visit(*rule.labels->value);
      }
      visit(rule.annotations.summary);
      visit(rule.annotations.description);
    }
  }
}

// What the writer will meet in the model's texts.
struct TextCheck {
  bool all_utf8 = true;
  bool backslash_n = false;
};

TextCheck check_texts(const types::AlertsYaml& rules) {
  TextCheck check;
  for_each_text(rules, [&check](const std::string& text) {
    check.all_utf8 = check.all_utf8 && utf8::valid(text);
    check.backslash_n =
        check.backslash_n || text.find("\\n") != std::string::npos;
  });
  return check;
}

constexpr std::string_view kHeaderAfterStamp =
    "\n"
    "# !!! DO NOT CHANGE !!!\n"
    "# This file is Auto Generated.\n"
    "# !!! DO NOT CHANGE !!!\n";

// FNV-1a, 64 bits: what a replacement compares the file's bytes by.
class Digest {
 public:
  void add(std::string_view bytes) {
    for (char byte : bytes) {
      value_ = (value_ ^ static_cast<unsigned char>(byte)) * kPrime;
    }
  }
  std::uint64_t value() const { return value_; }

 private:
  static constexpr std::uint64_t kPrime = 0x100000001b3;
  std::uint64_t value_ = 0xcbf29ce484222325;
};

// Gathers text and hands it to the file in large pieces; the first failed
// write is kept and ends the writing.
class FileWriter {
 public:
  explicit FileWriter(int fd, Digest* digest = nullptr)
      : fd_(fd), digest_(digest) {
    buffer_.reserve(kBufferSize);
  }

  bool append(std::string_view piece) {
    if (error_) {
      return false;
    }
    if (buffer_.size() + piece.size() > kBufferSize && !flush()) {
      return false;
    }
    if (piece.size() >= kBufferSize) {
      return keep(write(piece));
    }
    buffer_.append(piece);
    return true;
  }

  bool flush() {
    if (error_) {
      return false;
    }
    bool written = keep(write(buffer_));
    buffer_.clear();
    return written;
  }

  // Writes what is left; the first failed write, if one failed.
  Result<void> finish() {
    flush();
    if (error_.has_value()) {
      return std::unexpected(std::move(*error_));
    }
    return {};
  }

 private:
  Result<void> write(std::string_view piece) {
    if (digest_ != nullptr) {
      digest_->add(piece);
    }
    return fs::write_all(fd_, piece);
  }

  bool keep(Result<void> written) {
    if (!written) {
      error_ = std::move(written).error();
      return false;
    }
    return true;
  }

  int fd_;
  Digest* digest_;
  std::string buffer_;
  std::optional<Error> error_;
};

// The four header lines with `stamp`, then the body, streamed to `fd` as
// the writer makes it, never whole in memory.
Result<void> write_rule_text(int fd, const types::AlertsYaml& rules,
                             const std::string& stamp,
                             Digest* digest = nullptr) {
  FileWriter out(fd, digest);
  out.append(kStampPrefix);
  out.append(stamp);
  out.append(kHeaderAfterStamp);
  Result<void> body = types::write_yaml(
      rules, [&out](std::string_view piece) { return out.append(piece); });
  Result<void> finished = out.finish();
  if (!finished) {
    return finished;
  }
  return body;
}

// Where the writing of the file open at `fd` ended, or why it failed.
Result<WrittenState> finish_file(int fd, Result<void> written,
                                 const Digest& digest) {
  if (!written) {
    return std::unexpected(std::move(written).error());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return system_error(errno);
  }
  return WrittenState{info.st_size, info.st_mtim, info.st_ctim, digest.value()};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file at `path` still holds what was written: its times and
// size first, which any write moves, then every byte, which a write within
// one tick of the clock can change unseen by the times.
Result<bool> holds_as_written(const fs::Fd& file, const std::string& path,
                              const WrittenState& state) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return system_error(errno);
  }
  if (info.st_size != state.size || !same_time(info.st_mtim, state.modified) ||
      !same_time(info.st_ctim, state.changed)) {
    return false;
  }
  Result<fs::Fd> reading = fs::open_regular(path, O_RDONLY);
  if (!reading) {
    return std::unexpected(std::move(reading).error());
  }
  Digest digest;
  Result<void> read =
      fs::read_pieces(reading->get(), [&](std::string_view piece) {
        digest.add(piece);
        return Result<void>();
      });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return digest.value() == state.digest;
}

Result<WrittenConfig> write_rule_file(const std::string& alert_dir,
                                      std::string path, types::AlertsYaml rules,
                                      const std::string& stamp) {
  Result<types::AlertsYaml> held = as_written(std::move(rules));
  if (!held) {
    return std::unexpected(std::move(held).error());
  }
  Result<void> created = fs::create_directories(alert_dir);
  if (!created) {
    return std::unexpected(std::move(created).error());
  }
  Result<fs::Fd> file = fs::create_fresh(path, 0666);
  if (!file) {
    return std::unexpected(std::move(file).error());
  }
  Digest digest;
  Result<WrittenState> state = finish_file(
      file->get(), write_rule_text(file->get(), *held, stamp, &digest), digest);
  if (!state) {
    // Half a file of many megabytes would keep a full disk full; what was
    // there before is gone already.
    ::unlink(path.c_str());
    return std::unexpected(std::move(state).error());
  }
  return WrittenConfig{std::move(path), std::move(*held), std::move(*file),
                       *state};
}

}  // namespace

// Also the writers' first step, so a text the writer refuses stops them
// before anything is created (that model is written to memory first, for
// the writer's own error).
Result<types::AlertsYaml> as_written(types::AlertsYaml rules) {
  TextCheck check = check_texts(rules);
  if (!check.all_utf8) {
    Result<std::string> body = types::to_yaml(rules);
    if (!body) {
      return std::unexpected(std::move(body).error());
    }
  }
  if (check.backslash_n) {
    // Replaced in the model, not in the YAML text, so the writer can pick a
    // style that keeps the break instead of splitting a scalar over lines.
    for_each_text(rules, replace_backslash_n);
  }
  return rules;
}

Result<std::pair<types::AlertsYaml, update_stamp::Stamp>> read_current_config(
    const std::string& alert_dir) {
  Result<std::string> text =
      read_rule_file(file_names::current_config(alert_dir));
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  std::string_view first_line = *text;
  std::size_t line_end = first_line.find('\n');
  if (line_end != std::string_view::npos) {
    first_line = first_line.substr(0, line_end);
    if (first_line.ends_with('\r')) {
      first_line.remove_suffix(1);
    }
  }
  // An empty file has no first line at all.
  if (text->empty() || !first_line.starts_with(kStampPrefix)) {
    return fail("Invalid time format in file");
  }
  Result<update_stamp::Stamp> stamp =
      update_stamp::parse(first_line.substr(kStampPrefix.size()));
  if (!stamp) {
    return fail("Failed to parse timestamp in alerts.yml",
                std::move(stamp).error());
  }
  Result<types::AlertsYaml> rules = types::parse_alerts_yaml(*text);
  if (!rules) {
    return fail("Failed to parse alerts.yml", std::move(rules).error());
  }
  return std::pair{std::move(*rules), *stamp};
}

Result<std::size_t> count_rules(const std::string& alert_dir) {
  Result<std::string> text =
      read_rule_file(file_names::current_config(alert_dir));
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  Result<types::AlertsYaml> rules = types::parse_alerts_yaml(*text);
  if (!rules) {
    return fail("Failed to parse alerts.yml", std::move(rules).error());
  }
  return types::rule_count(rules->groups);
}

Result<WrittenConfig> write_new_config(const std::string& alert_dir,
                                       types::AlertsYaml rules,
                                       const std::string& stamp) {
  Result<WrittenConfig> written = write_rule_file(
      alert_dir, file_names::new_config(alert_dir), std::move(rules), stamp);
  if (!written) {
    // One message whichever step failed; that step's error is the cause.
    return fail("Failed to write to new_alerts.yml",
                std::move(written).error());
  }
  return written;
}

Result<void> backup_file(const std::string& alert_dir,
                         const std::string& backup_dir,
                         const std::string& stamp) {
  Result<void> created = fs::create_directories(backup_dir);
  if (!created) {
    return created;
  }
  // A copy, not a link or a rename: the backup directory may be on another
  // file system, and alerts.yml must stay in place. Copied under a hidden
  // name, synced and renamed into place, so a backup that is there is
  // whole, even after a full disk, a killed run or a crash.
  return fs::copy_file(file_names::current_config(alert_dir),
                       file_names::backup_file(backup_dir, stamp),
                       file_names::backup_partial(backup_dir, stamp),
                       fs::Sync::contents);
}

Result<void> replace_old_config(const std::string& new_path,
                                const std::string& alert_dir) {
  // Synced first, so a crash right after the rename cannot leave an empty
  // alerts.yml.
  return fs::rename_into_place(new_path, file_names::current_config(alert_dir),
                               fs::Sync::contents);
}

Result<void> replace_old_config(const WrittenConfig& written,
                                const std::string& alert_dir) {
  Result<void> synced = fs::sync(written.file);
  if (!synced) {
    return synced;
  }
  // Another writer (a run without the lock) may have put its own,
  // unvalidated file at the path since this one was validated.
  Result<bool> same = fs::names_file(written.file, written.path);
  if (!same) {
    return std::unexpected(std::move(same).error());
  }
  if (!*same) {
    return fail(std::string(kChangedAfterValidation));
  }
  // A write in place (an append, an editor saving over it) keeps the
  // inode: the bytes themselves must be the ones validated.
  Result<bool> unchanged =
      holds_as_written(written.file, written.path, written.state);
  if (!unchanged) {
    return std::unexpected(std::move(unchanged).error());
  }
  if (!*unchanged) {
    return fail(std::string(kChangedAfterValidation));
  }
  return fs::rename_into_place(
      written.path, file_names::current_config(alert_dir), fs::Sync::none);
}

Result<KeptConfig> keep_current_config(const std::string& alert_dir) {
  const std::string path = file_names::current_config(alert_dir);
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 && errno == ENOENT) {
    return KeptConfig{};
  }
  Result<fs::Fd> fd = fs::open_regular(path, O_RDONLY);
  if (!fd) {
    return std::unexpected(std::move(fd).error());
  }
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) {
    return system_error(errno);
  }
  Result<std::string> text = fs::read_to_end(fd->get());
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  return KeptConfig{std::move(*text), info.st_mode & 07777};
}

Result<void> put_back_config(const std::string& alert_dir,
                             const KeptConfig& kept) {
  const std::string path = file_names::current_config(alert_dir);
  if (!kept.text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return system_error(errno);
    }
    return {};
  }
  return fs::write_atomically(file_names::rollback_partial(alert_dir), path,
                              kept.mode, fs::Sync::contents, [&](int fd) {
                                return fs::write_all(fd, *kept.text);
                              });
}

Result<WrittenConfig> write_private_config(const std::string& dir,
                                           types::AlertsYaml rules,
                                           const std::string& stamp) {
  Result<types::AlertsYaml> held = as_written(std::move(rules));
  if (!held) {
    return std::unexpected(std::move(held).error());
  }
  Result<std::string> path = fs::write_unique(
      file_names::dry_run_prefix(dir),
      [&](int fd) { return write_rule_text(fd, *held, stamp); });
  if (!path) {
    return std::unexpected(std::move(path).error());
  }
  return WrittenConfig{std::move(*path), std::move(*held), fs::Fd(), {}};
}

}  // namespace tarnvik::file_io
