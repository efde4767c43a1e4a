#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

// The update stamp kept in the rule file's header: when the rule set in the
// file was generated.
namespace tarnvik::update_stamp {

// A UTC date and time of day without zone, to the nanosecond. Kept as day
// and time of day so every year from 0 to 9999 fits.
struct Stamp {
  std::chrono::sys_days date;
  std::chrono::nanoseconds time_of_day{0};  // In [0, 24h).
  auto operator<=>(const Stamp&) const = default;
};

// The current UTC time.
Stamp now();

// "2024-05-01 12:00:00" with ".250", ".000250" or ".000000250" only when the
// sub-second part is not zero, using the shortest exact form. `separator`
// stands between date and time: ' ' in the rule file, 'T' on the wire.
std::string format(const Stamp& stamp, char separator = ' ');

// The written form with an optional fraction of 1 to 9 digits; the whole
// text must match.
Result<Stamp> parse(std::string_view text);

}  // namespace tarnvik::update_stamp
