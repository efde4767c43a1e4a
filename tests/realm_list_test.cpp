#include "rules/realm_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnvik::realm_list {
namespace {

TEST(RealmsOf, ReadsTheFirstQuotedRealmMatcher) {
  struct Case {
    const char* expr;
    std::optional<std::string> realms;
  };
  const Case cases[] = {
      {R"(up{_realm=~"a|b"} > 1)",                         "a|b"          },
      {R"(up{_realm="a"})",                                "a"            },
      {R"(up{_realm=~""})",                                ""             },
      {R"(up{_realm=~"a", job="x"} or down{_realm=~"b"})", "a"            },
      {R"(up{_realm=~x} + down{_realm=~"c"})",             "c"            },
      {"up{_realm=~\"a\n\"} + down{_realm=~\"d\"}",        "d"            },
      {"absent(up)",                                       std::nullopt   },
      {R"(up{_realm=~"a\"b|c\\|d"} > 1)",                  R"(a\"b|c\\|d)"},
 // A backslash escapes no line break.
      {"up{_realm=~\"a\\\n\"} + down{_realm=~\"e\"}",      "e"            },
 // Text that is not UTF-8 holds no realm list.
      {"up{_realm=~\"\xff\"} + down{_realm=~\"f\"}",       "f"            },
  };
  const RealmReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(reader.realms_of(c.expr), c.realms);
  }
}

}  // namespace
}  // namespace tarnvik::realm_list
