#include "cli.hpp"

namespace tarnvik::cli {

Args parse_args(int, char**) {
  return Args{"./alerts/", false, false};
}

}  // namespace tarnvik::cli
