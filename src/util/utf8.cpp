#include "util/utf8.hpp"

#include <simdjson.h>

namespace tarnvik::utf8 {

bool valid(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

std::optional<Checked<std::string>> check(std::string text) {
  if (!valid(text)) {
    return std::nullopt;
  }
  return Checked<std::string>::of_checked_texts(std::move(text));
}

std::size_t sequence_length(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  // E2 82 at the end of the text asks for 3 bytes with 2 left, so the answer is 0.
  if (length == 0 || length > text.size() - at ||
      !valid(text.substr(at, length))) {
    return 0;
  }
  return length;
}

}  // namespace tarnvik::utf8
