#pragma once

#include <string>
#include <string_view>

// ASCII character classes and case. Unlike <cctype> they never depend on
// the locale, and they take a plain char: the syntaxes read here (URLs,
// DSNs, stamps, YAML scalars, .env names) are ASCII, and any other byte is
// simply not in the class. Header only.
namespace tarnvik::ascii {

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}

constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An ASCII capital as its small letter; any other byte unchanged.
constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII capitals made small; other bytes unchanged.
inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = to_lower(c);
  }
  return out;
}

}  // namespace tarnvik::ascii
