#pragma once

#include <string>

namespace tarnvik::cli {

struct Args {
  std::string alert_dir;
  bool hard_refresh = false;
  bool use_sudo = false;
};

// Parses the process arguments. A rejected command line, --help and
// --version end the process here (status 2, 0 and 0).
Args parse_args(int argc, char** argv);

}  // namespace tarnvik::cli
