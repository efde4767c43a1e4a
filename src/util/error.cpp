#include "util/error.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/exit_status.hpp"

namespace tarnvik {

std::string system_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not live in the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return text;
}

namespace {

// The code point of the UTF-8 sequence of two or three bytes at `text`
// that a terminal or a text view takes as a command rather than as text:
// a C1 control (U+009B starts a CSI sequence), a bidirectional mark,
// embedding, override or isolate (U+202E shows the text after it
// reversed), or a line or paragraph separator. Zero for anything else.
// "\\u{9b}": the code point in lower-case hex, as Rust's escapes write it.
std::string fmt_code_point(char32_t code) {
  constexpr const char* kHex = "0123456789abcdef";
  std::string digits;
  for (; code != 0; code >>= 4) {
    digits.insert(digits.begin(), kHex[code & 0xf]);
  }
  return "\\u{" + digits + "}";
}

char32_t hidden_control(std::string_view text) {
  auto byte = [&text](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    return byte(1);
  }
  if (byte(0) == 0xD8 && byte(1) == 0x9C) {
    return 0x061C;
  }
  if (byte(0) != 0xE2 || (byte(1) != 0x80 && byte(1) != 0x81) ||
      (byte(2) & 0xC0) != 0x80) {
    return 0;
  }
  auto code = static_cast<char32_t>(0x2000 | ((byte(1) & 0x3F) << 6) |
                                    (byte(2) & 0x3F));
  bool hidden = code == 0x200E || code == 0x200F ||
                (code >= 0x2028 && code <= 0x202E) ||
                (code >= 0x2066 && code <= 0x2069);
  return hidden ? code : 0;
}

}  // namespace

std::string printable(std::string_view text) {
  constexpr const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      if (char32_t code = hidden_control(text.substr(i))) {
        out += fmt_code_point(code);
        i += code < 0x800 ? 1 : 2;
        continue;
      }
      out += c;
    } else if (c == '\t' || (byte >= 0x20 && byte != 0x7f)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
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

std::string one_line(const Error& error) {
  std::string text;
  const std::string* previous = nullptr;
  for (const std::string& part : error.chain()) {
    // A layer that quotes its cause in its own message ("JsonRpc failure:
    // Request timeout" over "Request timeout") would show it twice.
    if (previous != nullptr && previous->ends_with(part)) {
      continue;
    }
    text += (text.empty() ? "" : ": ") + printable(part);
    previous = &part;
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

namespace {

std::atomic<AbortHook*> abort_hook{nullptr};

}  // namespace

void set_abort_hook(AbortHook* hook) {
  abort_hook.store(hook);
}

void fatal(std::string_view message) {
  std::string report = "The application panicked (crashed).\nMessage:  ";
  report.append(message);
  report += "\n";
  fatal_report(report);
}

void fatal_report(std::string_view report) {
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // Taken, so an abort inside the hook does not run it again.
  if (AbortHook* hook = abort_hook.exchange(nullptr)) {
    hook->on_abort();
  }
  std::exit(exit_status::kAbort);
}

}  // namespace tarnvik
