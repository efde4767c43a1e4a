/*
 * Checks the signed token a client builds from its key and teamspace, and the base64url encoder.
 * Each token is split at its dots and decoded by a decoder written here, so an encoder fault can't
 * cancel itself out. Its signature is then recomputed by the openssl command and, for non-empty
 * keys, verified by libjwt. The helpers record failures without stopping the test, so callers
 * carry on with a partial or empty result. An `openssl` with the `mac` subcommand must be on the
 * PATH.
 */
#include "pelloran_api_jrpc/token.hpp"

#include <gtest/gtest.h>
#include <jwt.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace tarnvik::pelloran_api_jrpc {
namespace {

// Gathers six bits per character and emits a byte once eight are pending. Leftover bits are
// dropped: "Zg" holds 12 bits, giving 'f' (0x66) and four unused bits. Padding counts as a bad
// character, and a failure returns the bytes decoded so far.
std::string base64url_decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    std::uint32_t value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      value = static_cast<std::uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      value = static_cast<std::uint32_t>(c - '0' + 52);
    } else if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else {
      ADD_FAILURE() << "not base64url: character " << int{c};
      return out;
    }
    // Old bits shift out of the top harmlessly, as at most 14 are pending here.
    bits = bits << 6 | value;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xC3 is negative and would index before kHex without
    // this cast.
    auto byte = static_cast<unsigned char>(c);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// HMAC-SHA-256 by the openssl command line, as lower-case hex.
std::string openssl_hmac_hex(std::string_view key, std::string_view data) {
  test::TempDir dir;
  test::write_file(dir / "input", std::string(data));
  // The key goes in as hex, so arbitrary bytes survive the shell; the data goes through a file.
  std::string command =
      "openssl mac -digest SHA256 -macopt hexkey:" + to_hex(key) + " -in '" +
      dir / "input" + "' HMAC";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run openssl";
    return "";
  }
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  EXPECT_EQ(::pclose(pipe), 0) << "openssl mac failed";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  // openssl prints upper-case digits, while to_hex() gives lower-case ones.
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Keeps empty parts, so n dots always give n + 1 parts: "a..b" gives "a", "" and "b".
std::vector<std::string> split_token(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = token.find('.', start);
    // With no dot left the count is huge, and substr() cuts it off at the end of the token.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) {
      return parts;
    }
    start = dot + 1;
  }
}

TEST(Token, SignsTheCompactClaimsWithHs256) {
  struct Case {
    const char* name;  // Names the case; the key itself is never printed.
    std::string key;
    std::string teamspace;
    std::string claims;
  };
  // HMAC-SHA-256 pads keys up to its 64-byte block and hashes longer ones first, so the key
  // lengths cover both sides of that limit. The escaped case expects UTF-8 and "/" to stay as they
  // are.
  const Case cases[] = {
      {"plain",                          "tarnvik-test-signing-key", "team-1",
       R"({"public_teamspace_id":"team-1"})"                                                                                          },
      {"empty key and teamspace",        "",                         "",             R"({"public_teamspace_id":""})"                  },
      {"key of 64 bytes",                std::string(64,             'k'),           "t",
       R"({"public_teamspace_id":"t"})"},
      {"key longer than 64 bytes",                                std::string(100,                                 'x') + "\xC3\xA9", "t",
       R"({"public_teamspace_id":"t"})"},
      {"escaped teamspace", "k",                           "a\"b\\c\n\x01\xC3\xA9/",
       R"({"public_teamspace_id":"a\"b\\c\n\u0001)"
       "\xC3\xA9"
       R"(/"})"                                                                    },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<PelloranApiRpcClient, Error> client =
        PelloranApiRpcClient::create(c.key, c.teamspace,
                                     "http://127.0.0.1:9/rpc");
    ASSERT_TRUE(client.has_value());
    const std::string& token = client->token();
    std::vector<std::string> parts = split_token(token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(base64url_decode(parts[0]), R"({"alg":"HS256"})");
    EXPECT_EQ(base64url_decode(parts[1]), c.claims);
    // A 32-byte MAC is 256 bits, which takes 43 characters of six bits.
    EXPECT_EQ(parts[2].size(), 43u);
    EXPECT_EQ(token.find('='), std::string::npos);
    // The MAC covers the encoded text of the first two parts, dot included, not the decoded JSON.
    std::string expected_mac =
        openssl_hmac_hex(c.key, parts[0] + "." + parts[1]);
    // EXPECT_TRUE reports only the expression on failure; EXPECT_EQ would print both values.
    EXPECT_TRUE(to_hex(base64url_decode(parts[2])) == expected_mac);

    // The same settings sign the same token, byte for byte.
    std::expected<PelloranApiRpcClient, Error> again =
        PelloranApiRpcClient::create(c.key, c.teamspace,
                                     "http://127.0.0.1:9/rpc");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->token() == token);

    // libjwt refuses empty keys, so it checks only the others.
    if (!c.key.empty()) {
      jwt_t* decoded = nullptr;
      ASSERT_EQ(jwt_decode(&decoded, token.c_str(),
                           reinterpret_cast<const unsigned char*>(c.key.data()),
                           static_cast<int>(c.key.size())),
                0);
      EXPECT_EQ(jwt_get_alg(decoded), JWT_ALG_HS256);
      const char* grant = jwt_get_grant(decoded, "public_teamspace_id");
      // The grant belongs to `decoded`, so it is compared before jwt_free().
      EXPECT_EQ(grant == nullptr ? "(none)" : grant, c.teamspace);
      jwt_free(decoded);
      // A zero byte would not do here: HMAC pads short keys with zeros, so the signature would
      // still match.
      std::string wrong = c.key + "!";
      // Cleared so that the second jwt_free() can't be handed the object just freed.
      decoded = nullptr;
      EXPECT_NE(jwt_decode(&decoded, token.c_str(),
                           reinterpret_cast<const unsigned char*>(wrong.data()),
                           static_cast<int>(wrong.size())),
                0);
      jwt_free(decoded);
    }
  }
}

TEST(Base64url, EncodesWithoutPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The RFC 4648 vectors, and bytes that fall on the two swapped characters.
  const Case cases[] = {
      {"",             ""        },
      {"f",            "Zg"      },
      {"fo",           "Zm8"     },
      {"foo",          "Zm9v"    },
      {"foob",         "Zm9vYg"  },
      {"fooba",        "Zm9vYmE" },
      {"foobar",       "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"    },
      {"\xfb\xff",     "-_8"     },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url(c.bytes), c.text);
  }
  // Built by length, since a literal would end at its first zero byte.
  EXPECT_EQ(base64url(std::string(2, '\0')), "AAA");
  // Long input goes through in pieces without padding between them.
  std::string long_input(10 << 20, '\xff');
  std::string encoded = base64url(long_input);
  EXPECT_EQ(encoded.size(), (long_input.size() * 4 + 2) / 3);
  // 10 MiB leaves one byte over after whole groups of three. That last 0xFF encodes as "_w", so
  // only the final character differs from "_"; padding or a break between pieces would show up
  // earlier.
  EXPECT_EQ(encoded.find_first_not_of('_'), encoded.size() - 1);
}

}  // namespace
}  // namespace tarnvik::pelloran_api_jrpc
