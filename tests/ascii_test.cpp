#include "util/ascii.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tarnvik::ascii {
namespace {

// Against <cctype> in the "C" locale, which the tests run in, over every
// byte: the high half must stay outside every class and keep its case.
TEST(AsciiClasses, MatchTheCLocaleOnEveryByte) {
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(is_digit(c), std::isdigit(i) != 0);
    EXPECT_EQ(is_alpha(c), std::isalpha(i) != 0);
    EXPECT_EQ(is_alnum(c), std::isalnum(i) != 0);
    EXPECT_EQ(is_hex_digit(c), std::isxdigit(i) != 0);
    EXPECT_EQ(to_lower(c), static_cast<char>(std::tolower(i)));
  }
}

TEST(AsciiLower, ChangesOnlyAsciiCapitals) {
  using std::string_literals::operator""s;
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"",                    ""                   },
      {"HTTPS://Example.COM", "https://example.com"},
      {"@[`{AZaz09",          "@[`{azaz09"         },
      {"\xC3\x84\xC3\xA4",    "\xC3\x84\xC3\xA4"   }, // "Ää": bytes kept.
      {"A\0B"s,               "a\0b"s              },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lower(c.text), c.lowered);
  }
}

}  // namespace
}  // namespace tarnvik::ascii
