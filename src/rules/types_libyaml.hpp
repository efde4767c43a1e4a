#pragma once

// Internal to the types module: the libyaml parser handle both readers
// share, and the way its faults are put into words.

#include <yaml.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnvik::types::libyaml {

struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const;
};
using ParserPtr = std::unique_ptr<yaml_parser_t, ParserDeleter>;

// A parser reading `text`, which must outlive it.
Result<ParserPtr> make_parser(std::string_view text);

// " at line L column C", one-based.
std::string position(const yaml_mark_t& mark);

// The parser's fault with its position, for an error message.
std::string parser_error_text(const yaml_parser_t& parser);

// The text of a scalar, which libyaml keeps as unsigned bytes.
inline std::string_view as_text(const yaml_char_t* value, std::size_t size) {
  return {reinterpret_cast<const char*>(value), size};
}

}  // namespace tarnvik::types::libyaml
