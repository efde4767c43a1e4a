#include "net/url.hpp"

#include <utility>
#include <vector>

#include "net/url_host.hpp"
#include "net/url_text.hpp"
#include "util/ascii.hpp"

namespace tarnvik::url {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kBadPort = "invalid port number";

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss" || scheme == "ftp" || scheme == "file";
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || ascii::lower(segment) == "%2e";
}
bool is_double_dot(std::string_view segment) {
  std::string text = ascii::lower(segment);
  return text == ".." || text == ".%2e" || text == "%2e." || text == "%2e%2e";
}

// A hierarchical path: segments split at '/' (and '\' for special schemes),
// each percent-encoded, "." dropped and ".." taking away the one before.
std::string parse_path(std::string_view text, bool special) {
  auto is_separator = [special](char c) {
    return c == '/' || (special && c == '\\');
  };
  if (!text.empty() && is_separator(text.front())) {
    text.remove_prefix(1);
  } else if (text.empty() && !special) {
    return "";
  }
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool at_end = i == text.size();
    if (at_end || is_separator(text[i])) {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) {
          segments.pop_back();
        }
        if (at_end) {
          segments.emplace_back();
        }
      } else if (is_single_dot(buffer)) {
        if (at_end) {
          segments.emplace_back();
        }
      } else {
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
    } else {
      append_encoded(buffer, text.substr(i, 1), EncodeSet::path);
    }
  }
  std::string path;
  for (const std::string& segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text,
                                                std::string_view scheme) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (!ascii::is_digit(c)) {
      return parse_error(kBadPort);
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return parse_error(kBadPort);
    }
  }
  auto port = static_cast<std::uint16_t>(value);
  if (default_port(scheme) == port) {
    return std::nullopt;
  }
  return port;
}

// "user:pass@host:port" of a URL with an authority.
Result<void> parse_authority(std::string_view authority, bool special,
                             Url& url) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, colon),
                   EncodeSet::userinfo);
    if (colon != std::string_view::npos) {
      append_encoded(url.password, userinfo.substr(colon + 1),
                     EncodeSet::userinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) {
      return parse_error(kEmptyHost);
    }
  }
  // The port's colon is the first one outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') {
      in_brackets = true;
    } else if (authority[i] == ']') {
      in_brackets = false;
    } else if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  std::string_view port_text = colon == std::string_view::npos
                                   ? std::string_view()
                                   : authority.substr(colon + 1);
  if (host_text.empty()) {
    if (special || colon != std::string_view::npos) {
      return parse_error(kEmptyHost);
    }
    return {};
  }
  Result<std::string> host =
      special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!host) {
    return std::unexpected(std::move(host).error());
  }
  Result<std::optional<std::uint16_t>> port = parse_port(port_text, url.scheme);
  if (!port) {
    return std::unexpected(std::move(port).error());
  }
  url.host = std::move(*host);
  url.port = *port;
  return {};
}

// Everything after "file:" up to the query.
Result<void> parse_file(std::string_view rest, Url& url) {
  auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) {
      ++end;
    }
    std::string_view host_text = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!host_text.empty()) {
      Result<std::string> host = parse_special_host(host_text);
      if (!host) {
        return std::unexpected(std::move(host).error());
      }
      if (*host != "localhost") {
        url.host = std::move(*host);
      }
    }
  }
  url.path = parse_path(rest, true);
  return {};
}

// Leading and trailing C0 controls and spaces go, and so do tabs and line
// breaks anywhere, as browsers do.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string out;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Url::request_target() const {
  // Appended piece by piece: g++ 12 at -O3 misreads `":" + text` as an
  // overlapping copy (-Wrestrict).
  std::string out = scheme;
  out += ':';
  if (host || scheme == "file") {
    out += "//";
    out += host.value_or("");
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (path.starts_with("//")) {
    // Without "/." a path "//x" would read back as the authority "x".
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

std::string shown(std::string_view text) {
  Result<Url> parsed = parse(text);
  if (!parsed || parsed->password.empty()) {
    return std::string(text);
  }
  Url masked = std::move(*parsed);
  if (masked.path == "/") {
    masked.path.clear();
  }
  std::string target = masked.request_target();
  std::size_t authority = masked.scheme.size() + 3;  // After "scheme://".
  std::string out = target.substr(0, authority);
  out += masked.username;
  out += ":***@";
  out += target.substr(authority);
  return out;
}

std::string decoded(std::string_view encoded) {
  return percent_decode(encoded);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

Result<Url> parse(std::string_view input) {
  std::string text = clean_input(input);
  std::string_view rest = text;
  if (rest.empty() || !ascii::is_alpha(rest.front())) {
    return parse_error(kNoBase);
  }
  std::size_t colon = 1;
  while (colon < rest.size() &&
         (ascii::is_alpha(rest[colon]) || ascii::is_digit(rest[colon]) ||
          rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon == rest.size() || rest[colon] != ':') {
    return parse_error(kNoBase);
  }
  Url url;
  url.scheme = ascii::lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // '#' ends every part before it, and '?' every part but the fragment.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace();
    append_encoded(*url.fragment, rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?');
      question != std::string_view::npos) {
    url.query.emplace();
    append_encoded(*url.query, rest.substr(question + 1),
                   special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, question);
  }

  if (url.scheme == "file") {
    Result<void> parsed = parse_file(rest, url);
    if (!parsed) {
      return std::unexpected(std::move(parsed).error());
    }
    return url;
  }
  auto is_separator = [special](char c) {
    return c == '/' || (special && c == '\\');
  };
  bool has_authority = special;
  if (special) {
    // Special schemes take any run of slashes before the authority.
    while (!rest.empty() && is_separator(rest.front())) {
      rest.remove_prefix(1);
    }
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) {
      ++end;
    }
    Result<void> parsed = parse_authority(rest.substr(0, end), special, url);
    if (!parsed) {
      return std::unexpected(std::move(parsed).error());
    }
    rest.remove_prefix(end);
    url.path = parse_path(rest, special);
  } else if (!rest.empty() && rest.front() == '/') {
    url.path = parse_path(rest, special);
  } else {
    append_encoded(url.path, rest, EncodeSet::c0_control);
    // A space just before '?' or '#' goes encoded: serialised without the
    // query and fragment, it would end the text and be trimmed away.
    if ((url.query || url.fragment) && url.path.ends_with(' ')) {
      url.path.pop_back();
      url.path += "%20";
    }
  }
  return url;
}

}  // namespace tarnvik::url
