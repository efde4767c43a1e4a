#include "util/error.hpp"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

TEST(RenderReport, ListsMessageThenCausesOutermostFirst) {
  Error error("Failed to Update Config",
              Error("JsonRpc failure: timed out", Error("connect")));
  EXPECT_EQ(error.chain(), (std::vector<std::string>{
                               "Failed to Update Config",
                               "JsonRpc failure: timed out", "connect"}));
  std::string report = render_report(error);
  EXPECT_EQ(report.rfind("Error: Failed to Update Config\n", 0), 0u);
  std::size_t first = report.find("JsonRpc failure: timed out");
  std::size_t second = report.find("connect");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(render_report(Error("alone")), "Error: alone\n");
}

// A service's text inside an error can neither start a line of the report
// nor reach the terminal as an escape sequence.
TEST(RenderReport, EscapesControlCharactersOfEveryText) {
  Error error("Err\x1b[2J", Error("cause\n09:00:00 [INFO] forged\ttab"));
  EXPECT_EQ(render_report(error),
            "Error: Err\\x1b[2J\n\nCaused by:\n    0: cause\\n09:00:00 [INFO] "
            "forged\ttab\n");
}

TEST(Printable, EscapesControlCharactersButTab) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, ünïcode",     "plain text, ünïcode"     },
      {"a\tb",                      "a\tb"                      },
      {"X\n09:00:00 [INFO] forged", "X\\n09:00:00 [INFO] forged"},
      {"\r\x1b[2J",                 "\\r\\x1b[2J"               },
      {std::string("nul\0end",      7),                           "nul\\x00end"},
      {"del\x7f",                           "del\\x7f"                                              },
      {"back\\slash",                           "back\\slash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(printable(c.in), c.out);
  }
}

TEST(Fatal, ReportsOnStandardErrorAndExits101) {
  EXPECT_EXIT(fatal("Required ENV_VAR JWT_SIGNING_KEY"),
              testing::ExitedWithCode(101), "Required ENV_VAR JWT_SIGNING_KEY");
}

}  // namespace
}  // namespace tarnvik
