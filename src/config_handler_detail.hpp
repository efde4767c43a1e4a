#pragma once

#include <string_view>

#include "rules/realm_list.hpp"

// What the files of config_handler share and nothing else uses.
namespace tarnvik::config_handler::detail {

inline constexpr std::string_view kLogTarget = "tarnvik::config_handler";

// Logs that the alert `name` was `what` ("Left out", "Skipped the change
// to") because of `fault`, as an error record.
void refuse(std::string_view what, std::string_view name,
            const realm_list::Fault& fault);

}  // namespace tarnvik::config_handler::detail
