#pragma once

// Internal to the url module: hosts, parsed and serialised.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnvik::url {

// The host of a special scheme: a domain (percent-decoded, lower case), an
// IPv4 address in any of its number forms, or a bracketed IPv6 address;
// each serialised in its canonical form.
Result<std::string> parse_special_host(std::string_view text);

// The host of another scheme: a bracketed IPv6 address, or the text with
// C0 controls percent-encoded.
Result<std::string> parse_opaque_host(std::string_view text);

}  // namespace tarnvik::url
