#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "pelloran_api_jrpc/quorin_db_data.hpp"
#include "rules/realm_list.hpp"
#include "rules/types.hpp"

// What the files of config_handler share and nothing else uses.
namespace tarnvik::config_handler::detail {

inline constexpr std::string_view kLogTarget = "tarnvik::config_handler";

// Logs that the alert `name` was `what` ("Left out", "Skipped the change
// to") because of `fault`, as an error record.
void refuse(std::string_view what, std::string_view name,
            const realm_list::Fault& fault);

// The rule for `record` with the realm filter of `realms`, each name
// checked, escaped and joined into the expression in one pass, as
// build_rule() builds it from their realm list text; or the first name
// that cannot be written.
std::expected<types::Rule, realm_list::Fault> rule_with_realms(
    const pelloran_api_jrpc::quorin_db::data::AlertGroups& record,
    std::span<const std::string_view> realms);
std::expected<types::Rule, realm_list::Fault> rule_with_realms(
    const pelloran_api_jrpc::quorin_db::data::AlertGroups& record,
    std::span<const std::string> realms);

}  // namespace tarnvik::config_handler::detail
