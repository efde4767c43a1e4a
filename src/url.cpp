/*
 * Turns a URL string into a Url of normalised parts and writes one back as text. parse trims the
 * input, reads the scheme, cuts off fragment and query, then sends the rest to the file, authority
 * or plain path handling. The host helpers validate and rewrite domains, IPv4 and IPv6 addresses,
 * and the first error ends the parse. Components are stored already percent-encoded, so serialize
 * only joins them with their delimiters. The scheme must be set before the authority is read,
 * because port handling compares against the scheme's default.
 */
#include "url.hpp"

#include <array>
#include <utility>
#include <vector>

namespace tarnvik::url {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kIdna = "invalid international domain name";

std::unexpected<Error> parse_error(std::string_view description) {
  return fail(std::string(description));
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Returns -1 for a non-hex character. The IPv4 parser also uses this for octal and decimal,
// rejecting any digit not below its radix.
int hex_value(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}
// Changes ASCII letters only and ignores the locale, so bytes of multi-byte characters pass
// through untouched.
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = to_lower(c);
  }
  return out;
}

// Expects a lowercase scheme, which parse guarantees by lowering it first. Special schemes must
// have a host (except "file"), treat '\' like '/', and get domain and IPv4 handling.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss" || scheme == "ftp" || scheme == "file";
}

// The percent-encode sets, each a superset of the one before.
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo
};

// special_query and path build on query, and userinfo builds on path; fragment has its own list,
// with '`' but without '#', so "#a#b" keeps its second '#'. '%' is in none of the sets, so escapes
// already in the input are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  // Control characters, DEL and every byte of a non-ASCII character are encoded whatever the set.
  if (c < 0x20 || c > 0x7E) {
    return true;
  }
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' ||
             c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
             c == '^' || c == '|';
  }
  return true;
}

// Works byte by byte and appends to what out already holds. In UTF-8 "é" is the bytes C3 A9 and
// comes out as "%C3%A9".
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and give a
    // wrong index into kHex.
    auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

// A '%' without two hex digits after it is kept as it is, so "%zz" and a final "%4" survive.
// Decoding is a single pass: "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 +
                               hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after decoding, so a '%' still present here is a literal one and makes the domain
// invalid.
bool is_forbidden_domain_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. Empty parts
// are kept: "a..b" gives "a", "" and "b". The parts are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Decimal, octal with a leading 0, or hexadecimal with 0x; values above
// 2^32 are clamped, which every caller rejects anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // A lone "0" stays decimal, since a prefix needs two characters. "0x" with nothing after it
  // leaves no digits and yields 0, while "08" fails because 8 is not an octal digit.
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) +
            static_cast<std::uint64_t>(digit);
    // Clamping on each digit keeps the sum from wrapping: even (2^32 + 1) * 16 + 15 fits in 64
    // bits, so a very long number cannot come round to a small valid one.
    if (value > (std::uint64_t{1} << 32)) {
      value = (std::uint64_t{1} << 32) + 1;
    }
  }
  return value;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) {
    all_digits = all_digits && is_digit(c);
  }
  // The all-digits test catches what the number parser refuses: "a.09" is not valid octal, yet it
  // must go to parse_ipv4 and fail there instead of passing as a domain.
  return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return parse_error(kBadIpv4);
  }
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) {
      return parse_error(kBadIpv4);
    }
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return parse_error(kBadIpv4);
    }
  }
  std::uint64_t last = numbers.back();
  // With n numbers the last may span 5 - n bytes: below 2^32 when alone, below 2^24 after one
  // other, below 256 as the fourth.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return parse_error(kBadIpv4);
  }
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // The leading numbers take the top bytes in order, with shifts of 24, 16 and 8. The checks
    // above keep them from overlapping the last number.
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." +
         std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." +
         std::to_string(address & 0xFF);
}

// Parses the text between the brackets into eight 16-bit pieces, or returns nullopt. Pieces are
// stored from the left as they are read, and compress remembers the index just after a "::" so
// that the later ones can be moved to the end.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(
    std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = text.size();
  // Reads past the end give '\0', which is neither a digit, a dot nor a colon, so the lookaheads
  // need no bounds checks.
  auto at = [&](std::size_t i) { return i < n ? text[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return std::nullopt;
    }
    p += 2;
    // The "::" itself takes up one piece, which stays zero.
    ++piece;
    compress = piece;
  }
  while (p < n) {
    if (piece == 8) {
      return std::nullopt;
    }
    // A colon here follows one already consumed after the previous piece, so it completes a "::".
    // A second one would make the number of zeros ambiguous and is refused.
    if (text[p] == ':') {
      if (compress) {
        return std::nullopt;
      }
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && hex_value(text[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(text[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) {
        return std::nullopt;
      }
      // The digits were read as hex, so step back and read them again as decimal.
      p -= length;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (text[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) {
          return std::nullopt;
        }
        while (is_digit(at(p))) {
          int number = text[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) {
            return std::nullopt;
          }
          ++p;
        }
        // Two decimal numbers share one piece: "192.168" becomes 192 * 256 + 168, or 0xC0A8. This
        // is why piece moves on only after the second and fourth numbers.
        address[piece] =
            static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      if (numbers_seen != 4) {
        return std::nullopt;
      }
      // The inner loop ran to the end of the text, so nothing can follow the embedded address.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", has no piece after it.
      if (p >= n) {
        return std::nullopt;
      }
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Swaps the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
  // "::1", compress is 1 and piece is 2, so one swap moves the 1 from index 1 to index 7. Without
  // "::" all eight pieces must be present.
  if (compress) {
    std::size_t swaps = piece - *compress;
    std::size_t index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(address[index], address[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means that a single zero piece is never shortened, and the strict comparison
  // below keeps the first of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) {
      ++run;
    }
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) {
      continue;
    }
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece its own ':' is already written, so one more completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string digits;
    // Leading zeros disappear because the loop stops once value is 0. A zero piece produces no
    // digits and is written as "0" below.
    for (unsigned value = address[i]; value != 0; value >>= 4) {
      digits.insert(digits.begin(), kHex[value & 0xF]);
    }
    out += digits.empty() ? "0" : digits;
    if (i != 7) {
      out += ':';
    }
  }
  return out + "]";
}

// The caller has seen the opening '['. The result is in canonical form and keeps its brackets, so
// it can go straight into a URL.
Result<std::string> parse_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.back() != ']') {
    return parse_error(kBadIpv6);
  }
  std::optional<std::array<std::uint16_t, 8>> pieces =
      parse_ipv6_pieces(bracketed.substr(1, bracketed.size() - 2));
  if (!pieces) {
    return parse_error(kBadIpv6);
  }
  return serialize_ipv6(*pieces);
}

// The host of a special scheme: a domain, an IPv4 or a bracketed IPv6
// address.
Result<std::string> parse_special_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    return parse_ipv6(text);
  }
  // Decoding comes before the checks so that an escaped delimiter cannot slip through: "a%2Fb"
  // becomes "a/b" and is refused for its '/'.
  std::string domain = percent_decode(text);
  for (char c : domain) {
    // Non-ASCII domains are refused, not converted to an ASCII form.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return parse_error(kIdna);
    }
  }
  domain = lower(domain);
  if (domain.empty()) {
    return parse_error(kEmptyHost);
  }
  for (char c : domain) {
    if (is_forbidden_domain_char(c)) {
      return parse_error(kBadDomainChar);
    }
  }
  if (ends_in_a_number(domain)) {
    return parse_ipv4(domain);
  }
  return domain;
}

// The host of a non-special scheme is neither decoded nor lowercased, and a number is not read as
// IPv4. Escapes such as "%41" stay as written.
Result<std::string> parse_opaque_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    return parse_ipv6(text);
  }
  for (char c : text) {
    if (is_forbidden_host_char(c)) {
      return parse_error(kBadDomainChar);
    }
  }
  std::string host;
  append_encoded(host, text, EncodeSet::c0_control);
  return host;
}

// The escaped spellings count as dots too, since the path encoder leaves "%2e" unchanged in the
// segment.
bool is_single_dot(std::string_view segment) {
  return segment == "." || lower(segment) == "%2e";
}
bool is_double_dot(std::string_view segment) {
  std::string text = lower(segment);
  return text == ".." || text == ".%2e" || text == "%2e." || text == "%2e%2e";
}

// A hierarchical path: segments split at '/' (and '\' for special schemes),
// each percent-encoded, "." dropped and ".." taking away the one before.
std::string parse_path(std::string_view text, bool special) {
  auto is_separator = [special](char c) {
    return c == '/' || (special && c == '\\');
  };
  // The first separator only opens the path and must not produce an empty segment. Empty text
  // gives "" for non-special schemes but falls through to "/" for special ones.
  if (!text.empty() && is_separator(text.front())) {
    text.remove_prefix(1);
  } else if (text.empty() && !special) {
    return "";
  }
  std::vector<std::string> segments;
  std::string buffer;
  // Runs one step past the last character so that the final segment is closed by the same code as
  // the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool at_end = i == text.size();
    if (at_end || is_separator(text[i])) {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) {
          segments.pop_back();
        }
        // A dot segment at the end leaves a trailing slash: "/a/b/.." becomes "/a/", and "/a/.."
        // becomes "/". A ".." with nothing left to remove is ignored, so a path cannot climb above
        // its root.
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
      // Also brings the buffer back to a known empty state after the move above.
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
    if (!is_digit(c)) {
      return parse_error(kBadPort);
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit bounds the value before the next multiplication, so long input
    // cannot overflow. Leading zeros are harmless.
    if (value > 65535) {
      return parse_error(kBadPort);
    }
  }
  auto port = static_cast<std::uint16_t>(value);
  // default_port gives nullopt for an unlisted scheme, which equals no port, so such schemes keep
  // any port they are given.
  if (default_port(scheme) == port) {
    return std::nullopt;
  }
  return port;
}

// "user:pass@host:port" of a URL with an authority.
Result<void> parse_authority(std::string_view authority, bool special,
                             Url& url) {
  // The last '@' separates the credentials, so in "a@b@host" the username is "a@b", stored as
  // "a%40b".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    // The first colon ends the username; later ones belong to the password and are encoded as
    // "%3A".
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
  // Colons inside "[::1]" belong to the address. If the bracket is never closed no port is found,
  // and parse_ipv6 rejects the host.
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
    // A non-special URL may leave its authority empty, in which case host stays unset, but a port
    // without a host is an error.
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
  // Only two leading separators introduce a host. With "file:/x" or "file:x" the whole rest is the
  // path, "/x" in both cases.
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
  // The cast keeps non-ASCII bytes, which may be negative as plain char, from being trimmed as if
  // they were controls.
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

std::string serialize(const Url& url, bool with_credentials,
                      bool with_fragment) {
  // Appended piece by piece: g++ 12 at -O3 misreads `":" + text` as an
  // overlapping copy (-Wrestrict).
  std::string out = url.scheme;
  out += ':';
  if (url.host || url.scheme == "file") {
    out += "//";
    if (with_credentials && (!url.username.empty() || !url.password.empty())) {
      out += url.username;
      if (!url.password.empty()) {
        out += ':';
        out += url.password;
      }
      out += '@';
    }
    out += url.host.value_or("");
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  } else if (url.path.starts_with("//")) {
    // Without "/." a path "//x" would read back as the authority "x".
    out += "/.";
  }
  out += url.path;
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (with_fragment && url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

}  // namespace

std::string Url::href() const {
  return serialize(*this, true, true);
}

// Keeps scheme, host and port but leaves out the credentials and the fragment.
std::string Url::request_target() const {
  return serialize(*this, false, false);
}

// The scheme must be lowercase. nullopt means that there is no default, as for "file".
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
  // rest and the pieces cut from it are views into text, so text has to live until the parse is
  // done; the Url holds its own strings.
  std::string_view rest = text;
  if (rest.empty() || !is_alpha(rest.front())) {
    return parse_error(kNoBase);
  }
  // Starts at 1 because the first character is known to be a letter. Digits, '+', '-' and '.' are
  // allowed only after it.
  std::size_t colon = 1;
  while (colon < rest.size() &&
         (is_alpha(rest[colon]) || is_digit(rest[colon]) ||
          rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon == rest.size() || rest[colon] != ':') {
    return parse_error(kNoBase);
  }
  Url url;
  url.scheme = lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // '#' ends every part before it, and '?' every part but the fragment.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // Set even when nothing follows the '#', so that an empty fragment differs from none.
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
    // No leading slash means an opaque path, as in "mailto:x": it is not split, and dot segments
    // are left alone.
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
