#include "verify.hpp"

#include <curl/curl.h>
#include <simdjson.h>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "net/curl_easy.hpp"
#include "net/trust_store.hpp"
#include "net/url.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"

namespace tarnvik::verify {
namespace {

using Clock = std::chrono::steady_clock;

// 64 MiB, 67108864 bytes, kept in memory whole; an answer of exactly this size still passes, one
// byte more ends the transfer.
constexpr std::size_t kMaxBody = std::size_t{64} * 1024 * 1024;
// A single request may take this long, whatever time is left.
constexpr std::chrono::milliseconds kRequestLimit{5000};
// A poll started just before the deadline still gets this long: cut to a few
// milliseconds on a busy host, it would end as "did not answer" and hide
// what vmalert said before.
constexpr std::chrono::milliseconds kShortestRequest{1000};

struct Body {
  std::string text;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count,
                    void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t bytes = size * count;
  if (body->text.size() + bytes > kMaxBody) {
    body->too_large = true;
    return 0;  // Less than given stops the transfer.
  }
  body->text.append(data, bytes);
  return bytes;
}

std::string served_count(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " rule" : " rules");
}

// One GET of the rule list over a handle that keeps its connection.
class Poller {
 public:
  static Result<Poller> create(const std::string& base) {
    Result<url::Url> parsed = url::parse(base);
    if (!parsed) {
      return std::unexpected(std::move(parsed).error());
    }
    Poller poller;
    curl_easy::Settings settings;
    std::string anchors;
    if (parsed->scheme == "https") {
      Result<std::string> read = trust_store::read_platform_certs();
      if (!read) {
        return std::unexpected(std::move(read).error());
      }
      anchors = std::move(*read);
    }
    std::string target = parsed->request_target();
    while (target.ends_with('/')) {
      target.pop_back();
    }
    settings.url = target + "/api/v1/rules";
    // Sent as basic authentication; the target itself holds none.
    std::string username = url::decoded(parsed->username);
    std::string password = url::decoded(parsed->password);
    settings.username = username;
    settings.password = password;
    settings.anchors = anchors;
    poller.easy_ = curl_easy::make_easy();
    if (!poller.easy_ ||
        !curl_easy::add_header(poller.headers_, "accept: application/json")) {
      return fail("cannot set up libcurl");
    }
    settings.headers = poller.headers_.get();
    Result<void> ready = curl_easy::set_up(poller.easy_.get(), settings);
    if (!ready) {
      return std::unexpected(std::move(ready).error());
    }
    return poller;
  }

  // The answer's status and body, or the transport's error text.
  Result<std::pair<long, Body>> get(std::chrono::milliseconds timeout) {
    Body body;
    curl_easy::Exchange exchange;
    exchange.sink = &collect;
    exchange.sink_data = &body;
    exchange.timeout = timeout;
    Result<curl_easy::Outcome> outcome =
        curl_easy::perform(easy_.get(), exchange);
    if (!outcome) {
      return std::unexpected(std::move(outcome).error());
    }
    if (body.too_large) {
      return fail("answer larger than " + std::to_string(kMaxBody) + " bytes");
    }
    if (outcome->code != CURLE_OK) {
      return fail(outcome->error_text);
    }
    return std::pair<long, Body>(outcome->status, std::move(body));
  }

 private:
  Poller() = default;
  curl_easy::Easy easy_;
  curl_easy::Headers headers_;
};

// One request for the rules of the group "agent-metrics"; `url` is how
// messages name vmalert.
Result<std::optional<std::vector<ServedRule>>> fetch_rules(
    Poller& poller, std::string_view url, std::chrono::milliseconds timeout) {
  Result<std::pair<long, Body>> answer = poller.get(timeout);
  std::string at = "vmalert at " + std::string(url);
  if (!answer) {
    return fail(at + " did not answer", std::move(answer).error());
  }
  auto& [status, body] = *answer;
  if (status < 200 || status > 299) {
    return fail(at + " answered with HTTP status " + std::to_string(status));
  }
  Result<std::optional<std::vector<ServedRule>>> served =
      served_rules(body.text, types::kGroupName);
  if (!served) {
    return fail(at + " sent no rule list", std::move(served).error());
  }
  return served;
}

// One look at what vmalert serves: absent when it serves `expected`.
std::optional<Error> look(Poller& poller, std::string_view url,
                          const std::vector<types::Rule>& expected,
                          std::chrono::milliseconds timeout) {
  Result<std::optional<std::vector<ServedRule>>> served =
      fetch_rules(poller, url, timeout);
  if (!served) {
    return std::move(served).error();
  }
  std::optional<std::string> miss = mismatch(url, expected, *served);
  if (miss) {
    return Error(std::move(*miss));
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::size_t>> ask_once(const std::string& url,
                                            std::chrono::milliseconds timeout) {
  Result<Poller> poller = Poller::create(url);
  if (!poller) {
    return std::unexpected(std::move(poller).error());
  }
  Result<std::optional<std::vector<ServedRule>>> served =
      fetch_rules(*poller, url, timeout);
  if (!served) {
    return std::unexpected(std::move(served).error());
  }
  const std::optional<std::vector<ServedRule>>& group = *served;
  if (!group) {
    return std::optional<std::size_t>();
  }
  return std::optional<std::size_t>(group->size());
}

Result<std::optional<std::vector<ServedRule>>> served_rules(
    const std::string& body, std::string_view group) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (simdjson::error_code error = parser.parse(body).get(root)) {
    return fail(simdjson::error_message(error));
  }
  simdjson::dom::element listed_groups;
  if (root.at_pointer("/data/groups").get(listed_groups) == simdjson::SUCCESS &&
      listed_groups.is_null()) {
    // A vmalert without rule groups sends the list as null.
    return std::optional<std::vector<ServedRule>>();
  }
  simdjson::dom::array groups;
  if (simdjson::error_code error =
          root.at_pointer("/data/groups").get_array().get(groups)) {
    return fail(std::string("data.groups: ") + simdjson::error_message(error));
  }
  std::optional<std::vector<ServedRule>> found;
  for (simdjson::dom::element entry : groups) {
    std::string_view name;
    if (entry["name"].get_string().get(name) != simdjson::SUCCESS ||
        name != group) {
      continue;
    }
    if (!found) {
      found.emplace();
    }
    simdjson::dom::element listed;
    if (entry["rules"].get(listed) == simdjson::NO_SUCH_FIELD ||
        listed.is_null()) {
      // A group without rules may leave the list out; vmalert 1.79.5 sends
      // it as null.
      continue;
    }
    simdjson::dom::array rules;
    simdjson::error_code error = listed.get_array().get(rules);
    if (error) {
      return fail(std::string("rules: ") + simdjson::error_message(error));
    }
    for (simdjson::dom::element rule : rules) {
      std::string_view rule_name;
      std::string_view query;
      if (simdjson::error_code bad = rule["name"].get_string().get(rule_name)) {
        return fail(std::string("rule name: ") + simdjson::error_message(bad));
      }
      if (simdjson::error_code bad = rule["query"].get_string().get(query)) {
        return fail(std::string("rule query: ") + simdjson::error_message(bad));
      }
      found->push_back({std::string(rule_name), std::string(query)});
    }
  }
  return found;
}

// Each served pair adds one to its count and each expected one takes one off. Served twice and
// expected once, a pair goes to 2, then 1, and the 1 left is reported as unexpected. The keys are
// views into both lists, which outlive the map.
std::optional<std::string> mismatch(
    std::string_view url, const std::vector<types::Rule>& expected,
    const std::optional<std::vector<ServedRule>>& served) {
  // An absent group is compared as an empty one, so it matches when nothing is expected.
  std::vector<ServedRule> none;
  const std::vector<ServedRule>& rules = served ? *served : none;
  // Name and expression pairs, counted, so duplicates must match too.
  std::map<std::pair<std::string_view, std::string_view>, long> balance;
  std::map<std::string_view, bool> served_names;
  for (const ServedRule& rule : rules) {
    ++balance[{rule.name, rule.query}];
    served_names[rule.name] = true;
  }
  std::optional<std::string> detail;
  for (const types::Rule& rule : expected) {
    // A pair not served is inserted here with 0; the later pass looks for counts above 0, so the
    // entry does not disturb it.
    long& left = balance[{rule.alert, rule.expr}];
    if (left > 0) {
      --left;
      continue;
    }
    if (!detail) {
      detail = served_names.contains(rule.alert)
                   ? printable(rule.alert) + " has another expression"
                   : "first missing: " + printable(rule.alert);
    }
  }
  // Extra rules are searched for only when no expected one went unmatched, so a missing or changed
  // rule is named first.
  if (!detail) {
    for (const ServedRule& rule : rules) {
      if (balance[{rule.name, rule.query}] > 0) {
        detail = "first unexpected: " + printable(rule.name);
        break;
      }
    }
  }
  if (!detail) {
    return std::nullopt;
  }
  // The counts alone can agree, 120 served and 120 expected, when one expression differs; the
  // detail then tells why.
  return "vmalert at " + std::string(url) + " serves " +
         served_count(rules.size()) + " of group " +
         std::string(types::kGroupName) + ", expected " +
         std::to_string(expected.size()) + " (" + *detail + ")";
}

Result<void> wait_for_rules(const Options& options,
                            const std::vector<types::Rule>& expected) {
  constexpr const char* kFailure = "Failed to verify the reload of vmalert";
  Result<Poller> poller = Poller::create(options.url);
  if (!poller) {
    return fail(kFailure, std::move(poller).error());
  }
  // Messages show the address with its password masked.
  const std::string shown = url::shown(options.url);
  log::info(kLogTarget, "Waiting for vmalert at {} to serve the new rules",
            shown);
  const Clock::time_point deadline = Clock::now() + options.timeout;
  while (true) {
    const Clock::time_point start = Clock::now();
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start);
    // With 60000 ms left a request gets 5000, with 3000 left 3000, and with 200 left 1000, so the
    // last one may run past the deadline.
    std::chrono::milliseconds request_timeout =
        std::clamp(left, kShortestRequest, kRequestLimit);
    std::optional<Error> miss = look(*poller, shown, expected, request_timeout);
    if (!miss) {
      log::info(kLogTarget, "vmalert serves the new rules");
      return {};
    }
    // Counted from the start of this poll: with an interval of 500 ms and an answer after 700, the
    // following poll begins at once.
    const Clock::time_point next = start + options.interval;
    // Gives up now rather than sleeping to a time at or past the deadline; the last miss becomes
    // the cause. A stop request cuts a running transfer short, and that miss then ends the wait
    // here.
    if (next >= deadline || signals::stop_requested()) {
      return fail(kFailure, std::move(*miss));
    }
    std::this_thread::sleep_until(next);
  }
}

}  // namespace tarnvik::verify
