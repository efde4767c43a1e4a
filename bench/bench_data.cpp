// Writes benchmark inputs into a directory, as the stand-in service and the
// tool expect them:
//
//   tarnvik_bench_data full N DIR
//       DIR/get_alerts_and_groups.json (N definitions) and DIR/alerts.yml,
//       the rule file a full run makes of them;
//   tarnvik_bench_data update N M DIR
//       DIR/alerts.yml with N current rules and
//       DIR/get_updated_alerts_and_groups.json, changes touching M of them;
//   tarnvik_bench_data tiny N M DIR
//       the same with N rules of one-letter texts, the smallest a rule file
//       holds, where the model's own size weighs most against the file's.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "data_gen.hpp"

namespace {

constexpr const char* kStamp = "2024-05-01 12:00:00";

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "tarnvik_bench_data: cannot write " << path << "\n";
    return false;
  }
  std::cout << path << ": " << text.size() << " bytes\n";
  return true;
}

int usage() {
  std::cerr << "usage: tarnvik_bench_data full N DIR\n"
               "       tarnvik_bench_data update N M DIR\n"
               "       tarnvik_bench_data tiny N M DIR\n";
  return 2;
}

std::string tiny_rule_file(unsigned long count) {
  std::string text = std::string("# last_update: ") + kStamp +
                     "\n# !!! DO NOT CHANGE !!!\n# This file is Auto "
                     "Generated.\n# !!! DO NOT CHANGE !!!\ngroups:\n- name: "
                     "agent-metrics\n  rules:\n";
  for (unsigned long i = 0; i < count; ++i) {
    text += "  - alert: a" + std::to_string(i) +
            "\n    expr: up{_realm=~\"r\"}\n    annotations:\n      "
            "summary: s\n      description: d\n";
  }
  return text;
}

// Each of the first `count` rules gains a realm.
std::string tiny_changes(unsigned long count) {
  std::string added;
  for (unsigned long i = 0; i < count; ++i) {
    added += std::string(i == 0 ? "" : ",") + R"({"alert_id":)" +
             std::to_string(i) + R"(,"name":"a)" + std::to_string(i) +
             R"(","title":"t","expr":"up{__FILTER__}","summary":"s",)"
             R"("description":"d","realms":["q"]})";
  }
  return R"({"Ok":[[)" + added + "],[]]}";
}

}  // namespace

int main(int argc, char** argv) {
  using tarnvik::bench::make_definitions;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "full" && argc == 4) {
    std::string dir = argv[3];
    auto records = make_definitions(std::strtoul(argv[2], nullptr, 10));
    bool ok = write_file(dir + "/get_alerts_and_groups.json",
                         tarnvik::bench::alerts_result_json(records)) &&
              write_file(dir + "/alerts.yml",
                         tarnvik::bench::rule_file_text(records, kStamp));
    return ok ? 0 : 1;
  }
  if (mode == "update" && argc == 5) {
    std::string dir = argv[4];
    auto records = make_definitions(std::strtoul(argv[2], nullptr, 10));
    auto changes = tarnvik::bench::make_changes(
        records, std::strtoul(argv[3], nullptr, 10));
    bool ok = write_file(dir + "/alerts.yml",
                         tarnvik::bench::rule_file_text(records, kStamp)) &&
              write_file(dir + "/get_updated_alerts_and_groups.json",
                         tarnvik::bench::changes_result_json(changes));
    return ok ? 0 : 1;
  }
  if (mode == "tiny" && argc == 5) {
    std::string dir = argv[4];
    bool ok = write_file(dir + "/alerts.yml",
                         tiny_rule_file(std::strtoul(argv[2], nullptr, 10))) &&
              write_file(dir + "/get_updated_alerts_and_groups.json",
                         tiny_changes(std::strtoul(argv[3], nullptr, 10)));
    return ok ? 0 : 1;
  }
  return usage();
}
