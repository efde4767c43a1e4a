#include "net/url_host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/url_text.hpp"
#include "util/ascii.hpp"

namespace tarnvik::url {
namespace {

constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kIdna = "invalid international domain name";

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

bool is_forbidden_domain_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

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
    if (value > (std::uint64_t{1} << 32)) {
      value = (std::uint64_t{1} << 32) + 1;
    }
  }
  return value;
}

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
    all_digits = all_digits && ascii::is_digit(c);
  }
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
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return parse_error(kBadIpv4);
  }
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." +
         std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." +
         std::to_string(address & 0xFF);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(
    std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = text.size();
  auto at = [&](std::size_t i) { return i < n ? text[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return std::nullopt;
    }
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < n) {
    if (piece == 8) {
      return std::nullopt;
    }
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
        if (!ascii::is_digit(at(p))) {
          return std::nullopt;
        }
        while (ascii::is_digit(at(p))) {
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
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= n) {
        return std::nullopt;
      }
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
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
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string digits;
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

}  // namespace

Result<std::string> parse_special_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    return parse_ipv6(text);
  }
  std::string domain = percent_decode(text);
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return parse_error(kIdna);
    }
  }
  domain = ascii::lower(domain);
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

}  // namespace tarnvik::url
