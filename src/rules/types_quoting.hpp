#pragma once

// Internal to the types module: how the writer quotes a text so that any
// YAML reader gets the same text back.

#include <yaml.h>

#include <string_view>

namespace tarnvik::types {

// The scalar style for `text`: plain where a YAML 1.1 or 1.2 reader reads
// it back as the same string, single-quoted where it would read a number,
// a boolean or null, a literal block for line feeds, double-quoted where
// only escapes carry the text through.
yaml_scalar_style_t text_style(std::string_view text);

}  // namespace tarnvik::types
