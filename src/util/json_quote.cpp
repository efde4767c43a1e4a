/*
 * Builds a quoted literal in one pass over the bytes: the escapes shared by every form are tried
 * first, then the chosen form's control-character escapes, then, for json_lossy alone, the UTF-8
 * check. A byte that none of these takes is copied unchanged.
 */
#include "util/json_quote.hpp"

#include <cstddef>

#include "util/utf8.hpp"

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

// Takes an unsigned byte because, where char is signed, bytes from 0x80 up would compare below
// 0x20.
bool needs_escape(unsigned char byte, Form form) {
  return byte < 0x20 || (byte == 0x7f && form == Form::debug);
}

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
      std::size_t length = utf8::sequence_length(text, at);
      if (length == 0) {
        // Replaces this one byte only; the next is examined afresh.
        out += "\\ufffd";
      } else {
        out.append(text.substr(at, length));
        at += length;
        // Skips the ++at below, since `at` is already past the whole sequence.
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
