#pragma once

#include <ctime>
#include <string>

// Expected dates and times worked out by the C library, apart from the
// std::chrono code under test, and time zones far from UTC.
namespace tarnvik::test {

// The seconds of CLOCK_REALTIME (time() may lag it by a tick).
std::time_t now_seconds();

// "2024-05-01" for the UTC date at `when`.
std::string utc_date_text(std::time_t when);
// "2024-05-01 12:00:05" for the UTC date and time at `when`.
std::string utc_time_text(std::time_t when);
// The same in the local time zone (TZ).
std::string local_time_text(std::time_t when);

// A POSIX TZ value at least twelve hours from UTC in which the local date
// at `when` is not the UTC date: 14 hours east late in the UTC day, 12
// hours west early in it.
std::string zone_with_another_date(std::time_t when);

// Sets TZ for the life of the object, then puts the old value back.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  bool had_zone_ = false;
  std::string old_zone_;
};

}  // namespace tarnvik::test
