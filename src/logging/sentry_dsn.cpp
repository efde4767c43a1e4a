/*
 * Splits a DSN into its parts and builds the envelope URL and the authentication header value from
 * them. parse_dsn checks the whole text for forbidden characters, then cuts off the scheme, the
 * query, the user info, the host and port, and last the project id; the first step that fails
 * returns its reason. envelope_url and auth_header join the stored parts without checking them
 * again, so the form of each part is settled during parsing.
 */
#include "logging/sentry_dsn.hpp"

#include <fmt/format.h>

#include <charconv>

#include "util/ascii.hpp"
#include "version.hpp"

namespace tarnvik::sentry {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!ascii::is_digit(c)) {
      return false;
    }
  }
  return true;
}

// Characters that no part of a DSN may hold unencoded.
bool has_forbidden_character(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control
    // character; the cast keeps non-ASCII bytes allowed.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '"' || c == '<' ||
        c == '>' || c == '`' || c == '{' || c == '}' || c == '|' || c == '^') {
      return true;
    }
  }
  return false;
}

// Splits "host[:port]" (host possibly a bracketed IPv6 address).
Result<Dsn> parse_host_port(std::string_view host_port, Dsn dsn) {
  std::string_view host = host_port;
  std::string_view port;
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) {
      return fail("invalid IPv6 address");
    }
    // The brackets stay in the host, so envelope_url can put ":port" straight after it:
    // "[::1]:8080" gives host "[::1]" and port "8080". Without brackets the first colon ends the
    // host, so a bare "::1" fails with "missing host".
    host = host_port.substr(0, close + 1);
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return fail("invalid host");
      }
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = host_port.find(':');
    if (colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
    }
  }
  if (host.empty()) {
    return fail("missing host");
  }
  dsn.host = ascii::lower(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(port.data(), port.data() + port.size(), value);
    if (!all_digits(port) || ec != std::errc() ||
        end != port.data() + port.size() || value > 65535) {
      return fail("invalid port number");
    }
    // Relies on the caller having set the lowercase scheme. Port 443 under https is left unset, so
    // a DSN that spells it out equals one that does not; 443 under http is kept.
    bool default_port = (dsn.scheme == "http" && value == 80) ||
                        (dsn.scheme == "https" && value == 443);
    if (!default_port) {
      dsn.port = static_cast<std::uint16_t>(value);
    }
  }
  return dsn;
}

}  // namespace

std::string Dsn::envelope_url() const {
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, path,
                     project_id);
}

std::string Dsn::auth_header() const {
  std::string header =
      fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}",
                  version::kName, version::kVersion, public_key);
  if (secret_key) {
    header += ", sentry_secret=" + *secret_key;
  }
  return header;
}

Result<Dsn> parse_dsn(std::string_view text) {
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return fail("not an absolute URL");
  }
  if (has_forbidden_character(text)) {
    return fail("invalid character in URL");
  }
  Dsn dsn;
  dsn.scheme = ascii::lower(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return fail("unsupported scheme \"" + dsn.scheme + "\"");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // Dropped before the search for '@' and '/', so neither character inside a query or fragment can
  // shift the cuts below.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path =
      path_start == std::string_view::npos ? "" : rest.substr(path_start);

  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return fail("missing public key");
  }
  std::string_view user_info = authority.substr(0, at);
  std::size_t colon = user_info.find(':');
  dsn.public_key = std::string(user_info.substr(0, colon));
  if (dsn.public_key.empty()) {
    return fail("missing public key");
  }
  // Only the first colon separates: "k:a:b" has the secret "a:b", while "k:" has none.
  if (colon != std::string_view::npos && colon + 1 < user_info.size()) {
    dsn.secret_key = std::string(user_info.substr(colon + 1));
  }
  Result<Dsn> with_host = parse_host_port(authority.substr(at + 1), dsn);
  if (!with_host) {
    return with_host;
  }
  dsn = std::move(*with_host);

  while (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  // With the trailing slashes gone, "/prefix/42/" gives project id "42" and path "/prefix", and
  // "/42" gives an empty path.
  std::size_t last = path.rfind('/');
  std::string_view project =
      last == std::string_view::npos ? path : path.substr(last + 1);
  if (project.empty()) {
    return fail("missing project id");
  }
  dsn.project_id = std::string(project);
  dsn.path =
      std::string(path.substr(0, last == std::string_view::npos ? 0 : last));
  return dsn;
}

}  // namespace tarnvik::sentry
