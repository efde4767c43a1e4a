// The rule-file writer on any model the fuzzer builds: a model whose texts
// are all valid UTF-8 is written, and the file reads back to the same stamp
// and the same texts (backslash-n pairs as line breaks); any other model is
// refused with the writer's one message, and nothing is read back.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "file_io.hpp"
#include "fuzz_util.hpp"
#include "model_compare.hpp"
#include "rules/types.hpp"
#include "rules/update_stamp.hpp"
#include "util/utf8.hpp"

namespace {

namespace types = tarnvik::types;
namespace utf8 = tarnvik::utf8;
namespace update_stamp = tarnvik::update_stamp;

// Pieces that YAML gives a meaning of its own, or that the writer turns
// into something else.
constexpr std::array<std::string_view, 34> kPieces = {
    "true",        "no",         "~",
    "null",        "123",        "0x1F",
    "1:20",        "2024-05-01", ".inf",
    "\\n",         "\\",         "n",
    "\n",          "\r",         "\t",
    " ",           ": ",         "- ",
    "#",           "'",          "\"",
    "|",           ">",          "&a",
    "*a",          "!t",         "%{X}",
    "{",           "[",          "---",
    "...",         "\xc2\x85",   "\xef\xbb\xbf",
    "\xe2\x80\xa8"};

// Joins zero to six parts, each either one of kPieces or up to 12 raw bytes of the input. The raw
// bytes need not be valid UTF-8, which is how a model comes to be one the writer must refuse; zero
// parts give an empty text.
std::string text(FuzzedDataProvider& input) {
  std::string out;
  std::size_t parts = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < parts; ++i) {
    if (input.ConsumeBool()) {
      out += kPieces[input.ConsumeIntegralInRange<std::size_t>(
          0, kPieces.size() - 1)];
    } else {
      out += input.ConsumeRandomLengthString(12);
    }
  }
  return out;
}

// A present text may still be empty, so the models cover that case as well as nullopt.
std::optional<std::string> optional_text(FuzzedDataProvider& input) {
  if (input.ConsumeBool()) {
    return text(input);
  }
  return std::nullopt;
}

types::Rule rule(FuzzedDataProvider& input) {
  types::Rule rule;
  rule.alert = text(input);
  rule.expr = text(input);
  rule.for_ = optional_text(input);
  if (input.ConsumeBool()) {
    // The elements of a braced list are evaluated left to right, so these draws come in a fixed
    // order and one input gives the same rule with any compiler. As arguments of an ordinary
    // function call their order would be open.
    rule.labels = types::Label{input.ConsumeBool() ? types::Severity::medium
                                                   : types::Severity::critical,
                               input.ConsumeBool() ? types::WaitType::shortWait
                                                   : types::WaitType::longWait,
                               optional_text(input)};
  }
  rule.annotations = {text(input), text(input)};
  return rule;
}

// Nothing keeps names apart or groups filled: a model may hold no groups, a group without rules,
// or the same text twice. Once the input is used up, the provider returns the lower bound of each
// range, so the loops end on short inputs.
types::AlertsYaml model(FuzzedDataProvider& input) {
  types::AlertsYaml alerts;
  std::size_t groups = input.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t g = 0; g < groups; ++g) {
    types::Alert group{text(input), {}};
    std::size_t rules = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t r = 0; r < rules; ++r) {
      group.rules.push_back(rule(input));
    }
    alerts.groups.push_back(std::move(group));
  }
  return alerts;
}

update_stamp::Stamp stamp(FuzzedDataProvider& input) {
  using namespace std::chrono;
  // Both ends are included: the days run from 0000-01-01 to 9999-12-31, an offset of 0 to 3652424,
  // which fits an int.
  sys_days first = sys_days(year(0) / 1 / 1);
  sys_days last = sys_days(year(9999) / 12 / 31);
  auto day = input.ConsumeIntegralInRange<int>(
      0, static_cast<int>((last - first).count()));
  // The largest value is 86399999999999 ns, one short of a full day, so the time never spills into
  // the next date. It needs the 64-bit type.
  auto time = input.ConsumeIntegralInRange<std::int64_t>(
      0, nanoseconds(days(1)).count() - 1);
  return update_stamp::Stamp{first + days(day), nanoseconds(time)};
}

// Decides which outcome the target demands, so it has to look at each text the model can hold; a
// text field added to the model needs a test here too. An absent optional counts as the empty
// text, which is valid.
bool all_valid(const types::AlertsYaml& alerts) {
  for (const types::Alert& group : alerts.groups) {
    if (!utf8::valid(group.name)) {
      return false;
    }
    for (const types::Rule& r : group.rules) {
      if (!utf8::valid(r.alert) || !utf8::valid(r.expr) ||
          !utf8::valid(r.for_.value_or("")) ||
          !utf8::valid(r.labels ? r.labels->value.value_or("") : "") ||
          !utf8::valid(r.annotations.summary) ||
          !utf8::valid(r.annotations.description)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using tarnvik::fuzz::check;
  namespace file_io = tarnvik::file_io;
  FuzzedDataProvider input(data, size);
  const update_stamp::Stamp when = stamp(input);
  const types::AlertsYaml alerts = model(input);
  const std::string& dir = tarnvik::fuzz::scratch_dir();

  tarnvik::Result<file_io::WrittenConfig> written =
      file_io::write_new_config(dir, alerts, update_stamp::format(when));
  if (!all_valid(alerts)) {
    check(!written.has_value(), "a text that is not UTF-8 was written");
    check(written.error().message() == "Failed to write to new_alerts.yml",
          "a refused write under another message");
    return 0;
  }
  check(written.has_value(), "a model of valid texts cannot be written");
  // The writer leaves its result under another name, while read_current_config looks for
  // alerts.yml in the directory. The rename also replaces the file of an earlier input.
  check(std::rename(written->path.c_str(), (dir + "/alerts.yml").c_str()) == 0,
        "cannot move the written file");
  tarnvik::Result<std::pair<types::AlertsYaml, update_stamp::Stamp>> back =
      file_io::read_current_config(dir);
  check(back.has_value(), "a written file does not read back");
  check(back->second == when, "the stamp changed on the way");
  // Compared with the converted model, not with alerts itself: the pieces "\\" and "n" drawn one
  // after the other form a backslash-n pair, which comes back as a line feed.
  check(back->first == tarnvik::fuzz::as_written(alerts),
        "a text changed on the way");
  check(written->rules == back->first,
        "the writer misreports what the file holds");
  return 0;
}
