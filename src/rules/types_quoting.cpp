#include "rules/types_quoting.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/ascii.hpp"

namespace tarnvik::types {
namespace {

// Texts that some reader of the file would take for a number: a YAML 1.2
// core or YAML 1.1 integer or float (0x1F, 0o17, 017, 1_000, 1:20, 1e3,
// 1.5, .5) or a YAML 1.1 timestamp. Deliberately broad: a needless quote
// costs nothing, a missing one changes the value.
bool looks_numeric(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    text.remove_prefix(1);
    // yaml.v2 drops every "_" before reading a number: "+_1" is 1.
    while (!text.empty() && text.front() == '_') {
      text.remove_prefix(1);
    }
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF") {
    return true;
  }
  if (text.empty()) {
    return false;
  }
  bool starts_number =
      ascii::is_digit(text.front()) ||
      (text.front() == '.' && text.size() > 1 && ascii::is_digit(text[1]));
  if (!starts_number) {
    return false;
  }
  if (text.size() >= 5 && ascii::is_digit(text[0]) &&
      ascii::is_digit(text[1]) && ascii::is_digit(text[2]) &&
      ascii::is_digit(text[3]) && text[4] == '-') {
    return true;  // 2024-05-01, with or without a time after it.
  }
  constexpr std::string_view kNumberChars = "0123456789abcdefABCDEF_:.+-xXoO";
  return text.find_first_not_of(kNumberChars) == std::string_view::npos;
}

// A text that a YAML 1.2 core-schema reader or a YAML 1.1 reader would not
// read back as the same string when written plain.
bool needs_quotes(std::string_view text) {
  // Every word below is short, and every number starts with one of these.
  constexpr std::string_view kNumberStarts = "0123456789+-.";
  if (text.size() > 5 &&
      kNumberStarts.find(text.front()) == std::string_view::npos) {
    return false;
  }
  static constexpr std::array<std::string_view, 32> kWords = {
      "",      "~",     "null",  "Null", "NULL", "true", "True", "TRUE",
      "false", "False", "FALSE", "y",    "Y",    "yes",  "Yes",  "YES",
      "n",     "N",     "no",    "No",   "NO",   "on",   "On",   "ON",
      "off",   "Off",   "OFF",   ".nan", ".NaN", ".NAN", "<<",   "="};
  for (std::string_view word : kWords) {
    if (text == word) {
      return true;
    }
  }
  return looks_numeric(text);
}

// What a text holds, found in one pass: characters that a block or plain
// scalar would not carry through a reader unchanged (line ends other than a
// line feed are normalised, control characters are not allowed), which go
// double-quoted where libyaml escapes them; and line feeds.
struct TextScan {
  bool needs_escapes = false;
  bool has_line_feed = false;
};

TextScan scan_text(std::string_view text) {
  TextScan scan;
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    // Eight printable ASCII bytes at a time: no byte below 0x20 (borrow),
    // none from 0x7f up (high bit, or carry from 0x7f).
    constexpr std::uint64_t kOnes = 0x0101010101010101U;
    constexpr std::uint64_t kHighs = 0x8080808080808080U;
    std::uint64_t word = 0;
    while (i + sizeof word <= size) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((((word - 0x20 * kOnes) & ~word) | word | (word + kOnes)) & kHighs) {
        break;
      }
      i += sizeof word;
    }
    if (i == size) {
      break;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      continue;
    }
    if (c == '\n') {
      scan.has_line_feed = true;
      continue;
    }
    if (c < 0x80) {
      scan.needs_escapes = true;  // C0 controls and DEL.
      return scan;
    }
    auto next = [&](std::size_t offset) {
      return i + offset < size ? static_cast<unsigned char>(text[i + offset])
                               : 0;
    };
    if ((c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) ||  // C1, NEL.
        (c == 0xe2 && next(1) == 0x80 &&
         (next(2) == 0xa8 || next(2) == 0xa9)) ||  // Line, paragraph sep.
        (c == 0xef && next(1) == 0xbb && next(2) == 0xbf)) {  // BOM.
      scan.needs_escapes = true;
      return scan;
    }
  }
  return scan;
}

// vmalert replaces "%{NAME}" anywhere in a rule file with its own
// environment variable NAME before it reads the YAML: such a text goes
// double-quoted, where the writer's output escapes the brace.
bool has_env_reference(std::string_view text) {
  return text.find("%{") != std::string_view::npos;
}

}  // namespace

yaml_scalar_style_t text_style(std::string_view text) {
  TextScan scan = scan_text(text);
  if (scan.needs_escapes || has_env_reference(text)) {
    return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  }
  if (scan.has_line_feed) {
    // libyaml picks the chomping and indentation indicators, and falls
    // back to double quotes where a literal block could not hold the text
    // (trailing spaces on a line).
    return YAML_LITERAL_SCALAR_STYLE;
  }
  if (needs_quotes(text)) {
    return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  }
  // libyaml falls back to single quotes where plain is not allowed
  // ("a: b", "- x", "#x", " lead", "trail ").
  return YAML_PLAIN_SCALAR_STYLE;
}

}  // namespace tarnvik::types
