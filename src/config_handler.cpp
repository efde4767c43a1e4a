#include "config_handler.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "config_handler_detail.hpp"
#include "net/url.hpp"
#include "pelloran_api_jrpc/quorin_db_data.hpp"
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
// `_realm=~"` and `"`, less the bar a name brings along.
constexpr std::size_t kFilterFrame = 9;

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

// Appends the rule expression: `expr_template` with every non-overlapping
// "__FILTER__", left to right, replaced by the realm filter of `realms`,
// which is made once, at the first. A name that cannot be written is
// refused even where no placeholder would take it.
template <typename Realm>
std::optional<realm_list::Fault> append_expr(std::string& expr,
                                             std::string_view expr_template,
                                             std::span<const Realm> realms) {
  std::size_t at = expr_template.find(kPlaceholder);
  if (at == std::string_view::npos) {
    if (auto fault = realm_list::first_unwritable(realms)) {
      return fault;
    }
    expr.append(expr_template);
    return std::nullopt;
  }
  // Exact for one placeholder and names without escapes.
  std::size_t filter_size = kFilterFrame + realms.size();
  for (const Realm& realm : realms) {
    filter_size += std::string_view(realm).size();
  }
  expr.reserve(expr.size() + expr_template.size() - kPlaceholder.size() +
               filter_size);
  expr.append(expr_template.substr(0, at));
  const std::size_t filter_at = expr.size();
  if (auto fault = realm_list::append_filter(expr, realms)) {
    return fault;
  }
  filter_size = expr.size() - filter_at;
  std::size_t from = at + kPlaceholder.size();
  for (at = expr_template.find(kPlaceholder, from);
       at != std::string_view::npos;
       at = expr_template.find(kPlaceholder, from)) {
    expr.append(expr_template.substr(from, at - from));
    // The filter again, copied from the first.
    expr.append(expr, filter_at, filter_size);
    from = at + kPlaceholder.size();
  }
  expr.append(expr_template.substr(from));
  return std::nullopt;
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

template <typename Realm>
std::expected<types::Rule, realm_list::Fault> rule_with(
    const AlertGroups& record, std::span<const Realm> realms) {
  std::string expr;
  if (auto fault = append_expr(expr, record.expr, realms)) {
    return std::unexpected(*fault);
  }
  return make_rule(record.name, std::move(expr), record.summary,
                   record.description);
}

}  // namespace

std::expected<types::Rule, realm_list::Fault> detail::rule_with_realms(
    const AlertGroups& record, std::span<const std::string_view> realms) {
  return rule_with(record, realms);
}

std::expected<types::Rule, realm_list::Fault> detail::rule_with_realms(
    const AlertGroups& record, std::span<const std::string> realms) {
  return rule_with(record, realms);
}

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

NewConfig build_config(std::span<const AlertGroupsView> records,
                       std::string stamp) {
  types::Alert group{std::string(types::kGroupName), {}};
  group.rules.reserve(records.size());
  for (const AlertGroupsView& record : records) {
    // Built in place; a refused record takes its rule back out.
    types::Rule& rule = group.rules.emplace_back();
    if (auto fault = append_expr(rule.expr, record.expr, record.realms)) {
      group.rules.pop_back();
      refuse("Left out", record.name, *fault);
      continue;
    }
    if (record.name == "_AgentKilled") {
      rule.for_ = "120s";
    }
    rule.alert = record.name;
    rule.annotations = {std::string(record.summary),
                        std::string(record.description)};
  }
  NewConfig config{{}, std::move(stamp), std::nullopt};
  config.groups.push_back(std::move(group));
  return config;
}

NewConfig build_config(const std::vector<AlertGroups>& records,
                       std::string stamp) {
  return build_config(
      pelloran_api_jrpc::quorin_db::data::views_of(records).records,
      std::move(stamp));
}

// The service call runs on the calling thread, which blocks until the
// answer is complete; the client's transport needs no runtime of its own.
Result<NewConfig> generate_config(const Service& service) {
  std::string stamp = update_stamp::format(update_stamp::now());
  // The rules are built while the answer is there to view.
  NewConfig config;
  Result<void> read = pelloran_api_jrpc::quorin_db_jrpc::read_alerts_and_groups(
      service.client(),
      [&config, &stamp](std::span<const AlertGroupsView> records) {
        config = build_config(records, std::move(stamp));
      });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return config;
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
