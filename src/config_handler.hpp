#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelloran_api_jrpc/client.hpp"
#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"
#include "rules/types.hpp"
#include "rules/update_stamp.hpp"
#include "util/error.hpp"

// Rule generation from the alert-definition service: in full, or by merging
// the changes since the last update into the current rules.
namespace tarnvik::config_handler {

using pelloran_api_jrpc::PelloranApiRpcClient;
using pelloran_api_jrpc::quorin_db::data::AlertGroups;
using pelloran_api_jrpc::quorin_db::data::AlertGroupsView;
using pelloran_api_jrpc::quorin_db_jrpc::AlertChanges;

// The service's settings, as the driver read them.
struct Settings {
  std::string jwt_signing_key;
  std::string public_teamspace_id;
  std::string pelloran_api_jrpc_url;
};

// A client for `settings`; a construction failure ends the process with
// "Failed to create PelloranAPI RPC Client: ..." (status 101), the key left
// out, a trust store that cannot serve with the store's own message.
PelloranApiRpcClient build_client(const Settings& settings);

// The service, its client built on first use (so a run that never asks it
// never fails for it), on one thread only.
class Service {
 public:
  explicit Service(Settings settings);
  // Built by build_client() on the first call.
  const PelloranApiRpcClient& client() const;

 private:
  Settings settings_;
  mutable std::optional<PelloranApiRpcClient> client_;
};

// Said of user information in the service URL: requests carry no
// authorization, so it is dropped, with a warning rather than silently.
inline constexpr std::string_view kUserInformationNotSent =
    "without the user information of the URL: requests never carry it";

// The credentials no record, report or command output may show: the
// signing key, the token the client makes from it, made here without
// building the client, and that token's signature segment.
std::vector<std::string> credentials(const Settings& settings);

// What a merge touched: the current rules it changed or removed, as they
// were, in file order, and the names of the rules it added or changed.
// Every other rule is the current one as it was.
struct Touched {
  std::vector<types::Rule> before;
  std::vector<std::string> names;
};

// A generated rule set and the stamp text it was started at; after a
// merge, what it touched.
struct NewConfig {
  std::vector<types::Alert> groups;
  std::string stamp;
  std::optional<Touched> touched;
};

// `_realm=~"` + the realm list text + `"`.
std::string realm_filter(std::string_view realm_list);

// The rule for one alert definition with the given realm list text: every
// "__FILTER__" of the template becomes the realm filter, `for` is "120s" for
// "_AgentKilled" only, no labels.
types::Rule build_rule(const AlertGroups& record, std::string_view realm_list);

// One rule per record, in the records' order, each with the record's own
// realms, as the single group "agent-metrics". A record with a realm name
// that cannot be written (a line break, a NUL, a backslash before "n") is
// left out with an error record. The rules own copies of the texts.
NewConfig build_config(std::span<const AlertGroupsView> records,
                       std::string stamp);
NewConfig build_config(const std::vector<AlertGroups>& records,
                       std::string stamp);

// Merges the service's changes (additions first, then removals) into the
// rules of the first current group; absent when both lists are empty. The
// result keeps the current rules in file order (of two rules with the same
// name, the later one's content stands at the earlier one's place), appends
// new rules in the order they were added and drops removed ones. A merged
// realm list keeps the existing realms in order and appends new ones in
// record order, each name once. Realm lists are read back with their
// escapes undone; a change that would write a name build_config refuses is
// skipped with an error record.
// The current rules move into the result.
std::optional<NewConfig> merge_changes(std::vector<types::Alert> groups,
                                       const AlertChanges& changes,
                                       std::string stamp);

// Every definition as one rule of the group "agent-metrics". Errors: the
// client's failure, or the service's error text as the message.
Result<NewConfig> generate_config(const Service& service);

// The changes since `update_at` merged into the first current group; absent
// when the service reports none. Errors as for generate_config().
Result<std::optional<NewConfig>> regenerate_config(
    const Service& service, std::vector<types::Alert> groups,
    const update_stamp::Stamp& update_at);

}  // namespace tarnvik::config_handler
