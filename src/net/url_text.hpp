#pragma once

// Internal to the url module: the character classes, percent-encoding and
// error texts its parsers share.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnvik::url {

inline constexpr std::string_view kEmptyHost = "empty host";

// An error whose message is `description`.
std::unexpected<Error> parse_error(std::string_view description);

inline bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// The value of a hexadecimal digit, or -1.
int hex_value(char c);
// ASCII letters in lower case, other bytes unchanged.
std::string lower(std::string_view text);

// The percent-encode sets, each a superset of the one before.
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo
};

// Appends `text` with every byte of `set` percent-encoded.
void append_encoded(std::string& out, std::string_view text, EncodeSet set);

// Every valid "%XX" as its byte; a stray "%" stays.
std::string percent_decode(std::string_view text);

}  // namespace tarnvik::url
