/*
 * Checks how text is put between double quotes in three forms: json, json_lossy and debug. One
 * table gives the same bytes to quoted() once per form, so a row shows where the forms agree and
 * where they part. A second test builds a string up through append_quoted(), mixing two forms in
 * one buffer.
 */
#include "util/json_quote.hpp"

#include <gtest/gtest.h>

namespace tarnvik::json_quote {
namespace {

TEST(Quoted, WritesEachFormOfTheAwkwardBytes) {
  struct Case {
    const char* name;
    // Held as std::string, not const char*, so that a row can carry a NUL: the text is built with
    // a count and a character, since a plain literal would end at its first NUL and give an empty
    // string.
    std::string text;
    std::string json;
    std::string json_lossy;
    std::string debug;
  };
  const Case cases[] = {
      {"empty",                "",                             R"("")",       R"("")",                                          R"("")"              },
      {"plain and UTF-8",      "a b/\xC3\xA9\xF0\x9F\x98\x80",
       "\"a b/\xC3\xA9\xF0\x9F\x98\x80\"",                                    "\"a b/\xC3\xA9\xF0\x9F\x98\x80\"",
       "\"a b/\xC3\xA9\xF0\x9F\x98\x80\""                                                                                                            },
      {"quote and backslash",  "\"\\",                         R"("\"\\")",   R"("\"\\")",                                      R"("\"\\")"          },
      {"newline, return, tab", "\n\r\t",                       R"("\n\r\t")", R"("\n\r\t")",
       R"("\n\r\t")"                                                                                                                                 },
      {"NUL",                  std::string(1,                  '\0'),         R"("\u0000")",                                    R"("\u0000")",         R"("\0")"},
      {"backspace and form feed",                      "\b\f",                            R"("\b\f")",              R"("\b\f")",
       R"("\u{8}\u{c}")"                    },
      {"escape and unit separator",                      "\x1b\x1f",                          R"("\u001b\u001f")",
       R"("\u001b\u001f")",            R"("\u{1b}\u{1f}")"                                                                                                                           },
      {"DEL",                      "\x7f",                                                "\"\x7f\"",                                  "\"\x7f\"",                         R"("\u{7f}")"},
      {"stray continuation byte",                      "a\x80z",                            "\"a\x80z\"",            R"("a\ufffdz")",
       "\"a\x80z\""                                                                                                                                        },
      {"truncated sequence",                      "\xC3",                                 "\"\xC3\"",                   R"("\ufffd")",                         "\"\xC3\""},
      {"overlong slash",                      "\xC0\xAF",                                     "\"\xC0\xAF\"",                   R"("\ufffd\ufffd")",
       "\"\xC0\xAF\""                                                                                                                          },
      {"surrogate",                      "\xED\xA0\x80",                                          "\"\xED\xA0\x80\"",
       R"("\ufffd\ufffd\ufffd")",         "\"\xED\xA0\x80\""                                                                                                                     },
      {"above U+10FFFF",                      "\xF4\x90\x80\x80",                                     "\"\xF4\x90\x80\x80\"",
       R"("\ufffd\ufffd\ufffd\ufffd")", "\"\xF4\x90\x80\x80\""                                                                                                               },
  };
  for (const Case& c : cases) {
    // Traces the row's name, not its text, because several texts hold control or malformed bytes
    // that would garble a failure message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted(c.text, Form::json), c.json);
    EXPECT_EQ(quoted(c.text, Form::json_lossy), c.json_lossy);
    EXPECT_EQ(quoted(c.text, Form::debug), c.debug);
  }
}

// The buffer starts as an open bracket, so a call that assigned instead of appending would lose
// it. The newline byte comes out as a backslash and an n, and nothing is added after the closing
// quote.
TEST(AppendQuoted, KeepsWhatIsThere) {
  std::string out = "[";
  append_quoted(out, "a", Form::json);
  out += ',';
  append_quoted(out, "\n", Form::debug);
  EXPECT_EQ(out, R"(["a","\n")");
}

}  // namespace
}  // namespace tarnvik::json_quote
