#include "env.hpp"

#include "error.hpp"

namespace tarnvik::env {

EnvVars EnvVars::load() {
  fatal("not implemented");
}
std::optional<std::string> EnvVars::get(std::string_view) {
  return {};
}
std::string EnvVars::get_required(std::string_view) {
  fatal("not implemented");
}
void load_dotenv() {}

}  // namespace tarnvik::env
