#include "config_handler.hpp"

#include <chrono>
#include <cstddef>
#include <utility>

#include "config_handler_detail.hpp"
#include "net/url.hpp"
#include "pelloran_api_jrpc/token.hpp"
#include "rules/realm_list.hpp"
#include "util/log.hpp"

namespace tarnvik::config_handler {

void detail::refuse(std::string_view what, std::string_view name,
                    const realm_list::Fault& fault) {
  log::error(detail::kLogTarget, "{} alert {}: realm name \"{}\" {}", what,
             printable(name), printable(fault.realm), fault.reason);
}

namespace {

using detail::kLogTarget;
using detail::refuse;

constexpr std::string_view kPlaceholder = "__FILTER__";

// Every non-overlapping "__FILTER__", left to right, becomes `filter`; the
// inserted text is not scanned again.
std::string replace_placeholder(std::string_view expr_template,
                                std::string_view filter) {
  std::string expr;
  expr.reserve(expr_template.size() + filter.size());
  std::size_t from = 0;
  for (std::size_t at = expr_template.find(kPlaceholder);
       at != std::string_view::npos;
       at = expr_template.find(kPlaceholder, from)) {
    expr.append(expr_template.substr(from, at - from));
    expr.append(filter);
    from = at + kPlaceholder.size();
  }
  expr.append(expr_template.substr(from));
  return expr;
}

// A stamp ahead of the clock (the clock was set back, say) asks the service
// only for changes after it: every run says "No Changes required" while
// real ones pile up. The run goes on; the record says why.
void warn_if_ahead(const update_stamp::Stamp& update_at,
                   const update_stamp::Stamp& now) {
  constexpr std::chrono::minutes kTolerance{5};
  // In seconds: nanoseconds since 1970 do not reach the year 9999.
  auto instant = [](const update_stamp::Stamp& stamp) {
    return std::chrono::sys_seconds(stamp.date) +
           std::chrono::floor<std::chrono::seconds>(stamp.time_of_day);
  };
  if (instant(update_at) - instant(now) > kTolerance) {
    log::warn(kLogTarget,
              "The update stamp {} of alerts.yml is more than 5 minutes ahead "
              "of the clock ({}); changes before it are not fetched",
              update_stamp::format(update_at), update_stamp::format(now));
  }
}

types::Rule make_rule(std::string name, std::string expr, std::string summary,
                      std::string description) {
  types::Rule rule;
  if (name == "_AgentKilled") {
    rule.for_ = "120s";
  }
  rule.alert = std::move(name);
  rule.expr = std::move(expr);
  rule.annotations = {std::move(summary), std::move(description)};
  return rule;
}

}  // namespace

PelloranApiRpcClient build_client(const Settings& settings) {
  std::expected<PelloranApiRpcClient, pelloran_api_jrpc::Error> client =
      PelloranApiRpcClient::create(settings.jwt_signing_key,
                                   settings.public_teamspace_id,
                                   settings.pelloran_api_jrpc_url);
  if (!client) {
    const pelloran_api_jrpc::Error& error = client.error();
    // A host whose trust store cannot serve aborts with the store's text.
    if (error.kind() == pelloran_api_jrpc::Kind::TrustStore) {
      fatal(error.cause().message());
    }
    fatal("Failed to create PelloranAPI RPC Client: " +
          pelloran_api_jrpc::debug_text(error));
  }
  Result<url::Url> parsed = url::parse(settings.pelloran_api_jrpc_url);
  if (parsed && (!parsed->username.empty() || !parsed->password.empty())) {
    log::warn(kLogTarget, "PELLORAN_API_JRPC_URL: requests go to {} {}",
              printable(parsed->request_target()), kUserInformationNotSent);
  }
  return std::move(client).value();
}

Service::Service(Settings settings) : settings_(std::move(settings)) {}

const PelloranApiRpcClient& Service::client() const {
  if (!client_) {
    client_.emplace(build_client(settings_));
  }
  return *client_;
}

std::vector<std::string> credentials(const Settings& settings) {
  std::vector<std::string> secrets = {settings.jwt_signing_key};
  std::expected<std::string, pelloran_api_jrpc::Error> token =
      pelloran_api_jrpc::make_token(settings.jwt_signing_key,
                                    settings.public_teamspace_id);
  if (token) {
    // The token never expires, so its signature alone serves as well as
    // the whole: a text that quotes only that segment shows none of it.
    std::string signature = token->substr(token->rfind('.') + 1);
    secrets.push_back(std::move(*token));
    secrets.push_back(std::move(signature));
  }
  return secrets;
}

std::string realm_filter(std::string_view realm_list) {
  constexpr std::string_view kOpening = "_realm=~\"";
  std::string filter;
  filter.reserve(kOpening.size() + realm_list.size() + 1);
  filter.append(kOpening);
  filter.append(realm_list);
  filter += '"';
  return filter;
}

types::Rule build_rule(const AlertGroups& record, std::string_view realm_list) {
  return make_rule(record.name,
                   replace_placeholder(record.expr, realm_filter(realm_list)),
                   record.summary, record.description);
}

NewConfig build_config(std::vector<AlertGroups> records, std::string stamp) {
  types::Alert group{std::string(types::kGroupName), {}};
  group.rules.reserve(records.size());
  // The records' texts move into the rules: a full answer is many megabytes.
  for (AlertGroups& record : records) {
    if (auto fault = realm_list::first_unwritable(record.realms)) {
      refuse("Left out", record.name, *fault);
      continue;
    }
    std::string expr = replace_placeholder(
        record.expr, realm_filter(realm_list::join(record.realms)));
    group.rules.push_back(make_rule(std::move(record.name), std::move(expr),
                                    std::move(record.summary),
                                    std::move(record.description)));
  }
  NewConfig config{{}, std::move(stamp), std::nullopt};
  config.groups.push_back(std::move(group));
  return config;
}

// The service call runs on the calling thread, which blocks until the
// answer is complete; the client's transport needs no runtime of its own.
Result<NewConfig> generate_config(const Service& service) {
  std::string stamp = update_stamp::format(update_stamp::now());
  Result<std::vector<AlertGroups>> records =
      pelloran_api_jrpc::quorin_db_jrpc::get_alerts_and_groups(
          service.client());
  if (!records) {
    return std::unexpected(std::move(records).error());
  }
  return build_config(std::move(*records), std::move(stamp));
}

Result<std::optional<NewConfig>> regenerate_config(
    const Service& service, std::vector<types::Alert> groups,
    const update_stamp::Stamp& update_at) {
  update_stamp::Stamp now = update_stamp::now();
  std::string stamp = update_stamp::format(now);
  warn_if_ahead(update_at, now);
  Result<AlertChanges> changes =
      pelloran_api_jrpc::quorin_db_jrpc::get_updated_alerts_and_groups(
          service.client(), update_at);
  if (!changes) {
    return std::unexpected(std::move(changes).error());
  }
  return merge_changes(std::move(groups), *changes, std::move(stamp));
}

}  // namespace tarnvik::config_handler
