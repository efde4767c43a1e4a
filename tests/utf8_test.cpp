#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvik::utf8 {
namespace {

TEST(ValidUtf8, RejectsMalformedSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Past the first 64 bytes, where a vector check takes its next block.
  const std::string far(70, 'a');
  const std::string nul("a\0b", 3);  // NUL is a character.
  const Case cases[] = {
      {"plain ascii",                   true },
      {"\xc3\xa9t\xc3\xa9",             true }, // été
      {"\xe2\x82\xac \xf0\x9f\x98\x80", true }, // € and an emoji
      {nul,                             true },
      {"\xc2\x80\xdf\xbf",              true }, // First and last two-byte.
      {"\xed\x9f\xbf\xee\x80\x80",      true }, // Either side of the surrogates.
      {"\xf4\x8f\xbf\xbf",              true }, // U+10FFFF.
      {"\xff",                          false},
      {"\xc3",                          false}, // Cut short.
      {"\xe2\x82",                      false}, // Cut short.
      {"\xc3\x28",                      false}, // Bad continuation.
      {"\x80",                          false}, // A lone continuation.
      {"\xc0\xaf",                      false}, // Overlong "/".
      {"\xe0\x80\xaf",                  false}, // Overlong "/".
      {"\xf0\x80\x80\xaf",              false}, // Overlong "/".
      {"\xed\xa0\x80",                  false}, // A UTF-16 surrogate.
      {"\xed\xbf\xbf",                  false}, // The last surrogate.
      {"\xf4\x90\x80\x80",              false}, // Beyond U+10FFFF.
      {"\xf5\x80\x80\x80",              false}, // Lead byte past F4.
      {far + "\xed\xa0\x80",            false},
      {far + "\xc3\xa9" + far,          true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid(c.text), c.valid);
    std::optional<Checked<std::string>> checked = check(c.text);
    ASSERT_EQ(checked.has_value(), c.valid);
    if (checked) {
      EXPECT_EQ(**checked, c.text);
    }
  }
}

TEST(Utf8SequenceLength, MeasuresOnlyWellFormedSequences) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::size_t length;
  };
  const Case cases[] = {
      {"a",                    0, 1},
      {"x\xc3\xa9y",           1, 2},
      {"\xe2\x82\xac",         0, 3},
      {"\xf0\x9f\x98\x80",     0, 4},
      {"\xc3\xa9",             1, 0}, // A continuation byte starts nothing.
      {"\xe2\x82",             0, 0}, // Cut short by the end of the text.
      {"\xe2\x82\xac\xe2\x82", 3, 0},
      {"\xc0\xaf",             0, 0}, // Overlong.
      {"\xed\xa0\x80",         0, 0}, // Surrogate.
      {"\xf4\x90\x80\x80",     0, 0}, // Beyond U+10FFFF.
      {"\xff",                 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.at));
    EXPECT_EQ(sequence_length(c.text, c.at), c.length);
  }
}

}  // namespace
}  // namespace tarnvik::utf8
