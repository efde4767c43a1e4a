/*
 * Formats times through strftime and the C library's calendar functions, and switches TZ for a
 * scope.
 */
#include "support/clock.hpp"

#include <cstdlib>

namespace tarnvik::test {
namespace {

std::string date_and_time(const std::tm& parts) {
  char buffer[64];
  std::size_t size =
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(buffer, size);
}

std::tm utc(std::time_t when) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  return parts;
}

}  // namespace

std::time_t now_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

std::string utc_date_text(std::time_t when) {
  // The first ten characters of "2024-05-01 12:00:05" are the date.
  return date_and_time(utc(when)).substr(0, 10);
}

std::string utc_time_text(std::time_t when) {
  return date_and_time(utc(when));
}

std::string local_time_text(std::time_t when) {
  ::tzset();
  std::tm parts{};
  ::localtime_r(&when, &parts);
  return date_and_time(parts);
}

std::string zone_with_another_date(std::time_t when) {
  // POSIX offsets count west of UTC: "<+14>-14" is UTC+14.
  return utc(when).tm_hour >= 10 ? "<+14>-14" : "<-12>+12";
}

ScopedZone::ScopedZone(const std::string& zone) {
  if (const char* old = std::getenv("TZ")) {
    // Remembered apart from the text, because an unset TZ and an empty one are different states to
    // restore.
    had_zone_ = true;
    old_zone_ = old;
  }
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
}

ScopedZone::~ScopedZone() {
  if (had_zone_) {
    ::setenv("TZ", old_zone_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace tarnvik::test
