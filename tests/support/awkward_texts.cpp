#include "support/awkward_texts.hpp"

namespace tarnvik::test {

const std::vector<std::string>& awkward_texts() {
  // clang-format off
  static const std::vector<std::string> texts = {
      // Read back as another value by a YAML 1.1 or 1.2 reader when plain.
      "true", "null", "~", "", "123", "0x1F", "yes", "on", "1.5", ".inf",
      "1:20", "017", "1_000", "0o17", "1e3", "-.inf", ".NaN", "Off", "Y",
      "2024-05-01",
      // Indicators and quotes.
      "a: b", "- x", "#x", " lead", "trail ", "it's", "say \"hi\"", "'",
      "\"", "- ", "? x", "@x", "{x}", "[x]", "*x", "&x", "!x", "|x", ">x",
      "a #b",
      // Line breaks in every position, with and without indentation.
      "\nstart", "mid\ndle", "end\n", "end\n\n", "\n", "\n\n",
      "  indented\nline", "  in\n    dented", "a\n  b\n", "trail \nx",
      "x\n ",
      // Escapes, controls, non-ASCII and vmalert's own placeholder.
      "back\\nslash", "cr\r\nlf", "bell\a", "a\tb", "żółw ✓", "żółw ✓ 東京",
      "%{HOME}",
  };
  // clang-format on
  return texts;
}

}  // namespace tarnvik::test
