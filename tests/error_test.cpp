/*
 * Checks how an error with nested causes is turned into text: as a report of several lines, as a
 * single line, and with control characters escaped or secrets replaced. Escaping and redaction are
 * tested on their own and again through render_report, where both apply to the same text. The last
 * test checks that fatal() ends the process with status 101.
 */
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
  // With a start of 0, rfind can match nowhere but at the beginning, so this is a prefix test.
  EXPECT_EQ(report.rfind("Error: Failed to Update Config\n", 0), 0u);
  std::size_t first = report.find("JsonRpc failure: timed out");
  std::size_t second = report.find("connect");
  // Both must be found before their order is compared, since npos is itself a large number and
  // could satisfy the comparison.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(render_report(Error("alone")), "Error: alone\n");
}

// A service's text inside an error can neither start a line of the report
// nor reach the terminal as an escape sequence.
TEST(RenderReport, EscapesControlCharactersOfEveryText) {
  Error error("Err\x1b[2J", Error("cause\n09:00:00 [INFO] forged\ttab"));
  // The line break in the cause becomes a backslash and an n, so the imitation log line stays
  // inside item 0. The tab passes through unchanged.
  EXPECT_EQ(render_report(error),
            "Error: Err\\x1b[2J\n\nCaused by:\n    0: cause\\n09:00:00 [INFO] "
            "forged\ttab\n");
}

// A layer that quotes its cause in its own message shows it once; causes
// that only look alike stay.
TEST(OneLine, JoinsTheChainShowingEachCauseOnce) {
  struct Case {
    Error error;
    const char* line;
  };
  // In the second case the outer message already ends with "timeout", so that cause is not
  // repeated. "x: y" followed by "y z" keeps both, because sharing a y is not quoting the whole
  // cause. Line breaks are escaped here as well.
  const Case cases[] = {
      {Error("Failed"),                   "Failed"          },
      {             Error("Failed", Error("JsonRpc failure: timeout", Error("timeout"))),
       "Failed: JsonRpc failure: timeout"},
      {                                  Error("a",                         Error("b",          Error("c"))), "a: b: c"},
      {Error("x: y",                                 Error("y z")),                                        "x: y: y z"},
      {                                        Error("same",                                 Error("same")),                                        "same"},
      {Error("a\nb",                                 Error("c")),                                        "a\\nb: c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(one_line(c.error), c.line);
  }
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
      {"csi\u009b2J",                           "csi\\u{9b}2J"                                              },
      {"c1 \u0080 to \u009f",                           "c1 \\u{80} to \\u{9f}"},
      {"\u00a0 and \u00e9 stay",                           "\u00a0 and \u00e9 stay"                                           },
      {"ab\u202edc \u202a\u202b\u202c\u202d",
       "ab\\u{202e}dc \\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\u2066\u2067\u2068\u2069",                           "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"                                                      },
      {"\u200e\u200f\u061c",                           "\\u{200e}\\u{200f}\\u{61c}"},
      {"line\u2028para\u2029",                           "line\\u{2028}para\\u{2029}"                                                    },
      {"\u2027\u202f\u2065\u206a\u200d",                           "\u2027\u202f\u2065\u206a\u200d"},
      {"cut \xe2\x80",                           "cut \xe2\x80"                                                                      },
      {"lone \x9b byte",                           "lone \x9b byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(printable(c.in), c.out);
  }
}

// A secret of 8 bytes or more goes wherever it stands, raw or escaped; a
// shorter one is never looked for, so it neither garbles a text nor shows
// where it stands.
TEST(Redacted, ReplacesEachLongSecretAndLeavesShortOnes) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJ9.c2lnbmF0dXJl";
  // The literal is split because a hex escape takes in as many hex digits as follow: written in
  // one piece, the e of "ey" would become part of it.
  const std::string key =
      "k\x1b"
      "ey-of-12";
  struct Case {
    const char* what;
    std::string in;
    std::vector<std::string> secrets;
    std::string out;
  };
  // The length limit is tested from both sides, 7 bytes staying and 8 bytes going. An empty secret
  // must also be ignored, as it would match at every position.
  const Case cases[] = {
      {"token",
       "bad token " + token + " (" + token + ")",
       {key, token},
       "bad token [redacted] ([redacted])"                                       },
      {"raw key",     "key=" + key + ";",         {key, token}, "key=[redacted];"},
      {"escaped key", "key=" + printable(key),    {key, token}, "key=[redacted]" },
      {"1-byte key",
       "a plain warning about a container",       {"a"},
       "a plain warning about a container"                                       },
      {"7-byte key",  "secret1 stays",            {"secret1"},  "secret1 stays"  },
      {"8-byte key",  "secret12 goes",            {"secret12"}, "[redacted] goes"},
      {"empty key",   "text",                     {""},         "text"           },
      {"none",        "text",                     {},           "text"           },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(redacted(c.in, c.secrets), c.out);
  }
  const std::vector<std::string> secrets = {key, token};
  // The key holds an escape character, which the report would otherwise show as \x1b, so redaction
  // has to work together with escaping.
  EXPECT_EQ(render_report(Error("Failed to Update Config",
                                Error("bad token " + token + " " + key)),
                          secrets),
            "Error: Failed to Update Config\n\nCaused by:\n    0: bad token "
            "[redacted] [redacted]\n");
}

TEST(Fatal, ReportsOnStandardErrorAndExits101) {
  EXPECT_EXIT(fatal("Required ENV_VAR JWT_SIGNING_KEY"),
              testing::ExitedWithCode(101), "Required ENV_VAR JWT_SIGNING_KEY");
}

}  // namespace
}  // namespace tarnvik
