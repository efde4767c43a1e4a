#include "types.hpp"

namespace tarnvik::types {

Result<AlertsYaml> parse_alerts_yaml(std::string_view) {
  return fail("not implemented");
}
Result<std::string> to_yaml(const AlertsYaml&) {
  return fail("not implemented");
}
Stamp stamp_now() {
  return {};
}
std::string format_stamp(const Stamp&, char) {
  return {};
}
Result<Stamp> parse_stamp(std::string_view) {
  return fail("not implemented");
}

}  // namespace tarnvik::types
