#pragma once

#include <string>

// The exposition-format checker of the prometheus package.
namespace tarnvik::test {

// promtool's verdict on an exposition text: its exit status and output.
struct Verdict {
  int status = -1;
  std::string output;
};

// Runs `promtool check metrics` on `text`.
Verdict promtool_check(const std::string& text);

}  // namespace tarnvik::test
