#pragma once

#include <optional>
#include <string>

#include "rules/types.hpp"

namespace tarnvik::test {

// A rule without labels, with `for` only when given.
types::Rule make_rule(std::string alert, std::string expr,
                      std::string summary = "summary",
                      std::string description = "description",
                      std::optional<std::string> wait = std::nullopt);

}  // namespace tarnvik::test
