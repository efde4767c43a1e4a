#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/types.hpp"
#include "util/error.hpp"

// Confirms a reload by asking vmalert which rules it serves.
namespace tarnvik::verify {

inline constexpr std::string_view kLogTarget = "tarnvik::verify";

// A rule as vmalert's /api/v1/rules lists it.
struct ServedRule {
  std::string name;
  std::string query;
  bool operator==(const ServedRule&) const = default;
};

// The rules of every group named `group` in an /api/v1/rules answer, in
// the answer's order; absent when no group has that name. Error: the
// answer is not JSON of that shape.
Result<std::optional<std::vector<ServedRule>>> served_rules(
    const std::string& body, std::string_view group);

// Absent when `served` holds exactly the names and expressions of
// `expected` (in any order); otherwise the cause, such as "vmalert at URL
// serves 118 rules of group agent-metrics, expected 120 (first missing:
// HighCpu)".
std::optional<std::string> mismatch(
    std::string_view url, const std::vector<types::Rule>& expected,
    const std::optional<std::vector<ServedRule>>& served);

struct Options {
  std::string url;  // vmalert's own address: http(s)://HOST:PORT.
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds interval{500};
};

// One request to URL + "/api/v1/rules": how many rules the group
// "agent-metrics" serves, absent when there is no such group. Error:
// "vmalert at URL did not answer" (and why), or an answer that is no rule
// list.
Result<std::optional<std::size_t>> ask_once(const std::string& url,
                                            std::chrono::milliseconds timeout);

// Polls URL + "/api/v1/rules" until the group "agent-metrics" serves
// exactly `expected`; refused connections and other misses keep it
// polling until the time-out. Error: "Failed to verify the reload of
// vmalert" over the last miss ("vmalert at URL did not answer", ...).
Result<void> wait_for_rules(const Options& options,
                            const std::vector<types::Rule>& expected);

}  // namespace tarnvik::verify
