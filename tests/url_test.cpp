#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnvik::url {
namespace {

TEST(UrlParse, NormalisesWhatIsKept) {
  struct Case {
    const char* input;
    const char* target;  // The URL without user information and fragment.
    const char* username;
    const char* password;
    const char* fragment;  // nullptr: none.
  };
  // Each text with user information or a fragment to normalise is followed
  // by its normal form, which reads back unchanged.
  // clang-format off
  const Case cases[] = {
      {"http://127.0.0.1:8080/rpc",      "http://127.0.0.1:8080/rpc",   "",      "",          nullptr },
      {"HTTPS://Example.COM/Rpc",        "https://example.com/Rpc",     "",      "",          nullptr },
      {"http://example.com:80/x",        "http://example.com/x",        "",      "",          nullptr },
      {"https://example.com:443",        "https://example.com/",        "",      "",          nullptr },
      {"https://example.com:080/",       "https://example.com:80/",     "",      "",          nullptr },
      {"http://h:/x",                    "http://h/x",                  "",      "",          nullptr },
      {"http://h/rpc#frag",              "http://h/rpc",                "",      "",          "frag"  },
      {"http://h/rpc?a=1#f?g",           "http://h/rpc?a=1",            "",      "",          "f?g"   },
      {"http://h/a/./b/../c/%2e%2E/d",   "http://h/a/d",                "",      "",          nullptr },
      {"http://h/a/..",                  "http://h/",                   "",      "",          nullptr },
      {"http://h/a/.",                   "http://h/a/",                 "",      "",          nullptr },
      {"http://h/../../x",               "http://h/x",                  "",      "",          nullptr },
      {"http:\\\\h\\a\\b",               "http://h/a/b",                "",      "",          nullptr },
      {"http:h/x",                       "http://h/x",                  "",      "",          nullptr },
      {"http://user:pa ss@h/x",          "http://h/x",                  "user",  "pa%20ss",   nullptr },
      {"http://user:pa%20ss@h/x",        "http://h/x",                  "user",  "pa%20ss",   nullptr },
      {"http://a@b@h/",                  "http://h/",                   "a%40b", "",          nullptr },
      {"http://a%40b@h/",                "http://h/",                   "a%40b", "",          nullptr },
      {"http://a:b@c:d@h/",              "http://h/",                   "a",     "b%40c%3Ad", nullptr },
      {"http://a:b%40c%3Ad@h/",          "http://h/",                   "a",     "b%40c%3Ad", nullptr },
      {"http://h#@evil/",                "http://h/",                   "",      "",          "@evil/"},
      {"http://h/#@evil/",               "http://h/",                   "",      "",          "@evil/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/",          "",      "",          nullptr },
      {"http://[::FFFF:1.2.3.4]/",       "http://[::ffff:102:304]/",    "",      "",          nullptr },
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "",      "",          nullptr },
      {"http://[1:0::]/",                "http://[1::]/",               "",      "",          nullptr },
      {"http://0x7f.1/",                 "http://127.0.0.1/",           "",      "",          nullptr },
      {"http://2130706433/",             "http://127.0.0.1/",           "",      "",          nullptr },
      {"http://0177.0.0.1./",            "http://127.0.0.1/",           "",      "",          nullptr },
      {"http://1.2.0x304/",              "http://1.2.3.4/",             "",      "",          nullptr },
      {"http://0xffffffff/",             "http://255.255.255.255/",     "",      "",          nullptr },
      {"http://ex%41mple.com",           "http://example.com/",         "",      "",          nullptr },
      {"http://h?q=a b'",                "http://h/?q=a%20b%27",        "",      "",          nullptr },
      {"http://h/\xC3\xA4 {}",           "http://h/%C3%A4%20%7B%7D",    "",      "",          nullptr },
      {"  http://h/\t\nx  ",             "http://h/x",                  "",      "",          nullptr },
      {"ftp://h:21/x",                   "ftp://h/x",                   "",      "",          nullptr },
      {"foo://Bar/x/../y",               "foo://Bar/y",                 "",      "",          nullptr },
 // Without a host a path "//x" is kept from reading back as authority "x".
      {"foo:////x",                      "foo:/.//x",                   "",      "",          nullptr },
      {"foo:/.//x",                      "foo:/.//x",                   "",      "",          nullptr },
 // A space before '#' or '?' would end the text without them.
      {"foo:a #f",                       "foo:a%20",                    "",      "",          "f"     },
      {"foo:a%20#f",                     "foo:a%20",                    "",      "",          "f"     },
      {"foo:a  ?q",                      "foo:a %20?q",                 "",      "",          nullptr },
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->request_target(), c.target);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    std::optional<std::string> fragment;
    if (c.fragment != nullptr) {
      fragment = c.fragment;
    }
    EXPECT_EQ(url->fragment, fragment);
    // The request target reads back to itself, with nothing added.
    Result<Url> again = parse(c.target);
    ASSERT_TRUE(again.has_value()) << c.target;
    EXPECT_EQ(again->request_target(), c.target);
    EXPECT_EQ(again->username, "");
    EXPECT_EQ(again->password, "");
    EXPECT_FALSE(again->fragment.has_value());
  }
}

TEST(UrlParse, HostsAndPortsComeApart) {
  Result<Url> url = parse("HTTP://User:Secret@LocalHost:8443/a?b#c");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Secret");
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a");
  EXPECT_EQ(url->query, "b");
  EXPECT_EQ(url->fragment, "c");
}

TEST(UrlParse, SomeUrlsHaveNoHost) {
  struct Case {
    const char* input;
    const char* scheme;
  };
  const Case cases[] = {
      {"host:8080/rpc",              "host"     },
      {"localhost:8080",             "localhost"},
      {"mailto:someone@example.com", "mailto"   },
      {"file:///etc/hosts",          "file"     },
      {"file://localhost/etc/hosts", "file"     },
      {"foo:/x",                     "foo"      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_FALSE(url->host.has_value());
  }
}

TEST(UrlParse, RejectsWithADescription) {
  struct Case {
    const char* input;
    const char* description;
  };
  const Case cases[] = {
      {"host/rpc",                    "relative URL without a base"      },
      {"",                            "relative URL without a base"      },
      {"/rpc",                        "relative URL without a base"      },
      {"1http://h/",                  "relative URL without a base"      },
      {"http://",                     "empty host"                       },
      {"http://user@/x",              "empty host"                       },
      {"http://:8080/",               "empty host"                       },
      {"http://h:65536/",             "invalid port number"              },
      {"http://h:8a/",                "invalid port number"              },
      {"http://[::1/",                "invalid IPv6 address"             },
      {"http://[1::2::3]/",           "invalid IPv6 address"             },
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"             },
      {"http://[::1.2.3.256]/",       "invalid IPv6 address"             },
      {"http://1.2.3.256/",           "invalid IPv4 address"             },
      {"http://1.2.3.4.5/",           "invalid IPv4 address"             },
      {"http://09.1/",                "invalid IPv4 address"             },
      {"http://4294967296/",          "invalid IPv4 address"             },
      {"http://1.2.65536/",           "invalid IPv4 address"             },
      {"http://foo.0x1/",             "invalid IPv4 address"             },
      {"http://exa mple.com/",        "invalid domain character"         },
      {"http://a%2fb/",               "invalid domain character"         },
      {"http://b\xC3\xBC"
       "cher.de/",             "invalid international domain name"},
      {"file://h:1/x",                "invalid domain character"         },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> url = parse(c.input);
    ASSERT_FALSE(url.has_value()) << url->request_target();
    EXPECT_EQ(url.error().chain(), std::vector<std::string>{c.description});
  }
}

TEST(Shown, MasksAPasswordAndLeavesEveryOtherAddressAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8880",             "http://127.0.0.1:8880"         },
      {"http://127.0.0.1:8880/",            "http://127.0.0.1:8880/"        },
      {"http://admin@host:8880",            "http://admin@host:8880"        },
      {"http://admin:PASSWORD@host:8880",   "http://admin:***@host:8880"    },
      {"https://admin:p%40ss@Host/base/?q", "https://admin:***@host/base/?q"},
      {"http://:pw@host:1#frag",            "http://:***@host:1"            },
      {"not a url",                         "not a url"                     },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shown(c.in), c.out);
  }
}

}  // namespace
}  // namespace tarnvik::url
