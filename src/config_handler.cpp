#include "config_handler.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "env.hpp"
#include "pelloran_api_jrpc/quorin_db_data.hpp"
#include "pelloran_api_jrpc/token.hpp"
#include "rules/realm_list.hpp"
#include "util/log.hpp"

namespace tarnvik::config_handler {
namespace {

constexpr std::string_view kLogTarget = "tarnvik::config_handler";
constexpr std::string_view kPlaceholder = "__FILTER__";
// `_realm=~"` and `"`, less the bar a name brings along.
constexpr std::size_t kFilterFrame = 9;

void refuse(std::string_view what, std::string_view name,
            const realm_list::Fault& fault) {
  log::error(kLogTarget, "{} alert {}: realm name \"{}\" {}", what,
             printable(name), printable(fault.realm), fault.reason);
}

using pelloran_api_jrpc::quorin_db::data::dump;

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
std::optional<realm_list::Fault> append_expr(
    std::string& expr, std::string_view expr_template,
    std::span<const std::string_view> realms) {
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
  for (std::string_view realm : realms) {
    filter_size += realm.size();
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

// Rules by name in a fixed order: the current rules in file order, then new
// ones as they are added. A removed rule leaves a tombstone until take(), so
// positions stay valid. The index is an open-addressing table of positions:
// a node-based map spends most of a large merge on cache misses.
class RuleMap {
 public:
  static constexpr std::size_t kAbsent = SIZE_MAX;

  // The current rules stay in their own vector, compacted in place: a copy
  // would hold every rule twice while it is made.
  RuleMap(std::vector<types::Rule> current, std::size_t more)
      : rules_(std::move(current)) {
    std::size_t capacity = 16;
    while (capacity < 2 * (rules_.size() + more)) {
      capacity *= 2;
    }
    slots_.resize(capacity);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      Slot& slot = slot_for(rules_[i].alert);
      if (slot.position == kAbsent) {
        slot.position = kept;
        if (kept != i) {
          rules_[kept] = std::move(rules_[i]);
        }
        ++kept;
      } else {
        // A later rule of the same name replaces the earlier one in place.
        rules_[slot.position] = std::move(rules_[i]);
      }
    }
    rules_.resize(kept);
    removed_.resize(rules_.size());
    touched_.resize(rules_.size());
    current_ = rules_.size();
  }

  // The position of the rule named `name`, or kAbsent.
  std::size_t find(std::string_view name) {
    std::size_t position = slot_for(name).position;
    if (position == kAbsent || removed_[position]) {
      return kAbsent;
    }
    touch(position);
    return position;
  }

  // The position for `name`; when it was absent, `added` is true and the
  // position holds a rule of that name at the end for the caller to fill.
  std::pair<std::size_t, bool> find_or_add(std::string_view name) {
    Slot& slot = slot_for(name);
    if (slot.position != kAbsent && !removed_[slot.position]) {
      touch(slot.position);
      return {slot.position, false};
    }
    slot.position = rules_.size();
    rules_.emplace_back().alert = name;
    removed_.push_back(false);
    touched_.push_back(true);
    return {slot.position, true};
  }

  types::Rule& rule(std::size_t position) { return rules_[position]; }
  void erase(std::size_t position) { removed_[position] = true; }

  // The rules found or added so far: the current ones as they were when
  // first found, in file order (taken: a second call has none); the names
  // of those still in the set.
  Touched touched() {
    std::sort(before_.begin(), before_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Touched out;
    out.before.reserve(before_.size());
    for (auto& [position, rule] : before_) {
      out.before.push_back(std::move(rule));
    }
    before_.clear();
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (touched_[i] && !removed_[i]) {
        out.names.push_back(rules_[i].alert);
      }
    }
    return out;
  }

  std::vector<types::Rule> take() && {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (!removed_[i]) {
        if (kept != i) {
          rules_[kept] = std::move(rules_[i]);
        }
        ++kept;
      }
    }
    rules_.resize(kept);
    return std::move(rules_);
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = kAbsent;
  };

  // The slot holding `name`, or the empty one where it belongs (the table
  // is kept at most half full, so probing always ends).
  Slot& slot_for(std::string_view name) {
    std::size_t hash = std::hash<std::string_view>{}(name);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position == kAbsent) {
        slot.hash = hash;
        return slot;
      }
      if (slot.hash == hash && rules_[slot.position].alert == name) {
        return slot;
      }
    }
  }

  // A current rule about to change, kept as it was the first time.
  void touch(std::size_t position) {
    if (position < current_ && !touched_[position]) {
      before_.emplace_back(position, rules_[position]);
    }
    touched_[position] = true;
  }

  std::vector<types::Rule> rules_;
  std::vector<bool> removed_;
  std::vector<bool> touched_;
  std::size_t current_ = 0;  // Rules before the first added one.
  std::vector<std::pair<std::size_t, types::Rule>> before_;
  std::vector<Slot> slots_;
};

constexpr std::string_view kChangeSkipped = "Skipped the change to";

void add_realms(RuleMap& rules, const realm_list::RealmReader& reader,
                const AlertGroups& record) {
  if (auto fault = realm_list::first_unwritable(record.realms)) {
    refuse(kChangeSkipped, record.name, *fault);
    return;
  }
  auto [position, added] = rules.find_or_add(record.name);
  types::Rule& rule = rules.rule(position);
  if (added) {
    rule = build_rule(record, realm_list::join(record.realms));
    log::info(kLogTarget, "Added alert {}", printable(record.name));
    return;
  }
  std::optional<std::string_view> existing = reader.realms_of(rule.expr);
  if (!existing) {
    log::error(kLogTarget, "Can't find groups in alert {} rule",
               printable(record.name));
    log::debug(kLogTarget, "to_add current_rule: {}", rule.expr);
    log::info(kLogTarget, "Skipping {}", printable(record.name));
    return;
  }
  realm_list::RealmSet realms;
  realms.insert_pieces(*existing);
  for (const std::string& realm : record.realms) {
    realms.insert(realm);
  }
  if (auto fault = realm_list::first_unwritable(realms.members())) {
    refuse(kChangeSkipped, record.name, *fault);
    return;
  }
  // The set views the old expression: build before replacing the rule.
  types::Rule merged = build_rule(record, realms.joined());
  rule = std::move(merged);
  log::info(kLogTarget, "Added updated groups to alert {}",
            printable(record.name));
}

void remove_realms(RuleMap& rules, const realm_list::RealmReader& reader,
                   const AlertGroups& record) {
  std::size_t position = rules.find(record.name);
  if (position == RuleMap::kAbsent) {
    return;
  }
  types::Rule& rule = rules.rule(position);
  std::optional<std::string_view> existing = reader.realms_of(rule.expr);
  if (!existing) {
    log::error(kLogTarget, "Can't find groups in alert {} rule",
               printable(record.name));
    log::info(kLogTarget, "Skipping {}", printable(record.name));
    return;
  }
  realm_list::RealmSet realms;
  for (const std::string& realm : record.realms) {
    realms.exclude(realm);
  }
  realms.insert_pieces(*existing);
  if (realms.empty()) {
    rules.erase(position);
    log::info(kLogTarget, "Removed alert {}", printable(record.name));
    return;
  }
  if (auto fault = realm_list::first_unwritable(realms.members())) {
    refuse(kChangeSkipped, record.name, *fault);
    return;
  }
  types::Rule rebuilt = build_rule(record, realms.joined());
  rule = std::move(rebuilt);
  log::info(kLogTarget, "Removed groups from alert {}", printable(record.name));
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

PelloranApiRpcClient build_client() {
  const env::EnvVars& vars = *env::ENV_VARS;
  Result<PelloranApiRpcClient> client = PelloranApiRpcClient::create(
      vars.jwt_signing_key, vars.public_teamspace_id,
      vars.pelloran_api_jrpc_url);
  if (!client) {
    fatal("Failed to create PelloranAPI RPC Client: " +
          pelloran_api_jrpc::debug_text(client.error()));
  }
  return std::move(client).value();
}

std::vector<std::string> credentials() {
  const env::EnvVars& vars = *env::ENV_VARS;
  std::vector<std::string> secrets = {vars.jwt_signing_key};
  Result<std::string> token = pelloran_api_jrpc::make_token(
      vars.jwt_signing_key, vars.public_teamspace_id);
  if (token) {
    secrets.push_back(std::move(*token));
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

std::optional<NewConfig> merge_changes(std::vector<types::Alert> groups,
                                       const AlertChanges& changes,
                                       std::string stamp) {
  const auto& [additions, removals] = changes;
  if (additions.empty() && removals.empty()) {
    return std::nullopt;
  }
  std::vector<types::Rule> current;
  if (!groups.empty()) {
    current = std::move(groups.front().rules);
  }
  RuleMap rules(std::move(current), additions.size());
  const realm_list::RealmReader reader;
  // The dumps are costly; build them only when debug records go anywhere.
  if (log::level_enabled(log::Level::debug)) {
    log::debug(kLogTarget, "{}", dump(additions));
  }
  for (const AlertGroups& record : additions) {
    add_realms(rules, reader, record);
  }
  if (log::level_enabled(log::Level::debug)) {
    log::debug(kLogTarget, "{}", dump(removals));
  }
  for (const AlertGroups& record : removals) {
    remove_realms(rules, reader, record);
  }
  Touched touched = rules.touched();
  NewConfig config{{}, std::move(stamp), std::move(touched)};
  config.groups.push_back(
      types::Alert{std::string(types::kGroupName), std::move(rules).take()});
  return config;
}

// The service call runs on the calling thread, which blocks until the
// answer is complete; the client's transport needs no runtime of its own.
Result<NewConfig> generate_config() {
  std::string stamp = update_stamp::format(update_stamp::now());
  // The rules are built while the answer is there to view.
  NewConfig config;
  Result<void> read = pelloran_api_jrpc::quorin_db_jrpc::read_alerts_and_groups(
      *PELLORAN_JRPC_CLIENT,
      [&config, &stamp](std::span<const AlertGroupsView> records) {
        config = build_config(records, std::move(stamp));
      });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return config;
}

Result<std::optional<NewConfig>> regenerate_config(
    std::vector<types::Alert> groups, const update_stamp::Stamp& update_at) {
  update_stamp::Stamp now = update_stamp::now();
  std::string stamp = update_stamp::format(now);
  warn_if_ahead(update_at, now);
  Result<AlertChanges> changes =
      pelloran_api_jrpc::quorin_db_jrpc::get_updated_alerts_and_groups(
          *PELLORAN_JRPC_CLIENT, update_at);
  if (!changes) {
    return std::unexpected(std::move(changes).error());
  }
  return merge_changes(std::move(groups), *changes, std::move(stamp));
}

}  // namespace tarnvik::config_handler
