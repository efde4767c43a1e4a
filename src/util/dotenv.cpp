#include "util/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace tarnvik::dotenv {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool starts_name(char c) {
  return ascii::is_alpha(c) || c == '_';
}
bool continues_name(char c) {
  return ascii::is_alnum(c) || c == '_' || c == '.';
}
bool continues_short_substitution(char c) {
  return ascii::is_alnum(c);
}

// A variable counts as set only when its value is valid text.
std::optional<std::string> environment_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !utf8::valid(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string parent_directory(const std::string& directory) {
  std::size_t slash = directory.find_last_of('/');
  if (slash == std::string::npos || slash == 0) {
    return "/";
  }
  return directory.substr(0, slash);
}

// The first regular file named .env from the working directory up to the
// root. Anything but absence (a permission error, say) ends the search,
// noted in `report`.
std::optional<std::string> find_dotenv(LoadReport& report) {
  // glibc allocates the buffer when given none.
  std::unique_ptr<char, decltype(&std::free)> cwd(
      ::getcwd(nullptr, 0),  // NOLINT(clang-analyzer-unix.StdCLibraryFunctions)
      &std::free);
  if (cwd == nullptr) {
    report.search_ended = "the working directory: " + system_error_text(errno);
    return std::nullopt;
  }
  std::string directory = cwd.get();
  for (;;) {
    std::string candidate =
        (directory == "/" ? std::string() : directory) + "/.env";
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode)) {
        return candidate;
      }
    } else if (errno != ENOENT) {
      report.search_ended = candidate + ": " + system_error_text(errno);
      return std::nullopt;
    }
    if (directory == "/") {
      return std::nullopt;
    }
    directory = parent_directory(directory);
  }
}

struct Assignment {
  std::string name;
  std::string value;
};

// Values of earlier lines, for substitutions the environment cannot serve.
using Substitutions = std::map<std::string, std::string, std::less<>>;

std::string substitute(const std::string& name, const Substitutions& earlier) {
  std::optional<std::string> from_environment = environment_text(name);
  if (from_environment) {
    return *from_environment;
  }
  auto found = earlier.find(name);
  return found != earlier.end() ? found->second : std::string();
}

// An expanded value, and all values of one file together, stay within these:
// substitution can double a value on every line.
constexpr std::size_t kMaxValueSize = 64 << 10;
constexpr std::size_t kMaxTotalSize = 1 << 20;
constexpr std::size_t kMaxFileSize = 1 << 20;

// Why a value was refused: too long, or malformed for `reason`.
struct ValueFault {
  bool too_long = false;
  const char* reason = "";
};

// Reads a value character by character.
std::expected<std::string, ValueFault> parse_value(
    std::string_view text, const Substitutions& earlier) {
  auto malformed = [](const char* reason) {
    return std::unexpected(ValueFault{false, reason});
  };
  constexpr auto kTooLong = std::unexpected(ValueFault{true, ""});
  enum class Quote { none, single, double_ };
  Quote quote = Quote::none;
  std::string value;
  std::size_t i = 0;
  while (i < text.size()) {
    // Checked before every step, each of which adds one character or one
    // (bounded) substitution: a value that doubles line by line stops here.
    if (value.size() > kMaxValueSize) {
      return kTooLong;
    }
    char c = text[i];
    if (quote == Quote::single) {
      if (c == '\'') {
        quote = Quote::none;
      } else {
        value += c;
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 == text.size()) {
        return malformed("a backslash ends the line");
      }
      char escaped = text[i + 1];
      if (escaped == 'n') {
        value += '\n';
      } else if (escaped == '\\' || escaped == '\'' || escaped == '"' ||
                 escaped == '$' || escaped == ' ') {
        value += escaped;
      } else {
        return malformed(
            "a backslash before a character it cannot escape (only \\\\ "
            "\\' \\\" \\$ \\space and \\n)");
      }
      i += 2;
      continue;
    }
    if (c == '$') {
      std::string name;
      if (i + 1 < text.size() && text[i + 1] == '{') {
        std::size_t close = text.find('}', i + 2);
        if (close == std::string_view::npos) {
          return malformed("a ${ without its }");
        }
        name = std::string(text.substr(i + 2, close - i - 2));
        i = close + 1;
      } else {
        std::size_t end = i + 1;
        while (end < text.size() && continues_short_substitution(text[end])) {
          ++end;
        }
        name = std::string(text.substr(i + 1, end - i - 1));
        i = end;
      }
      value += substitute(name, earlier);
      continue;
    }
    if (quote == Quote::double_) {
      if (c == '"') {
        quote = Quote::none;
      } else {
        value += c;
      }
      ++i;
      continue;
    }
    if (c == '\'') {
      quote = Quote::single;
    } else if (c == '"') {
      quote = Quote::double_;
    } else if (is_blank(c)) {
      // Unquoted white space ends the value; only a comment may follow.
      std::size_t rest = i;
      while (rest < text.size() && is_blank(text[rest])) {
        ++rest;
      }
      if (rest < text.size() && text[rest] != '#') {
        return malformed(
            "text after a space that ends the value (quote a value that "
            "holds spaces)");
      }
      break;
    } else {
      value += c;
    }
    ++i;
  }
  if (quote != Quote::none) {
    return malformed("a quote that is not closed");
  }
  if (value.size() > kMaxValueSize) {
    return kTooLong;
  }
  return value;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class LineKind { skip, assignment, malformed, too_long };

struct ParsedLine {
  LineKind kind;
  Assignment assignment;
  const char* reason = "";  // Why it is malformed.
};

ParsedLine parse_line(std::string_view line, const Substitutions& earlier) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < line.size() && is_blank(line[i])) {
      ++i;
    }
  };
  skip_blanks();
  if (i == line.size() || line[i] == '#') {
    return {LineKind::skip, {}};
  }
  constexpr std::string_view kExport = "export";
  if (line.substr(i).starts_with(kExport) && i + kExport.size() < line.size() &&
      is_blank(line[i + kExport.size()])) {
    i += kExport.size();
    skip_blanks();
  }
  if (line.substr(i).starts_with(kByteOrderMark)) {
    // Some editors put one in front of a UTF-8 file; it is not white space.
    return {LineKind::malformed,
            {},
            "the line starts with a byte-order mark (EF BB BF): save the file "
            "without one"};
  }
  if (i == line.size() || !starts_name(line[i])) {
    return {LineKind::malformed,
            {},
            "not NAME=value: a name starts with a letter or _"};
  }
  std::size_t name_start = i;
  while (i < line.size() && continues_name(line[i])) {
    ++i;
  }
  std::string name(line.substr(name_start, i - name_start));
  skip_blanks();
  if (i == line.size() || line[i] != '=') {
    return {LineKind::malformed,
            {},
            "not NAME=value: no = after the name (letters, digits, _ and .)"};
  }
  ++i;
  skip_blanks();
  std::string_view rest = line.substr(i);
  if (rest.empty() || rest.front() == '#') {
    return {
        LineKind::assignment, {std::move(name), std::string()}
    };
  }
  std::expected<std::string, ValueFault> value = parse_value(rest, earlier);
  if (!value) {
    return {value.error().too_long ? LineKind::too_long : LineKind::malformed,
            {},
            value.error().reason};
  }
  return {
      LineKind::assignment, {std::move(name), std::move(*value)}
  };
}

// A value past a size limit ends the loading like a malformed line, but
// unlike one it is reported: the cut is not the file's grammar at fault.
void report_too_long(const std::string& path, std::size_t line_number,
                     std::string_view what) {
  report_unreadable(
      path, "line " + std::to_string(line_number) + ": " + std::string(what));
}

void apply_dotenv(const std::string& path, std::string_view text,
                  LoadReport& report) {
  Substitutions earlier;
  std::size_t total = 0;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    ++line_number;
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    ParsedLine parsed = parse_line(line, earlier);
    if (parsed.kind == LineKind::malformed) {
      report.stop = Stop{line_number, parsed.reason};
      return;
    }
    if (parsed.kind == LineKind::too_long) {
      std::string what = "the value is longer than " +
                         std::to_string(kMaxValueSize) +
                         " bytes after substitution";
      report_too_long(path, line_number, what);
      report.stop = Stop{line_number, std::move(what)};
      return;
    }
    report.lines = line_number;
    if (parsed.kind == LineKind::skip) {
      continue;
    }
    Assignment& assignment = parsed.assignment;
    total += assignment.value.size();
    if (total > kMaxTotalSize) {
      std::string what = "the values pass " + std::to_string(kMaxTotalSize) +
                         " bytes in all after substitution";
      report_too_long(path, line_number, what);
      report.lines = line_number - 1;
      report.stop = Stop{line_number, std::move(what)};
      return;
    }
    if (assignment.name.starts_with(kLoaderPrefix)) {
      // The loader reads these only when a command starts, so here they
      // could only reach the commands: a file must not choose what code
      // they run. Later lines may still substitute the value.
      report_unreadable(path, "line " + std::to_string(line_number) + ": " +
                                  assignment.name +
                                  std::string(kLoaderHeldBack));
      report.held_back.push_back(assignment.name);
    } else if (!environment_text(assignment.name)) {
      // The real environment wins over the file.
      ::setenv(assignment.name.c_str(), assignment.value.c_str(), 1);
    }
    earlier.insert_or_assign(std::move(assignment.name),
                             std::move(assignment.value));
  }
}

// Reads the file at `path` and applies it, telling in `report` what it did.
LoadReport read_and_apply(const std::string& path, LoadReport report) {
  report.path = path;
  Result<fs::Fd> fd = fs::open_regular(path, O_RDONLY);
  if (!fd) {
    report.unreadable = fd.error().message();
    return report;
  }
  // Judged on the open file, so a file swapped in after the look is
  // judged itself.
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) {
    report.unreadable = system_error_text(errno);
    return report;
  }
  if (std::optional<std::string> why = untrusted(info, ::geteuid())) {
    report_unreadable(path, *why + "; it is not loaded");
    report.untrusted = std::move(why);
    return report;
  }
  // A larger file is refused before it is read, like an unreadable one:
  // its values could not fit in the 1 MiB they may take anyway.
  Result<std::string> text = fs::read_to_end(fd->get(), kMaxFileSize);
  if (!text) {
    report.unreadable = text.error().message();
    return report;
  }
  apply_dotenv(path, *text, report);
  return report;
}

}  // namespace

std::optional<std::string> untrusted(const struct stat& info, uid_t user) {
  // ssh's rule for its own files: whoever may write the file chooses the
  // settings and the Sentry address of every run.
  if (info.st_uid != user && info.st_uid != 0) {
    return "it is owned by uid " + std::to_string(info.st_uid) +
           ", neither this user (uid " + std::to_string(user) + ") nor root";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(info.st_mode & 07777));
    return std::string("its group or others may write it (mode ") + mode + ")";
  }
  return std::nullopt;
}

void report_unreadable(std::string_view what, std::string_view reason) {
  std::string line = "Failed to read ";
  line.append(what);
  line += " because ";
  line.append(reason);
  line += "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void load() {
  static_cast<void>(load_with_report());
}

LoadReport load_with_report() {
  LoadReport report;
  std::optional<std::string> found = find_dotenv(report);
  if (!found) {
    return report;
  }
  return read_and_apply(*found, std::move(report));
}

LoadReport load_file_with_report(const std::string& path) {
  return read_and_apply(path, LoadReport{});
}

}  // namespace tarnvik::dotenv
