#pragma once

#include <fmt/format.h>

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

// The process-wide logging facade. Modules emit records with a level, a
// target (their module path, "tarnvik::docker") and a message; one installed
// logger decides where they go. Until a logger is installed, and for records
// above the global threshold, emitting costs a comparison and nothing more.
namespace tarnvik::log {

// Most severe first; a numerically larger level is more verbose.
enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;  // Fully formatted.
  std::string_view file;
  unsigned line;
  long thread;  // The emitting thread's kernel id (gettid).
};

// A destination. `log` is only called for records within the global
// threshold.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide logger, which then lives until exit. Returns
// false, and drops `logger`, when one is installed already.
bool set_logger(std::unique_ptr<Logger> logger);

// Global threshold: records more verbose than it are dropped before any
// logger sees them. Until it is set, every record is dropped.
void set_max_level(Level level);
bool level_enabled(Level level);

// Flushes the installed logger, if any.
void flush();

// Hands a formatted record to the installed logger.
void emit(Level level, std::string_view target, std::string_view message,
          const std::source_location& location);

// A format string that also remembers where the logging call stands.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(  // NOLINT(google-explicit-constructor)
      const S& text,
      std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

template <typename... Args>
void write(Level level, std::string_view target,
           FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!level_enabled(level)) {
    return;
  }
  std::string message =
      fmt::vformat(format.format, fmt::make_format_args(args...));
  emit(level, target, message, format.location);
}

template <typename... Args>
void error(std::string_view target,
           FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  write<Args...>(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target,
          FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  write<Args...>(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target,
          FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  write<Args...>(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target,
           FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  write<Args...>(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target,
           FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  write<Args...>(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tarnvik::log
