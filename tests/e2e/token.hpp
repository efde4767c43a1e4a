#pragma once

// The service's access token as the alert-definition service expects it:
// HS256 over {"alg":"HS256"} and {"public_teamspace_id":...}. Shared by the
// stand-in service, which checks it, and the end-to-end tests, which make
// sure it never shows up anywhere.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "util/json_quote.hpp"

namespace tarnvik::test::e2e {

inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  if (count > 0) {
    out += kAlphabet[(bits << (6 - count)) & 0x3f];
  }
  return out;
}

inline std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // OpenSSL wants a pointer even for an empty key.
  static const char kNoKey = 0;
  const char* key_bytes = key.empty() ? &kNoKey : key.data();
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
       &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

inline std::string make_token(std::string_view key,
                              std::string_view teamspace) {
  std::string input =
      base64url(R"({"alg":"HS256"})") + "." +
      base64url("{\"public_teamspace_id\":" +
                json_quote::quoted(teamspace, json_quote::Form::json) + "}");
  return input + "." + base64url(hmac_sha256(key, input));
}

}  // namespace tarnvik::test::e2e
