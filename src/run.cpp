#include "run.hpp"

#include "cli.hpp"

namespace tarnvik {

int run_tool(int argc, char** argv) {
  static_cast<void>(cli::parse_args(argc, argv));
  return 0;
}

}  // namespace tarnvik
