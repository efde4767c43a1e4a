#pragma once

// Internal to the types module: the reader that goes straight from the
// parser's events into the model, with no document tree.

#include <string_view>

#include "rules/types.hpp"

namespace tarnvik::types {

// Reads the body into `alerts`: the path every file the tool wrote itself
// takes. Gives up (false) on whatever it does not take as it is: aliases,
// anchors, tags, keys that are no scalars, and every fault; read_tree then
// reads the text again and says what is wrong. Whatever this reader
// accepts, read_tree accepts as the same model.
bool read_events(std::string_view text, AlertsYaml& alerts);

}  // namespace tarnvik::types
