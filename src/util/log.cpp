#include "util/log.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace tarnvik::log {
namespace {

// The facade's two process-wide values: the installed logger (leaked on
// purpose, so records logged during exit still find it) and the threshold.
std::atomic<Logger*> installed{nullptr};
std::atomic<int> max_level{0};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

bool set_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, logger.get())) {
    return false;
  }
  // From here on the facade owns it, for the rest of the process.
  Logger* owned = logger.release();
  return owned != nullptr;
}

void set_max_level(Level level) {
  max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool level_enabled(Level level) {
  return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}

void flush() {
  Logger* logger = installed.load();
  if (logger != nullptr) {
    logger->flush();
  }
}

void emit(Level level, std::string_view target, std::string_view message,
          const std::source_location& location) {
  Logger* logger = installed.load();
  if (logger == nullptr) {
    return;
  }
  logger->log(Record{level, target, message, location.file_name(),
                     static_cast<unsigned>(location.line()),
                     static_cast<long>(::gettid())});
}

}  // namespace tarnvik::log
