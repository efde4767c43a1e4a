#include "util/error.hpp"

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

namespace {

void replace_all(std::string& text, std::string_view secret) {
  constexpr std::string_view kRedacted = "[redacted]";
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

}  // namespace

std::string redacted(std::string text, std::span<const std::string> secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestRedacted) {
      continue;
    }
    replace_all(text, secret);
    // A text may already hold the escaped form, as records do.
    std::string shown = printable(secret);
    if (shown != secret) {
      replace_all(text, shown);
    }
  }
  return text;
}

std::string render_report(const Error& error,
                          std::span<const std::string> secrets) {
  auto shown = [secrets](const std::string& text) {
    return printable(redacted(text, secrets));
  };
  std::string report = "Error: " + shown(error.message()) + "\n";
  if (!error.causes().empty()) {
    report += "\nCaused by:\n";
    std::size_t index = 0;
    for (const std::string& cause : error.causes()) {
      report += "    " + std::to_string(index) + ": " + shown(cause) + "\n";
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
  std::exit(101);
}

}  // namespace tarnvik
