#include "rules/realm_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A list as the matcher holds it gives its names with the escapes undone,
// each once; a backslash that escapes nothing of ours (a hand-edited
// `a\d`) stays. Written again, each list reads back as the same names.
TEST(RealmSet, ReadsTheNamesOfAListBack) {
  struct Case {
    const char* list;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"a|b",        {"a", "b"}     },
      {"a||b|a|",    {"a", "b"}     },
      {R"(a\\.b|c)", {"a.b", "c"}   },
      {R"(c\\|d|e)", {"c|d", "e"}   },
      {R"(a\"b)",    {"a\"b"}       },
      {R"(a\d)",     {R"(a\d)"}     },
      {R"(a\\d|b)",  {R"(a\d)", "b"}},
      {R"(x\\\\y)",  {R"(x\y)"}     },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    RealmSet set;
    set.insert_pieces(c.list);
    std::vector<std::string> names(set.members().begin(), set.members().end());
    EXPECT_EQ(names, c.names);
    RealmSet again;
    const std::string written = set.joined();
    again.insert_pieces(written);
    EXPECT_EQ(std::vector<std::string>(again.members().begin(),
                                       again.members().end()),
              c.names)
        << written;
  }
}

// The filter is appended whole, the names escaped and joined as join()
// joins them; on a name that cannot be written nothing is appended, and
// the name refused, with its reason, is the one first_unwritable() gives.
TEST(AppendFilter, WritesTheFilterOrRefusesTheFirstUnwritableName) {
  using namespace std::string_view_literals;
  struct Case {
    std::vector<std::string_view> realms;
    std::optional<std::string_view> filter;   // After "up{", unless
    std::optional<std::string_view> refused;  // this name is refused.
  };
  const Case cases[] = {
      {{},                           R"(_realm=~"")",                 std::nullopt },
      {{"a", "b", "a"},              R"(_realm=~"a|b|a")",            std::nullopt },
      {{"a.b", "c|d", R"(e\"f)"},
       R"(_realm=~"a\\.b|c\\|d|e\\\\\"f")",                           std::nullopt },
      {{"ok", R"(bad\name)", "x\n"}, std::nullopt,                    R"(bad\name)"},
      {{"x\n", "ok"},                std::nullopt,                    "x\n"        },
      {{"ok", "n\0l"sv},             std::nullopt,                    "n\0l"sv     },
      {{R"(a\\b)", R"(a\)"},         R"(_realm=~"a\\\\\\\\b|a\\\\")", std::nullopt },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.realms));
    std::string out = "up{";
    std::optional<Fault> fault = append_filter(out, c.realms);
    std::optional<Fault> expected = first_unwritable(c.realms);
    ASSERT_EQ(fault.has_value(), c.refused.has_value());
    ASSERT_EQ(fault.has_value(), expected.has_value());
    if (fault) {
      EXPECT_EQ(out, "up{");
      EXPECT_EQ(c.refused, fault->realm);
      const Fault first = expected.value_or(Fault{});
      EXPECT_EQ(fault->realm, first.realm);
      EXPECT_EQ(fault->reason, first.reason);
      continue;
    }
    EXPECT_EQ(c.filter, out.substr(3));
    EXPECT_EQ(out, "up{_realm=~\"" + join(c.realms) + "\"");
  }
}

}  // namespace
}  // namespace tarnvik::realm_list
