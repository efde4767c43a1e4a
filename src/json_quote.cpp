/*
 * Writes text as a double-quoted string in one pass, with the escapes the chosen Form asks for.
 * append_quoted() tries the two-character escapes first, then the control bytes, and under
 * Form::json_lossy measures each multi-byte sequence with utf8_length(). Under other forms, bytes
 * from 0x80 up are copied as they are.
 */
#include "json_quote.hpp"

#include <cstddef>

namespace tarnvik::json_quote {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The two-character escape that every form uses for `c`, or nullptr.
const char* short_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

bool needs_escape(unsigned char byte, Form form) {
  return byte < 0x20 || (byte == 0x7f && form == Form::debug);
}

// Reached only after short_escape() has found nothing, so a quote, a backslash, \n, \r and \t
// never get here.
void append_escape(std::string& out, unsigned char byte, Form form) {
  if (form == Form::debug) {
    if (byte == 0) {
      out += "\\0";
      return;
    }
    out += "\\u{";
    if (byte >= 0x10) {
      out += kHex[byte >> 4];
    }
    out += kHex[byte & 0xf];
    out += '}';
    return;
  }
  if (byte == '\b') {
    out += "\\b";
  } else if (byte == '\f') {
    out += "\\f";
  } else {
    out += "\\u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
}

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  if (length == 0 || at + length > text.size()) {
    return 0;
  }
  char32_t code = length == 2   ? (lead & 0x1Fu)
                  : length == 3 ? (lead & 0x0Fu)
                                : (lead & 0x07u);
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (next & 0x3Fu);
  }
  // The lowest code point that needs this length: E0 80 80 decodes to 0, below 0x800, so it counts
  // as malformed.
  char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  bool ok =
      code >= minimum && (code < 0xD800 || code > 0xDFFF) && code <= 0x10FFFF;
  return ok ? length : 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, Form form) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    char c = text[at];
    auto byte = static_cast<unsigned char>(c);
    if (const char* escape = short_escape(c)) {
      out += escape;
    } else if (needs_escape(byte, form)) {
      append_escape(out, byte, form);
    } else if (byte >= 0x80 && form == Form::json_lossy) {
      std::size_t length = utf8_length(text, at);
      if (length == 0) {
        out += "\\ufffd";
      } else {
        out.append(text.substr(at, length));
        at += length;
        // The whole sequence is already copied and passed over, so the ++at at the end of the loop
        // must not run as well.
        continue;
      }
    } else {
      out += c;
    }
    ++at;
  }
  out += '"';
}

std::string quoted(std::string_view text, Form form) {
  std::string out;
  append_quoted(out, text, form);
  return out;
}

}  // namespace tarnvik::json_quote
