/*
 * Checks how a run's start is delayed so that a fleet does not act at one moment. A host identity,
 * read from a file or taken from the host name, is hashed with the alert directory into a delay
 * below a period, and a wait then sits that delay out. The tests pin exact delays, their spread
 * over many inputs, and the time the wait really takes.
 */
#include "splay.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace tarnvik::splay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kHost = "0123456789abcdef0123456789abcdef";

std::string this_host() {
  // Zero-filled and one byte longer than the size passed on, so the name ends in a null byte even
  // if gethostname cuts it short.
  std::array<char, HOST_NAME_MAX + 1> name{};
  EXPECT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  return name.data();
}

TEST(HostIdentity, IsTheMachineIdElseTheHostName) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // Null: no file.
    std::string want;
  };
  // Only the first line counts: a file that starts with a line feed falls back to the host name
  // although text follows.
  const Case cases[] = {
      {"one line",         "4c4c4544004e3610804fb4c04f4e4d32\n",
       "4c4c4544004e3610804fb4c04f4e4d32"                                   },
      {"no line feed",     "abc",                                "abc"      },
      {"empty",            "",                                   this_host()},
      {"empty first line", "\nlater\n",                          this_host()},
      {"missing",          nullptr,                              this_host()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".id");
    if (c.content != nullptr) {
      test::write_file(path, c.content);
    }
    EXPECT_EQ(host_identity(path), c.want);
  }
}

// HMAC-SHA-256 as `openssl dgst -sha256 -hmac KEY` gives it over
// "tarnvik splay\n" and the directory, its first 8 bytes modulo the period:
// a change here would move every host of a fleet to a new time.
TEST(SplayDelay, IsTheHmacOfHostAndDirectoryModuloThePeriod) {
  struct Case {
    const char* alert_dir;
    seconds period;
    milliseconds want;
  };
  // The remainder is taken in milliseconds. Both periods for the first directory are whole
  // seconds, so both delays end in the same 363 ms. A period of 0 gives 0, with no division by it.
  const Case cases[] = {
      {"/srv/vmalert/rules", seconds(300), milliseconds(113363)},
      {"/srv/vmalert/rules", seconds(7),   milliseconds(6363)  },
      {"./alerts/",          seconds(300), milliseconds(66876) },
      {"./alerts/",          seconds(0),   milliseconds(0)     },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alert_dir) + " " +
                 std::to_string(c.period.count()));
    EXPECT_EQ(delay_for(kHost, c.alert_dir, c.period), c.want);
    // The same for every run.
    EXPECT_EQ(delay_for(kHost, c.alert_dir, c.period), c.want);
  }
}

// Hosts of a fleet, and directories of one host, land all over the period.
TEST(SplayDelay, SpreadsHostsAndDirectoriesOverThePeriod) {
  const seconds period(300);
  const milliseconds span = period;
  struct Case {
    const char* name;
    bool vary_host;
  };
  const Case cases[] = {
      {"hosts",       true },
      {"directories", false}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<milliseconds> delays;
    for (int i = 0; i < 1000; ++i) {
      std::string varied = std::to_string(i);
      delays.push_back(c.vary_host
                           ? delay_for("host-" + varied, "/srv/rules", period)
                           : delay_for(kHost, "/srv/rules/" + varied, period));
    }
    // Has to hold before the binning below: a delay equal to the span would give index 10, and
    // at() would throw.
    ASSERT_TRUE(std::ranges::all_of(delays, [&](milliseconds d) {
      return d >= milliseconds(0) && d < span;
    }));
    // Ten bins of 30 s: each of 1000 draws' bins holds 100 on average.
    std::array<int, 10> bins{};
    for (milliseconds d : delays) {
      // Multiplying first keeps the integer division useful: 113363 ms * 10 / 300000 ms is bin 3.
      ++bins.at(static_cast<std::size_t>(d * 10 / span));
    }
    for (int count : bins) {
      EXPECT_GT(count, 60);
      EXPECT_LT(count, 140);
    }
    // About two pairs among 1000 draws over 300000 values are expected to collide, so full
    // distinctness is not asked for.
    EXPECT_GT(std::set<milliseconds>(delays.begin(), delays.end()).size(),
              990U);
  }
}

TEST(SplayWait, RunsItsCourseWithoutAStop) {
  for (milliseconds delay : {milliseconds(0), milliseconds(120)}) {
    SCOPED_TRACE(delay.count());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait(delay));
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound is exact, while the upper one leaves two seconds for a busy machine.
    EXPECT_GE(took, delay);
    EXPECT_LT(took, delay + seconds(2));
  }
}

}  // namespace
}  // namespace tarnvik::splay
