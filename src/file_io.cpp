#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tarnvik::file_io {

namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr std::string_view kStampPrefix = "# last_update: ";

std::unexpected<Error> system_error(int errnum) {
  return fail(system_error_text(errnum));
}

// Closes the descriptor when it goes; `close()` reports the error of an
// explicit close, which a written file must check.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return system_error(errno);
    }
    return {};
  }

 private:
  int fd_;
};

bool is_continuation(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) {
        low = 0xa0;
      } else if (c == 0xed) {
        high = 0x9f;
      }
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) {
        low = 0x90;
      } else if (c == 0xf4) {
        high = 0x8f;
      }
    } else {
      return false;
    }
    if (i + length > text.size()) {
      return false;
    }
    auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (!is_continuation(static_cast<unsigned char>(text[i + k]))) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// Reads `fd` to its end through one buffer, handing each piece to `take`
// (which returns Result<void>); the first failure stops the reading.
template <typename Take>
Result<void> read_all(int fd, Take take) {
  char buffer[kBufferSize];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_error(errno);
    }
    if (got == 0) {
      return {};
    }
    Result<void> taken =
        take(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!taken) {
      return taken;
    }
  }
}

Result<std::string> read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return system_error(errno);
  }
  std::string text;
  Result<void> read = read_all(fd.get(), [&text](std::string_view piece) {
    text.append(piece);
    return Result<void>();
  });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  if (!is_valid_utf8(text)) {
    return fail("stream did not contain valid UTF-8");
  }
  return text;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), std::min(data.size(), kBufferSize));
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p on the text as given: each prefix up to a "/" in turn.
Result<void> create_directories(const std::string& dir) {
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) {
      slash = dir.size();
    }
    std::string prefix = dir.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0) {
      int error = errno;
      // EEXIST also covers a file of that name; other errors (EACCES,
      // EROFS) may come for a directory that exists all the same.
      if (error != EEXIST && !is_directory(prefix)) {
        return system_error(error);
      }
    }
    pos = slash + 1;
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    return system_error(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    return system_error(ENOTDIR);
  }
  return {};
}

void replace_backslash_n(std::string& text) {
  std::size_t pos = 0;
  while ((pos = text.find("\\n", pos)) != std::string::npos) {
    text.replace(pos, 2, "\n");
    ++pos;
  }
}

// A backslash-n pair in any text stands for a line break. Replaced in the
// model, not in the YAML text, so the writer can pick a style that keeps
// the break instead of splitting a scalar over lines.
types::AlertsYaml with_line_breaks(types::AlertsYaml rules) {
  for (types::Alert& group : rules.groups) {
    replace_backslash_n(group.name);
    for (types::Rule& rule : group.rules) {
      replace_backslash_n(rule.alert);
      replace_backslash_n(rule.expr);
      if (rule.for_) {
        replace_backslash_n(*rule.for_);
      }
      if (rule.labels && rule.labels->value) {
        replace_backslash_n(*rule.labels->value);
      }
      replace_backslash_n(rule.annotations.summary);
      replace_backslash_n(rule.annotations.description);
    }
  }
  return rules;
}

// The whole rule file: the four header lines with `stamp`, then the body.
Result<std::string> rule_file_text(const types::AlertsYaml& rules,
                                   const std::string& stamp) {
  Result<std::string> body = types::to_yaml(with_line_breaks(rules));
  if (!body) {
    return std::unexpected(std::move(body).error());
  }
  return std::string(kStampPrefix) + stamp +
         "\n"
         "# !!! DO NOT CHANGE !!!\n"
         "# This file is Auto Generated.\n"
         "# !!! DO NOT CHANGE !!!\n" +
         *body;
}

Result<void> write_rule_file(const std::string& alert_dir,
                             const std::string& path,
                             const types::AlertsYaml& rules,
                             const std::string& stamp) {
  Result<std::string> text = rule_file_text(rules, stamp);
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  Result<void> created = create_directories(alert_dir);
  if (!created) {
    return created;
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return system_error(errno);
  }
  Result<void> written = write_all(fd.get(), *text);
  if (!written) {
    return written;
  }
  return fd.close();
}

Result<void> copy_file(const std::string& from, const std::string& to) {
  Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) {
    return system_error(errno);
  }
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) {
    return system_error(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(
        "the source path is neither a regular file nor a symlink to a regular "
        "file");
  }
  mode_t mode = info.st_mode & 07777;
  Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!target.valid()) {
    return system_error(errno);
  }
  // An existing backup keeps its old bits through open(); set them anew.
  if (::fchmod(target.get(), mode) != 0) {
    return system_error(errno);
  }
  int target_fd = target.get();
  Result<void> copied =
      read_all(source.get(), [target_fd](std::string_view piece) {
        return write_all(target_fd, piece);
      });
  if (!copied) {
    return copied;
  }
  return target.close();
}

// Puts the new file's content on disk before it takes the live name, so a
// crash right after the rename cannot leave an empty alerts.yml.
Result<void> sync_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return system_error(errno);
  }
  // EINVAL and EROFS: a file system that has nothing to sync.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    return system_error(errno);
  }
  return fd.close();
}

}  // namespace

Result<std::pair<types::AlertsYaml, types::Stamp>> read_current_config(
    const std::string& alert_dir) {
  Result<std::string> text = read_whole_file(alert_dir + "/alerts.yml");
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
  Result<types::Stamp> stamp =
      types::parse_stamp(first_line.substr(kStampPrefix.size()));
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

Result<std::string> write_new_config(const std::string& alert_dir,
                                     const types::AlertsYaml& rules,
                                     const std::string& stamp) {
  // Plain concatenation, not std::filesystem::path: "./alerts/" must give
  // "./alerts//new_alerts.yml", the text that logs and commands show.
  std::string path = alert_dir + "/new_alerts.yml";
  Result<void> written = write_rule_file(alert_dir, path, rules, stamp);
  if (!written) {
    // One message whichever step failed; that step's error is the cause.
    return fail("Failed to write to new_alerts.yml",
                std::move(written).error());
  }
  return path;
}

Result<void> backup_file(const std::string& alert_dir,
                         const std::string& backup_dir,
                         const std::string& stamp) {
  Result<void> created = create_directories(backup_dir);
  if (!created) {
    return created;
  }
  // A copy, not a link or a rename: the backup directory may be on another
  // file system, and alerts.yml must stay in place.
  return copy_file(alert_dir + "/alerts.yml",
                   backup_dir + "/alerts.yml." + stamp);
}

Result<void> replace_old_config(const std::string& new_path,
                                const std::string& alert_dir) {
  Result<void> synced = sync_file(new_path);
  if (!synced) {
    return synced;
  }
  // One rename, no deletion first: rename(2) swaps the name atomically, so
  // alerts.yml is at every moment either the old file or the new one.
  std::string current = alert_dir + "/alerts.yml";
  if (::rename(new_path.c_str(), current.c_str()) != 0) {
    return system_error(errno);
  }
  return {};
}

Result<std::string> write_private_config(const std::string& dir,
                                         const types::AlertsYaml& rules,
                                         const std::string& stamp) {
  Result<std::string> text = rule_file_text(rules, stamp);
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  std::string path = dir + "/tarnvik-dry-run.XXXXXX";
  // mkstemp creates the file with mode 0600 whatever the umask.
  Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return system_error(errno);
  }
  Result<void> written = write_all(fd.get(), *text);
  if (written) {
    written = fd.close();
  }
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(written).error());
  }
  return path;
}

Result<types::AlertsYaml> read_rules(const std::string& path) {
  Result<std::string> text = read_whole_file(path);
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  return types::parse_alerts_yaml(*text);
}

}  // namespace tarnvik::file_io
