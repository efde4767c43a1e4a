#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The whole rule file, which must be UTF-8 text: checked here, once.
Result<utf8::Checked<std::string>> read_rule_file(const std::string& path) {
  Result<std::string> text = fs::read_file(path, kMaxRuleFileSize);
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  std::optional<utf8::Checked<std::string>> checked =
      utf8::check(std::move(*text));
  if (!checked) {
    return fail("stream did not contain valid UTF-8");
  }
  return std::move(*checked);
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

bool all_utf8(const types::AlertsYaml& rules) {
  bool valid = true;
  for_each_text(rules, [&valid](const std::string& text) {
    valid = valid && utf8::valid(text);
  });
  return valid;
}

bool has_backslash_n(const types::AlertsYaml& rules) {
  bool found = false;
  for_each_text(rules, [&found](const std::string& text) {
    found = found || text.find("\\n") != std::string::npos;
  });
  return found;
}

// The model checked: a text that is not UTF-8 gets the writer's own error
// (the model is written to memory for it).
Result<utf8::Checked<types::AlertsYaml>> checked(types::AlertsYaml rules) {
  if (!all_utf8(rules)) {
    Result<std::string> body = types::to_yaml(rules);
    if (!body) {
      return std::unexpected(std::move(body).error());
    }
  }
  return utf8::Checked<types::AlertsYaml>::of_checked_texts(std::move(rules));
}

constexpr std::string_view kHeaderAfterStamp =
    "\n"
    "# !!! DO NOT CHANGE !!!\n"
    "# This file is Auto Generated.\n"
    "# !!! DO NOT CHANGE !!!\n";

// What a replacement compares the file's bytes by: 64 bits of the byte
// stream, the same however it is cut into pieces. FNV-1a's step, a word of
// eight bytes at a time and a shift to mix the high bits down: a byte at a
// time cost a pass over a large file as much as writing it. Each step maps
// the state one to one, so a file that differs in one word differs here.
class Digest {
 public:
  void add(std::string_view bytes) {
    std::size_t at = 0;
    while (pending_size_ != 0 && at < bytes.size()) {
      take_byte(bytes[at++]);
    }
    for (; at + kWord <= bytes.size(); at += kWord) {
      mix(value_, load_word(bytes.data() + at));
    }
    for (; at < bytes.size(); ++at) {
      take_byte(bytes[at]);
    }
  }

  // The bytes after the last whole word go in with their count.
  std::uint64_t value() const {
    std::uint64_t value = value_;
    mix(value, pending_ | (std::uint64_t{pending_size_} << 56));
    return value;
  }

 private:
  static constexpr std::size_t kWord = 8;
  static constexpr std::uint64_t kPrime = 0x100000001b3;

  static void mix(std::uint64_t& state, std::uint64_t word) {
    state = (state ^ word) * kPrime;
    state ^= state >> 29;
  }

  // Little-endian whatever the machine, as take_byte() builds a word.
  static std::uint64_t load_word(const char* bytes) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&word, bytes, kWord);
    } else {
      for (std::size_t i = 0; i < kWord; ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
      }
    }
    return word;
  }

  void take_byte(char byte) {
    pending_ |= std::uint64_t{static_cast<unsigned char>(byte)}
                << (8 * pending_size_);
    if (++pending_size_ == kWord) {
      mix(value_, pending_);
      pending_ = 0;
      pending_size_ = 0;
    }
  }

  std::uint64_t value_ = 0xcbf29ce484222325;
  std::uint64_t pending_ = 0;
  std::size_t pending_size_ = 0;  // Bytes in `pending_`, below kWord.
};

// Gathers text and hands it to the file in large pieces; the first failed
// write is kept and ends the writing. With `write_back`, the disk starts on
// each piece as it is handed over, while the rest is made, and goes on while
// the container copies and validates the file: the fsync before the rename
// then has little left to wait for.
class FileWriter {
 public:
  FileWriter(int fd, bool write_back, Digest* digest = nullptr)
      : fd_(fd), write_back_(write_back), digest_(digest) {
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
      return hand_over(piece);
    }
    buffer_.append(piece);
    return true;
  }

  bool flush() {
    if (error_) {
      return false;
    }
    bool written = hand_over(buffer_);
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
  bool hand_over(std::string_view piece) {
    if (digest_ != nullptr) {
      digest_->add(piece);
    }
    if (!keep(fs::write_all(fd_, piece))) {
      return false;
    }
    if (write_back_ && !piece.empty()) {
      fs::start_writeback(fd_, handed_over_, piece.size());
    }
    handed_over_ += piece.size();
    return true;
  }

  bool keep(Result<void> written) {
    if (!written) {
      error_ = std::move(written).error();
      return false;
    }
    return true;
  }

  int fd_;
  bool write_back_;
  std::uint64_t handed_over_ = 0;  // Bytes written so far.
  Digest* digest_;
  std::string buffer_;
  std::optional<Error> error_;
};

// The four header lines with `stamp`, then the body, streamed to `fd` as
// the writer makes it, never whole in memory; `write_back` as for
// FileWriter.
Result<void> write_rule_text(int fd,
                             const utf8::Checked<types::AlertsYaml>& rules,
                             const std::string& stamp, bool write_back,
                             Digest* digest = nullptr) {
  FileWriter out(fd, write_back, digest);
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
                                      std::string path,
                                      utf8::Checked<types::AlertsYaml> rules,
                                      const std::string& stamp) {
  utf8::Checked<types::AlertsYaml> held = as_written(std::move(rules));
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
      file->get(), write_rule_text(file->get(), held, stamp, true, &digest),
      digest);
  if (!state) {
    // Half a file of many megabytes would keep a full disk full; what was
    // there before is gone already.
    ::unlink(path.c_str());
    return std::unexpected(std::move(state).error());
  }
  return WrittenConfig{std::move(path), std::move(held).take(),
                       std::move(*file), *state};
}

// "Failed to write to new_alerts.yml" with `cause` as the cause, its last
// text named by the path: one message whichever step failed.
std::unexpected<Error> new_config_failure(const std::string& alert_dir,
                                          const Error& cause) {
  const std::string path = file_names::new_config(alert_dir);
  const std::vector<std::string>& chain = cause.chain();
  Error named(path + ": " + chain.back() + read_only_hint(alert_dir));
  for (std::size_t i = chain.size() - 1; i-- > 0;) {
    named = Error(chain[i], std::move(named));
  }
  return fail("Failed to write to new_alerts.yml", std::move(named));
}

}  // namespace

// Also the writers' first step, so a text the writer refuses stops them
// before anything is created.
Result<types::AlertsYaml> as_written(types::AlertsYaml rules) {
  Result<utf8::Checked<types::AlertsYaml>> held = checked(std::move(rules));
  if (!held) {
    return std::unexpected(std::move(held).error());
  }
  return as_written(std::move(*held)).take();
}

utf8::Checked<types::AlertsYaml> as_written(
    utf8::Checked<types::AlertsYaml> rules) {
  if (!has_backslash_n(*rules)) {
    return rules;
  }
  // Replaced in the model, not in the YAML text, so the writer can pick a
  // style that keeps the break instead of splitting a scalar over lines.
  // A line feed for a backslash and an "n" keeps a text UTF-8.
  types::AlertsYaml held = std::move(rules).take();
  for_each_text(held, replace_backslash_n);
  return utf8::Checked<types::AlertsYaml>::of_checked_texts(std::move(held));
}

Result<std::pair<types::AlertsYaml, update_stamp::Stamp>> read_current_config(
    const std::string& alert_dir) {
  Result<utf8::Checked<std::string>> text =
      read_rule_file(file_names::current_config(alert_dir));
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  std::string_view first_line = **text;
  std::size_t line_end = first_line.find('\n');
  if (line_end != std::string_view::npos) {
    first_line = first_line.substr(0, line_end);
    if (first_line.ends_with('\r')) {
      first_line.remove_suffix(1);
    }
  }
  // An empty file has no first line at all.
  if ((*text)->empty() || !first_line.starts_with(kStampPrefix)) {
    return fail("Invalid time format in file");
  }
  Result<update_stamp::Stamp> stamp =
      update_stamp::parse(first_line.substr(kStampPrefix.size()));
  if (!stamp) {
    return fail("Failed to parse timestamp in alerts.yml",
                std::move(stamp).error());
  }
  Result<types::AlertsYaml> rules = types::parse_alerts_yaml(**text);
  if (!rules) {
    return fail("Failed to parse alerts.yml", std::move(rules).error());
  }
  return std::pair{std::move(*rules), *stamp};
}

Result<std::size_t> count_rules(const std::string& alert_dir) {
  Result<utf8::Checked<std::string>> text =
      read_rule_file(file_names::current_config(alert_dir));
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  Result<types::AlertsYaml> rules = types::parse_alerts_yaml(**text);
  if (!rules) {
    return fail("Failed to parse alerts.yml", std::move(rules).error());
  }
  return types::rule_count(rules->groups);
}

Result<WrittenConfig> write_new_config(const std::string& alert_dir,
                                       types::AlertsYaml rules,
                                       const std::string& stamp) {
  Result<utf8::Checked<types::AlertsYaml>> held = checked(std::move(rules));
  if (!held) {
    return new_config_failure(alert_dir, held.error());
  }
  return write_new_config(alert_dir, std::move(*held), stamp);
}

Result<WrittenConfig> write_new_config(const std::string& alert_dir,
                                       utf8::Checked<types::AlertsYaml> rules,
                                       const std::string& stamp) {
  Result<WrittenConfig> written = write_rule_file(
      alert_dir, file_names::new_config(alert_dir), std::move(rules), stamp);
  if (!written) {
    return new_config_failure(alert_dir, written.error());
  }
  return written;
}

std::string read_only_hint(const std::string& dir) {
  struct statvfs mount {};
  // Files are the directory's text and "/name": an empty text is the root.
  if (std::getenv("INVOCATION_ID") == nullptr ||
      ::statvfs(dir.empty() ? "/" : dir.c_str(), &mount) != 0 ||
      (mount.f_flag & ST_RDONLY) == 0) {
    return "";
  }
  return " (under the service it must be in ReadWritePaths=: systemctl edit "
         "tarnvik.service)";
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
  Result<utf8::Checked<types::AlertsYaml>> held = checked(std::move(rules));
  if (!held) {
    return std::unexpected(std::move(held).error());
  }
  return write_private_config(dir, std::move(*held), stamp);
}

Result<WrittenConfig> write_private_config(
    const std::string& dir, utf8::Checked<types::AlertsYaml> rules,
    const std::string& stamp) {
  utf8::Checked<types::AlertsYaml> held = as_written(std::move(rules));
  Result<std::string> path = fs::write_unique(
      file_names::dry_run_prefix(dir),
      [&](int fd) { return write_rule_text(fd, held, stamp, false); });
  if (!path) {
    return std::unexpected(std::move(path).error());
  }
  return WrittenConfig{std::move(*path), std::move(held).take(), fs::Fd(), {}};
}

}  // namespace tarnvik::file_io
