#pragma once

// Internal to the types module: the reader that loads the whole document
// first. Slower than the event reader, but it resolves aliases and names
// each fault with its position.

#include <string_view>

#include "rules/types.hpp"
#include "util/error.hpp"

namespace tarnvik::types {

// The body of a rule file, which must hold exactly one YAML document.
Result<AlertsYaml> read_tree(std::string_view text);

}  // namespace tarnvik::types
