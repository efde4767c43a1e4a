/*
 * Builds paths from directory text in a table of calls and compares each result with its exact
 * expected string in one loop.
 */
#include "file_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnvik::file_names {
namespace {

// The directory's text stays as given: a trailing slash doubles, nothing
// is resolved or tidied.
TEST(FileNames, JoinTheDirectoryTextAsItIs) {
  // The calls run while the table is built, before any row is compared. In the last two rows an
  // empty second argument puts the name under the directory, while "t.prom" gives
  // "t.prom.sentry-repeat" and the "a" drops out.
  struct Case {
    std::string got;
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
      {current_config("./alerts/"),     "./alerts//alerts.yml"        },
      {current_config(""),              "/alerts.yml"                 },
      {new_config("./alerts/"),         "./alerts//new_alerts.yml"    },
      {lock_file("/srv/../alerts"),     "/srv/../alerts/.tarnvik.lock"},
      {reload_marker("alerts"),         "alerts/.reload-pending"      },
      {backup_file("b/", "12:00:00.5"), "b//alerts.yml.12:00:00.5"    },
      {backup_partial("b", "s t"),      "b/.alerts.yml.s t.partial"   },
      {dry_run_prefix("/tmp/"),         "/tmp//tarnvik-dry-run."      },
      {sentry_repeat_state("a/", ""),   "a//.sentry-repeat"           },
      {sentry_repeat_state("a", "t.prom"), "t.prom.sentry-repeat"     },
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // One side is a std::string, so text is compared, not pointers; a mismatch lets later rows
    // still run.
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace tarnvik::file_names
