#include "util/error.hpp"

#include <atomic>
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

namespace {

std::atomic<AbortHook> abort_hook{nullptr};

}  // namespace

void set_abort_hook(AbortHook hook) {
  abort_hook.store(hook);
}

void fatal(std::string_view message) {
  std::string report = "The application panicked (crashed).\nMessage:  ";
  report.append(message);
  report += "\n";
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  // Taken, so an abort inside the hook does not run it again.
  if (AbortHook hook = abort_hook.exchange(nullptr)) {
    hook();
  }
  std::exit(101);
}

}  // namespace tarnvik
