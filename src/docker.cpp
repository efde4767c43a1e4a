#include "docker.hpp"

namespace tarnvik::docker {

Result<void> run_command(bool, const std::string&, const std::string&,
                         const std::string&) {
  return fail("not implemented");
}
std::string copy_command(const std::string&) {
  return {};
}

}  // namespace tarnvik::docker
