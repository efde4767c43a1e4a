#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

// The part of WHATWG URL parsing the service client needs: absolute URLs
// (no base), special-scheme authorities with domain, IPv4 and IPv6 hosts,
// ports, normalised paths, query and fragment. Internationalised domain
// names are not supported and fail to parse.
namespace tarnvik::url {

struct Url {
  std::string scheme;    // Lower case, without the ':'.
  std::string username;  // Percent-encoded.
  std::string password;  // Percent-encoded.
  // Serialised host ("example.com", "10.0.0.1", "[::1]"); absent when the
  // URL has none. An empty host (as in "file:///x") counts as none.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;    // Absent when not given or default.
  std::string path;                     // "/a/b", or an opaque path.
  std::optional<std::string> query;     // Without the '?'.
  std::optional<std::string> fragment;  // Without the '#'.

  // The serialised URL without user information and fragment: what a
  // request goes to.
  std::string request_target() const;
};

// The port a special scheme implies ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21), if any.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. On failure the error's message describes the
// fault ("relative URL without a base", "invalid port number", ...).
Result<Url> parse(std::string_view input);

// `text` as a message may show it: unchanged when it holds no password (or
// does not parse); otherwise serialised without its fragment, the password
// written "***" and a lone "/" path left out: "http://admin:***@host:8880".
std::string shown(std::string_view text);

// A percent-encoded user name or password as the bytes it stands for.
std::string decoded(std::string_view encoded);

}  // namespace tarnvik::url
