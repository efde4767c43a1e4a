/*
 * Takes a stamp from the system clock and converts stamps to and from fixed-width text. What
 * format() writes with a space as separator, parse() reads back to the same stamp, for years 0 to
 * 9999. parse() works in stages: the 19 fixed characters, then the fraction, then the ranges, so a
 * misshapen text is reported as such before its numbers are judged.
 */
#include "rules/update_stamp.hpp"

#include <charconv>
#include <cstdio>

#include "util/ascii.hpp"

namespace tarnvik::update_stamp {
namespace {

// Reads exactly `width` digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t width,
                 int& out) {
  // Must come before the loop, since indexing a string_view does not check bounds.
  if (pos + width > text.size()) {
    return false;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!ascii::is_digit(text[i])) {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  // Set only once the whole group is read, so a failed call leaves the caller's value alone.
  out = value;
  return true;
}

}  // namespace

Stamp now() {
  std::chrono::sys_time<std::chrono::nanoseconds> current =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now());
  // floor rounds towards the past, so the remainder stays in [0, 24h) even for a clock before
  // 1970.
  std::chrono::sys_days date = std::chrono::floor<std::chrono::days>(current);
  return Stamp{date, current - date};
}

std::string format(const Stamp& stamp, char separator) {
  std::chrono::year_month_day ymd(stamp.date);
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> time(stamp.time_of_day);
  char buffer[64];
  int written = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02u%c%02d:%02d:%02d",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), separator,
      static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  // Copies the text out, which frees the buffer for the fraction below.
  std::string text(buffer, written > 0 ? static_cast<std::size_t>(written) : 0);
  long long nanos = time.subseconds().count();
  if (nanos != 0) {
    // 1500000 ns is no whole number of milliseconds but is 1500 microseconds, so it gives
    // ".001500".
    if (nanos % 1000000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%03lld", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%06lld", nanos / 1000);
    } else {
      std::snprintf(buffer, sizeof buffer, ".%09lld", nanos);
    }
    text += buffer;
  }
  return text;
}

Result<Stamp> parse(std::string_view text) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // "YYYY-MM-DD HH:MM:SS" is 19 characters; each digit group is fixed.
  bool shape =
      read_digits(text, 0, 4, year) && text.size() > 4 && text[4] == '-' &&
      read_digits(text, 5, 2, month) && text.size() > 7 && text[7] == '-' &&
      read_digits(text, 8, 2, day) && text.size() > 10 && text[10] == ' ' &&
      read_digits(text, 11, 2, hour) && text.size() > 13 && text[13] == ':' &&
      read_digits(text, 14, 2, minute) && text.size() > 16 && text[16] == ':' &&
      read_digits(text, 17, 2, second);
  if (!shape) {
    return fail("input is not of the form YYYY-MM-DD HH:MM:SS[.fraction]");
  }
  long long nanos = 0;
  // The shape check has proved at least 19 characters, so substr cannot throw.
  std::string_view rest = text.substr(19);
  if (!rest.empty()) {
    // The search skips the point's place, yet the index counts it: ".25" gives 3, a lone "." gives
    // 1, and nine digits give 10.
    std::size_t digits = rest.find_first_not_of("0123456789", 1);
    if (digits == std::string_view::npos) {
      digits = rest.size();
    }
    if (rest.front() != '.' || digits == 1 || digits > 10) {
      return fail("trailing input after the seconds");
    }
    if (digits != rest.size()) {
      return fail("trailing input after the fraction");
    }
    std::from_chars(rest.data() + 1, rest.data() + digits, nanos);
    // Scales to nanoseconds: ".25" is read as 25 and multiplied by ten seven times, giving
    // 250000000.
    for (std::size_t scale = digits - 1; scale < 9; ++scale) {
      nanos *= 10;
    }
  }
  std::chrono::year_month_day ymd{
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
      std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused; so is a leap second written
  // as 60.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return fail("input is out of range");
  }
  return Stamp{std::chrono::sys_days(ymd), std::chrono::hours(hour) +
                                               std::chrono::minutes(minute) +
                                               std::chrono::seconds(second) +
                                               std::chrono::nanoseconds(nanos)};
}

}  // namespace tarnvik::update_stamp
