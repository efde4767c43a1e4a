#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/utf8.hpp"

// The rule model: the records of a vmalert rule file body and their YAML
// form.
namespace tarnvik::types {

enum class Severity { medium, critical };
enum class WaitType { shortWait, longWait };

struct Label {
  Severity severity = Severity::medium;
  WaitType type = WaitType::shortWait;
  std::optional<std::string> value;
  bool operator==(const Label&) const = default;
};

struct Annotation {
  std::string summary;
  std::string description;
  bool operator==(const Annotation&) const = default;
};

struct Rule {
  std::string alert;
  std::string expr;
  std::optional<std::string> for_;  // YAML key "for".
  std::optional<Label> labels;
  Annotation annotations;
  bool operator==(const Rule&) const = default;
};

// One vmalert rule group.
struct Alert {
  std::string name;
  std::vector<Rule> rules;
  bool operator==(const Alert&) const = default;
};

struct AlertsYaml {
  std::vector<Alert> groups;
  bool operator==(const AlertsYaml&) const = default;
};

// The name of the one rule group every generated rule set holds, and the
// group whose rules vmalert must serve after a deployment.
inline constexpr std::string_view kGroupName = "agent-metrics";

// The word that stands for each member in a rule file.
std::string_view spelling(Severity severity);
std::string_view spelling(WaitType type);

// The rules of every group, group after group, each in its group's order.
std::vector<Rule> all_rules(const std::vector<Alert>& groups);

// The number of rules of every group together.
std::size_t rule_count(const std::vector<Alert>& groups);

// Reads a rule file body (header comments included). The text must hold
// exactly one YAML document matching the model; errors carry the position.
Result<AlertsYaml> parse_alerts_yaml(std::string_view text);

// Receives written text piece by piece; false stops the writing.
using TextSink = std::function<bool(std::string_view)>;

// Writes the model as a block-style YAML body that reads back unchanged,
// handing the text to `sink` in pieces as it is made. A text that is not
// valid UTF-8 fails the writing, possibly after some pieces went out.
Result<void> write_yaml(const AlertsYaml& alerts, const TextSink& sink);

// The same for a model whose texts are known to be UTF-8: they are not
// checked again.
Result<void> write_yaml(const utf8::Checked<AlertsYaml>& alerts,
                        const TextSink& sink);

// The same body as one string.
Result<std::string> to_yaml(const AlertsYaml& alerts);

}  // namespace tarnvik::types
