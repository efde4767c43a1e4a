// The entry points of the YAML form, above both readers and the writer.
#include <string>
#include <string_view>

#include "rules/types.hpp"
#include "rules/types_event_reader.hpp"
#include "rules/types_tree_reader.hpp"

namespace tarnvik::types {

Result<AlertsYaml> parse_alerts_yaml(std::string_view text) {
  AlertsYaml alerts;
  if (read_events(text, alerts)) {
    return alerts;
  }
  // What the fast path read before it gave up must not stay beside the
  // tree.
  alerts = AlertsYaml{};
  // Slower, but it names the fault, or reads what the fast path left to it.
  return read_tree(text);
}

Result<std::string> to_yaml(const AlertsYaml& alerts) {
  std::string text;
  Result<void> written = write_yaml(alerts, [&text](std::string_view piece) {
    text.append(piece);
    return true;
  });
  if (!written) {
    return std::unexpected(std::move(written).error());
  }
  return text;
}

}  // namespace tarnvik::types
