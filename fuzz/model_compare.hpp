#pragma once

#include "rules/types.hpp"

// Comparisons of rule models the round-trip targets share.
namespace tarnvik::fuzz {

// The model as the writer puts it on disk: every backslash-n pair of every
// text turned into a line feed.
types::AlertsYaml as_written(types::AlertsYaml model);

}  // namespace tarnvik::fuzz
