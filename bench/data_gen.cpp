/*
 * Generates pseudo-random alert definitions and changes to them, and renders both as JSON answers
 * or as a rule file. Each generating call seeds its own Random and passes it by reference through
 * the helpers, which build expressions, prose and realm lists from fixed tables. A result
 * therefore depends on the seed and on the order of draws: adding, removing or moving a draw
 * alters what comes after it. Rendering draws nothing; the rule file goes through the tool's own
 * build_config and to_yaml.
 */
#include "data_gen.hpp"

#include <array>
#include <random>
#include <string_view>
#include <unordered_set>

#include "config_handler.hpp"
#include "rules/types.hpp"
#include "util/json_quote.hpp"

namespace tarnvik::bench {
namespace {

// Must stay well above the 30 realms a definition can hold, since realms_for and new_realm draw
// again until they find an unused one.
constexpr std::size_t kRealmPool = 300;

// The engine's sequence is fixed by the C++ standard, but how uniform_int_distribution maps it to
// a range is left to the library, so equal seeds can give different data under another standard
// library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Yields 0 to bound - 1. A bound of 0 would wrap to the largest size_t, so callers pass at least
  // 1.
  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine_);
  }
  // Both ends are included and low must not exceed high: between(1, 30) is 1 + below(30).
  std::size_t between(std::size_t low, std::size_t high) {
    return low + below(high - low + 1);
  }
  // True once in one_in draws on average; chance(4) holds for a quarter of them.
  bool chance(std::size_t one_in) { return below(one_in) == 0; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  std::mt19937_64 engine_;
};

constexpr std::array<std::string_view, 16> kNameWords = {
    "Host",   "Node",  "Disk",    "Memory",   "Cpu",     "Network",
    "Pod",    "Queue", "Latency", "Errors",   "Backlog", "Replica",
    "Certif", "High",  "Low",     "Saturated"};

constexpr std::array<std::string_view, 12> kMetrics = {
    "node_cpu_seconds_total",
    "node_memory_MemAvailable_bytes",
    "node_filesystem_avail_bytes",
    "http_requests_total",
    "http_request_duration_seconds_bucket",
    "kube_pod_container_status_restarts_total",
    "node_network_receive_errs_total",
    "process_resident_memory_bytes",
    "up",
    "probe_success",
    "rabbitmq_queue_messages_ready",
    "pg_replication_lag_seconds"};

constexpr std::array<std::string_view, 10> kMatchers = {
    R"(job="node")",        R"(mode!="idle")",     R"(fstype!~"tmpfs|ramfs")",
    R"(code=~"5..")",       R"(env="production")", R"(instance=~".+:9100")",
    R"(device!="lo")",      R"(le="0.5")",         R"(namespace!~"kube-.*")",
    R"(service="checkout")"};

constexpr std::array<std::string_view, 6> kWindows = {"1m",  "2m",  "5m",
                                                      "10m", "15m", "1h"};

constexpr std::array<std::string_view, 14> kPhrases = {
    "Instance {{ $labels.instance }} ",
    "has been above the threshold ",
    "for more than five minutes. ",
    "Current value: {{ $value | humanize }}. ",
    "Check the dashboards of the realm. ",
    "The service may answer slowly; ",
    "disk usage grows faster than expected ",
    "on {{ $labels.job }} ",
    "(see the runbook) ",
    "requests fail with status 5xx ",
    "memory pressure is high ",
    "#ops should look at it ",
    "replication is behind by {{ $value }}s ",
    "since the last deployment. "};

constexpr std::array<std::string_view, 6> kUtf8Phrases = {
    "Température élevée sur le nœud ",
    "Überlast im Rechenzentrum ",
    "Задержка растёт ",
    "节点负载过高 ",
    "Latência → acima do limite ",
    "⚠ attention requise "};

// Distinct for every index below 1000, because 7 and 1000 share no factor. Index 143 gives prefix
// 143 % 5 = 3 and number 1001 % 1000 = 1, hence "staging-europe-west-1".
std::string realm_name(std::size_t index) {
  constexpr std::array<std::string_view, 5> kPrefixes = {
      "eu-", "team-", "customer-", "staging-europe-west-", "r"};
  return std::string(kPrefixes[index % kPrefixes.size()]) +
         std::to_string(index * 7 % 1000);
}

// A selector with "__FILTER__" and one or two other matchers.
std::string selector(Random& random) {
  std::string text = std::string(random.pick(kMetrics)) + "{__FILTER__, ";
  text += random.pick(kMatchers);
  if (random.chance(2)) {
    text += ", ";
    text += random.pick(kMatchers);
  }
  return text + "}";
}

// Starts from one of three query shapes, then appends conditions until a random target length is
// reached. The ratio shape holds two selectors and may already be past its target, in which case
// the loop adds nothing.
std::string expression(Random& random) {
  std::size_t target = random.between(80, 200);
  std::string text;
  switch (random.below(3)) {
    case 0:
      text = "sum by (instance) (rate(" + selector(random) + "[" +
             std::string(random.pick(kWindows)) + "])) > " +
             std::to_string(random.between(1, 99));
      break;
    case 1:
      text = "avg_over_time(" + selector(random) + "[" +
             std::string(random.pick(kWindows)) + "]) < 0." +
             std::to_string(random.between(1, 9));
      break;
    default:
      text = "(" + selector(random) + " / " + selector(random) + ") * 100 > " +
             std::to_string(random.between(50, 99));
      break;
  }
  // Further conditions while they fit, then short padding up to the target.
  while (text.size() < target) {
    std::string more = " and on(instance) " +
                       std::string(random.pick(kMetrics)) + "{" +
                       std::string(random.pick(kMatchers)) + "} > 0";
    // A condition that would pass 200 characters gives way to the 13-character padding. If that
    // does not fit either, as at length 190, the text stays short of its target.
    if (text.size() + more.size() > 200) {
      more = " or vector(0)";
    }
    if (text.size() + more.size() > 200) {
      break;
    }
    text += more;
  }
  return text;
}

// Phrases up to about `target` characters; some UTF-8, some line feeds.
std::string prose(Random& random, std::size_t low, std::size_t high,
                  bool with_line_feeds) {
  // 40 bytes is the length of the longest phrase, so the last one added cannot pass high: with
  // high = 300 the target is at most 260, the text before the last phrase at most 259, and the
  // result at most 299. high - 40 must not be below low.
  std::size_t target = random.between(low, high - 40);
  bool utf8 = random.chance(5);
  std::string text;
  while (text.size() < target) {
    if (utf8 && random.chance(3)) {
      text += random.pick(kUtf8Phrases);
    } else {
      text += random.pick(kPhrases);
    }
    if (with_line_feeds && random.chance(3)) {
      // Phrases in both tables end in a space, so this overwrites one ASCII byte and never cuts a
      // UTF-8 sequence.
      text.back() = '\n';
    }
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

std::vector<std::string> realms_for(Random& random) {
  std::size_t count = random.between(1, 30);
  std::vector<std::string> realms;
  std::unordered_set<std::size_t> taken;
  while (realms.size() < count) {
    std::size_t index = random.below(kRealmPool);
    // insert reports false for an index already taken, so the realms of one record are distinct.
    if (taken.insert(index).second) {
      realms.push_back(realm_name(index));
    }
  }
  return realms;
}

// The index makes both the id and the name's suffix unique within a set: index 12 gets id 1012 and
// a name ending in "_12". Index 0 takes the fixed name that gets a "for" entry in bench/floor.cpp.
AlertGroups definition(Random& random, std::size_t index) {
  AlertGroups record;
  record.alert_id = static_cast<std::int64_t>(1000 + index);
  if (index == 0) {
    record.name = "_AgentKilled";
  } else {
    record.name = std::string(random.pick(kNameWords)) +
                  std::string(random.pick(kNameWords)) + "_" +
                  std::to_string(index);
  }
  record.title = "Alert " + record.name;
  record.expr = expression(random);
  record.summary = prose(random, 40, 300, false);
  record.description = prose(random, 40, 300, random.chance(4));
  record.realms = realms_for(random);
  return record;
}

// Texts pass through the JSON quoting, since expressions hold quotes and descriptions may hold
// line feeds; the id is written as a bare number.
std::string record_json(const AlertGroups& record) {
  auto to_json_string = [](std::string_view value) {
    return json_quote::quoted(value, json_quote::Form::json);
  };
  std::string text = "{\"alert_id\":" + std::to_string(record.alert_id);
  text += ",\"name\":" + to_json_string(record.name);
  text += ",\"title\":" + to_json_string(record.title);
  text += ",\"expr\":" + to_json_string(record.expr);
  text += ",\"summary\":" + to_json_string(record.summary);
  text += ",\"description\":" + to_json_string(record.description);
  text += ",\"realms\":[";
  for (std::size_t i = 0; i < record.realms.size(); ++i) {
    if (i > 0) {
      text += ',';
    }
    text += to_json_string(record.realms[i]);
  }
  return text + "]}";
}

std::string list_json(const std::vector<AlertGroups>& records) {
  std::string text = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      text += ',';
    }
    text += record_json(records[i]);
  }
  return text + "]";
}

// A realm the record does not have yet.
std::string new_realm(Random& random, const AlertGroups& record) {
  // Ends only if some name in the pool is still free, which holds for records with at most 30
  // realms.
  for (;;) {
    std::string realm = realm_name(random.below(kRealmPool));
    bool present = false;
    for (const std::string& have : record.realms) {
      present = present || have == realm;
    }
    if (!present) {
      return realm;
    }
  }
}

}  // namespace

std::vector<AlertGroups> make_definitions(std::size_t count,
                                          std::uint64_t seed) {
  Random random(seed);
  std::vector<AlertGroups> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back(definition(random, i));
  }
  return records;
}

AlertChanges make_changes(const std::vector<AlertGroups>& current,
                          std::size_t changed, std::uint64_t seed) {
  Random random(seed);
  AlertChanges changes;
  if (changed == 0 || current.empty()) {
    return changes;
  }
  // Spreads the changes over the list: 1000 records and 100 changes give step 10, so k = 1 takes
  // record 11 and k = 2 record 21. The minimum of 1 matters when changed exceeds the list's size;
  // a step of 0 would pick the same record each time. Indexes then wrap round, and records are
  // touched more than once.
  std::size_t step = std::max<std::size_t>(1, current.size() / changed);
  for (std::size_t k = 0; k < changed; ++k) {
    const AlertGroups& record = current[(k * step + 1) % current.size()];
    switch (k % 4) {
      case 0:
        // An index from current.size() upwards gives an id and name that make_definitions did not
        // use for current.
        changes.first.push_back(definition(random, current.size() + k));
        break;
      case 1: {
        AlertGroups gained = record;
        // Only the gained realm is sent; the ones the record already has are left out.
        gained.realms = {new_realm(random, record)};
        changes.first.push_back(std::move(gained));
        break;
      }
      case 2: {
        AlertGroups lost = record;
        // Needs a record with at least one realm, as below(0) is not allowed.
        lost.realms = {record.realms[random.below(record.realms.size())]};
        changes.second.push_back(std::move(lost));
        break;
      }
      default:
        // Listing every realm of the record as removed takes all of them away.
        changes.second.push_back(record);
        break;
    }
  }
  return changes;
}

std::string alerts_result_json(const std::vector<AlertGroups>& records) {
  return "{\"Ok\":" + list_json(records) + "}";
}

// The lists carry no labels and are told apart by position: additions first, removals second.
std::string changes_result_json(const AlertChanges& changes) {
  return "{\"Ok\":[" + list_json(changes.first) + "," +
         list_json(changes.second) + "]}";
}

std::string rule_file_text(const std::vector<AlertGroups>& records,
                           const std::string& stamp) {
  config_handler::NewConfig config =
      config_handler::build_config(records, stamp);
  Result<std::string> body =
      types::to_yaml(types::AlertsYaml{std::move(config.groups)});
  // If to_yaml fails, the result is the header alone, with no error passed to the caller.
  return "# last_update: " + stamp +
         "\n# !!! DO NOT CHANGE !!!\n# This file is Auto Generated.\n"
         "# !!! DO NOT CHANGE !!!\n" +
         (body ? *body : std::string());
}

}  // namespace tarnvik::bench
