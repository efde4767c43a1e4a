#include "config_handler.hpp"

namespace tarnvik::config_handler {

PelloranApiRpcClient build_client() {
  fatal("not implemented");
}
std::string realm_list_text(std::span<const std::string>) {
  return {};
}
types::Rule build_rule(const AlertGroups&, std::string_view) {
  return {};
}
Result<NewConfig> generate_config() {
  return fail("not implemented");
}
Result<std::optional<NewConfig>> regenerate_config(
    const std::vector<types::Alert>&, const types::Stamp&) {
  return fail("not implemented");
}

}  // namespace tarnvik::config_handler
