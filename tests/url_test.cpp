#include "net/url.hpp"

#include <gtest/gtest.h>

namespace tarnvik::url {
namespace {

TEST(UrlParse, NormalisesWhatIsKept) {
  struct Case {
    const char* input;
    const char* href;
    const char* target;  // Without user information and fragment.
  };
  // clang-format off
  const Case cases[] = {
      {"http://127.0.0.1:8080/rpc",      "http://127.0.0.1:8080/rpc",
       "http://127.0.0.1:8080/rpc"},
      {"HTTPS://Example.COM/Rpc",        "https://example.com/Rpc",
       "https://example.com/Rpc"},
      {"http://example.com:80/x",        "http://example.com/x",
       "http://example.com/x"},
      {"https://example.com:443",        "https://example.com/",
       "https://example.com/"},
      {"https://example.com:080/",       "https://example.com:80/",
       "https://example.com:80/"},
      {"http://h:/x",                    "http://h/x",                  "http://h/x"          },
      {"http://h/rpc#frag",              "http://h/rpc#frag",           "http://h/rpc"        },
      {"http://h/rpc?a=1#f?g",           "http://h/rpc?a=1#f?g",        "http://h/rpc?a=1"    },
      {"http://h/a/./b/../c/%2e%2E/d",   "http://h/a/d",                "http://h/a/d"        },
      {"http://h/a/..",                  "http://h/",                   "http://h/"           },
      {"http://h/a/.",                   "http://h/a/",                 "http://h/a/"         },
      {"http://h/../../x",               "http://h/x",                  "http://h/x"          },
      {"http:\\\\h\\a\\b",               "http://h/a/b",                "http://h/a/b"        },
      {"http:h/x",                       "http://h/x",                  "http://h/x"          },
      {"http://user:pa ss@h/x",          "http://user:pa%20ss@h/x",     "http://h/x"          },
      {"http://a@b@h/",                  "http://a%40b@h/",             "http://h/"           },
      {"http://a:b@c:d@h/",              "http://a:b%40c%3Ad@h/",       "http://h/"           },
      {"http://h#@evil/",                "http://h/#@evil/",            "http://h/"           },
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/",
       "http://[::1]:8080/"},
      {"http://[::FFFF:1.2.3.4]/",       "http://[::ffff:102:304]/",
       "http://[::ffff:102:304]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/",
       "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0::]/",                "http://[1::]/",               "http://[1::]/"       },
      {"http://0x7f.1/",                 "http://127.0.0.1/",           "http://127.0.0.1/"   },
      {"http://2130706433/",             "http://127.0.0.1/",           "http://127.0.0.1/"   },
      {"http://0177.0.0.1./",            "http://127.0.0.1/",           "http://127.0.0.1/"   },
      {"http://1.2.0x304/",              "http://1.2.3.4/",             "http://1.2.3.4/"     },
      {"http://0xffffffff/",             "http://255.255.255.255/",
       "http://255.255.255.255/"},
      {"http://ex%41mple.com",           "http://example.com/",         "http://example.com/" },
      {"http://h?q=a b'",                "http://h/?q=a%20b%27",        "http://h/?q=a%20b%27"},
      {"http://h/\xC3\xA4 {}",           "http://h/%C3%A4%20%7B%7D",
       "http://h/%C3%A4%20%7B%7D"},
      {"  http://h/\t\nx  ",             "http://h/x",                  "http://h/x"          },
      {"ftp://h:21/x",                   "ftp://h/x",                   "ftp://h/x"           },
      {"foo://Bar/x/../y",               "foo://Bar/y",                 "foo://Bar/y"         },
 // Without a host a path "//x" is kept from reading back as authority "x".
      {"foo:////x",                      "foo:/.//x",                   "foo:/.//x"           },
      {"foo:/.//x",                      "foo:/.//x",                   "foo:/.//x"           },
 // A space before '#' or '?' would end the text without them.
      {"foo:a #f",                       "foo:a%20#f",                  "foo:a%20"            },
      {"foo:a  ?q",                      "foo:a %20?q",                 "foo:a %20?q"         },
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->request_target(), c.target);
    // Both serialised forms read back to themselves.
    for (const std::string& text : {url->href(), url->request_target()}) {
      Result<Url> again = parse(text);
      ASSERT_TRUE(again.has_value()) << text;
      EXPECT_EQ(again->href(), text);
    }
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
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().chain(), std::vector<std::string>{c.description});
  }
}

}  // namespace
}  // namespace tarnvik::url
