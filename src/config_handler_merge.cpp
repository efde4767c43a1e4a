#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_handler.hpp"
#include "config_handler_detail.hpp"
#include "pelloran_api_jrpc/quorin_db_data.hpp"
#include "rules/realm_list.hpp"
#include "util/log.hpp"

// The merge of the service's changes into the current rules.
namespace tarnvik::config_handler {
namespace {

using detail::kLogTarget;
using detail::refuse;
using pelloran_api_jrpc::quorin_db::data::dump;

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
    // The names passed the check above.
    rule = *detail::rule_with_realms(
        record, std::span<const std::string>(record.realms));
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
  // The set views the old expression: build before replacing the rule.
  std::expected<types::Rule, realm_list::Fault> merged =
      detail::rule_with_realms(record, realms.members());
  if (!merged) {
    refuse(kChangeSkipped, record.name, merged.error());
    return;
  }
  rule = std::move(*merged);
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
  std::expected<types::Rule, realm_list::Fault> rebuilt =
      detail::rule_with_realms(record, realms.members());
  if (!rebuilt) {
    refuse(kChangeSkipped, record.name, rebuilt.error());
    return;
  }
  rule = std::move(*rebuilt);
  log::info(kLogTarget, "Removed groups from alert {}", printable(record.name));
}

}  // namespace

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

}  // namespace tarnvik::config_handler
