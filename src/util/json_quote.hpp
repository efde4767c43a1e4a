#pragma once

#include <string>
#include <string_view>

// Double-quoted string literals, in the few forms the tool writes them.
namespace tarnvik::json_quote {

enum class Form {
  // JSON as the service reads it: '"', '\\', "\b\f\n\r\t" and the other
  // control characters ("\u0000", "\u001b") escaped, every other byte (DEL
  // and UTF-8 included) as it is.
  json,
  // As `json`, but a byte that starts no valid UTF-8 sequence becomes
  // "\ufffd", so the literal is valid JSON whatever the input.
  json_lossy,
  // Debug rendering for messages and dumps: '"', '\\', "\n\r\t" escaped, NUL
  // as "\0", other control characters and DEL as "\u{1b}".
  debug,
};

// Appends `text` in double quotes, escaped as `form` says.
void append_quoted(std::string& out, std::string_view text, Form form);

// `text` in double quotes, escaped as `form` says.
std::string quoted(std::string_view text, Form form);

}  // namespace tarnvik::json_quote
