#pragma once

#include <string>
#include <vector>

namespace tarnvik::test {

// Texts that a careless writer of a rule file would turn into another value
// or break: YAML words and numbers, indicators, quotes, line breaks in
// every position, escapes, controls and non-ASCII. Every one is a valid
// UTF-8 text that vmalert accepts in an alert name, a label value and an
// annotation.
const std::vector<std::string>& awkward_texts();

}  // namespace tarnvik::test
