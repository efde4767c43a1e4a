/*
 * Turns errors and raw bytes into text for the terminal, checks UTF-8, and ends the process on a
 * fatal error. render_report() passes the message and each cause through printable(), so a line
 * break inside one cannot start a new line of the report, while fatal() prints its message as
 * given.
 */
#include "error.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarnvik {

std::string system_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not live in the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return text;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so multi-byte text stays readable; a control byte such as
    // 0x1b falls through to the hex branch and becomes \x1b.
    if (c == '\t' || (byte >= 0x20 && byte != 0x7f)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      constexpr const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      // Most text is ASCII: skip it eight bytes at a time.
      std::uint64_t word = 0;
      while (i + sizeof word <= text.size()) {
        std::memcpy(&word, text.data() + i, sizeof word);
        // A set top bit in any of the eight bytes ends the skip without moving i, and the outer
        // loop goes on from the word's first byte.
        if ((word & 0x8080808080808080U) != 0) {
          break;
        }
        i += sizeof word;
      }
      continue;
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1Fu;
      minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0Fu;
      minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07u;
      minimum = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
      // 0xE9. C0 80 gives 0, below the minimum of 0x80, and is refused.
      code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and code points beyond Unicode.
    if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) ||
        code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string render_report(const Error& error) {
  std::string report = "Error: " + printable(error.message()) + "\n";
  if (!error.causes().empty()) {
    report += "\nCaused by:\n";
    std::size_t index = 0;
    for (const std::string& cause : error.causes()) {
      report += "    " + std::to_string(index) + ": " + printable(cause) + "\n";
      ++index;
    }
  }
  return report;
}

void fatal(std::string_view message) {
  std::string report = "The application panicked (crashed).\nMessage:  ";
  report.append(message);
  report += "\n";
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  // Runs the handlers registered with std::atexit(), among them the log flush once setup_logging()
  // has installed it.
  std::exit(101);
}

}  // namespace tarnvik
