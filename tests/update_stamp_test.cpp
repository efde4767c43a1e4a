#include "rules/update_stamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "support/clock.hpp"

namespace tarnvik::update_stamp {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

Stamp make_stamp(int y, unsigned m, unsigned d, nanoseconds time) {
  return Stamp{sys_days(std::chrono::year(y) / std::chrono::month(m) /
                        std::chrono::day(d)),
               time};
}

TEST(Stamp, FormatsAndParsesBothWays) {
  const nanoseconds noon = hours(12);
  const nanoseconds last = hours(23) + minutes(59) + seconds(59);
  const nanoseconds ms = nanoseconds(250000000);
  const nanoseconds us = nanoseconds(250000);
  const nanoseconds ns = nanoseconds(250);
  const nanoseconds all = nanoseconds(123456789);
  struct Case {
    Stamp stamp;
    const char* text;
  };
  const Case cases[] = {
      {make_stamp(2024, 5,  1,  noon),           "2024-05-01 12:00:00"          },
      {make_stamp(2024, 5,  1,  noon + ms),      "2024-05-01 12:00:00.250"      },
      {make_stamp(2024, 5,  1,  noon + us),      "2024-05-01 12:00:00.000250"   },
      {make_stamp(2024, 5,  1,  noon + ns),      "2024-05-01 12:00:00.000000250"},
      {make_stamp(2024, 5,  1,  noon + all),     "2024-05-01 12:00:00.123456789"},
      {make_stamp(2024, 2,  29, last),           "2024-02-29 23:59:59"          },
      {make_stamp(0,    1,  1,  nanoseconds(0)), "0000-01-01 00:00:00"          },
      {make_stamp(9999, 12, 31, noon),           "9999-12-31 12:00:00"          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format(c.stamp), c.text);
    Result<Stamp> parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.stamp);
  }
  EXPECT_EQ(format(make_stamp(2024, 5, 1, noon + nanoseconds(5000000)), 'T'),
            "2024-05-01T12:00:00.005");
}

TEST(Stamp, ParsesShortFractions) {
  struct Case {
    const char* text;
    nanoseconds fraction;
  };
  const Case cases[] = {
      {"2024-05-01 12:00:00.5",         nanoseconds(500000000)},
      {"2024-05-01 12:00:00.05",        nanoseconds(50000000) },
      {"2024-05-01 12:00:00.0000001",   nanoseconds(100)      },
      {"2024-05-01 12:00:00.000000000", nanoseconds(0)        },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Stamp> parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, make_stamp(2024, 5, 1, hours(12) + c.fraction));
  }
  EXPECT_EQ(format(*parse("2024-05-01 12:00:00.5")), "2024-05-01 12:00:00.500");
}

TEST(Stamp, RejectsOtherForms) {
  const char* const texts[] = {
      "",
      "2024-05-01T12:00:00",
      "2024-05-01 12:00:00 ",
      " 2024-05-01 12:00:00",
      "2024-05-01 12:00:00Z",
      "2024-05-01 12:00:00+00:00",
      "2024-05-01 12:00:00.",
      "2024-05-01 12:00:00.1234567890",
      "2024-05-01 12:00",
      "2024-5-01 12:00:00",
      "24-05-01 12:00:00",
      "2024-02-30 12:00:00",
      "2024-13-01 12:00:00",
      "2024-05-01 24:00:00",
      "2024-05-01 12:60:00",
      "2024-05-01 12:00:60",
      "+2024-05-01 12:00:00",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Result<Stamp> parsed = parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().message().empty());
  }
}

// Checked against the C library's UTC calendar, in a zone 12 or more hours
// from UTC where even the local date differs: a stamp taken in local time
// would fall outside the bounds.
TEST(Stamp, NowIsTheCurrentUtcTime) {
  test::ScopedZone zone(test::zone_with_another_date(test::now_seconds()));
  std::time_t before = test::now_seconds();
  Stamp now = update_stamp::now();
  std::time_t after = test::now_seconds();
  ASSERT_NE(test::local_time_text(before).substr(0, 10),
            test::utc_time_text(before).substr(0, 10))
      << "the zone does not move the date";
  // Whole seconds; the text forms compare in time order.
  std::string text = format(now).substr(0, 19);
  EXPECT_LE(test::utc_time_text(before), text);
  EXPECT_LE(text, test::utc_time_text(after));
  EXPECT_LT(now.time_of_day, days(1));
  EXPECT_GE(now.time_of_day, nanoseconds(0));
}

}  // namespace
}  // namespace tarnvik::update_stamp
