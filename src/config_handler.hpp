#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "lazy.hpp"
#include "pelloran_api_jrpc/client.hpp"
#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"
#include "types.hpp"

// Rule generation from the alert-definition service: in full, or by merging
// the changes since the last update into the current rules.
namespace tarnvik::config_handler {

using pelloran_api_jrpc::PelloranApiRpcClient;
using pelloran_api_jrpc::quorin_db::data::AlertGroups;
using pelloran_api_jrpc::quorin_db_jrpc::AlertChanges;

// Built from ENV_VARS on first use; a construction failure ends the process
// with "Failed to create PelloranAPI RPC Client: ..." (status 101).
PelloranApiRpcClient build_client();
inline const Lazy<PelloranApiRpcClient> PELLORAN_JRPC_CLIENT{&build_client};

// A generated rule set and the stamp text it was started at.
struct NewConfig {
  std::vector<types::Alert> groups;
  std::string stamp;
};

// Realm names joined by "|".
std::string realm_list_text(std::span<const std::string> realms);

// The rule for one alert definition with the given realm list text.
types::Rule build_rule(const AlertGroups& record, std::string_view realm_list);

// Every definition as one rule of the group "agent-metrics".
Result<NewConfig> generate_config();

// The changes since `update_at` merged into the first current group; absent
// when the service reports none.
Result<std::optional<NewConfig>> regenerate_config(
    const std::vector<types::Alert>& groups, const types::Stamp& update_at);

}  // namespace tarnvik::config_handler
