#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

// Where a Sentry client sends its events: the DSN and what follows from it.
namespace tarnvik::sentry {

// A parsed DSN: <scheme>://<public_key>[:<secret_key>]@<host>[:<port>]
// <path>/<project_id>.
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // Before the project id: "" or "/prefix".
  std::string project_id;

  bool operator==(const Dsn&) const = default;

  // <scheme>://<host>[:<port>]<path>/api/<project_id>/envelope/
  std::string envelope_url() const;
  // The X-Sentry-Auth header value.
  std::string auth_header() const;
};

// Fails with the reason ("invalid scheme", "missing public key", ...) when
// `text` is not a DSN.
Result<Dsn> parse_dsn(std::string_view text);

}  // namespace tarnvik::sentry
