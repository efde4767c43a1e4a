// Writes benchmark inputs into a directory, as the stand-in service and the
// tool expect them:
//
//   tarnvik_bench_data full N DIR
//       DIR/get_alerts_and_groups.json (N definitions) and DIR/alerts.yml,
//       the rule file a full run makes of them;
//   tarnvik_bench_data update N M DIR
//       DIR/alerts.yml with N current rules and
//       DIR/get_updated_alerts_and_groups.json, changes touching M of them.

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
               "       tarnvik_bench_data update N M DIR\n";
  return 2;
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
  return usage();
}
