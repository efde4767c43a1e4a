#include "logger.hpp"

namespace tarnvik::logger {

void setup_logging() {}

}  // namespace tarnvik::logger
