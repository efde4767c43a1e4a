#pragma once

// Internal to the url module: the percent-encoding and error texts its
// parsers share.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnvik::url {

inline constexpr std::string_view kEmptyHost = "empty host";

// An error whose message is `description`.
std::unexpected<Error> parse_error(std::string_view description);

// The value of a hexadecimal digit, or -1.
int hex_value(char c);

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
