#pragma once

// Installs the terminal, daily file and Sentry destinations of the logging
// facade (log.hpp).
namespace tarnvik::logger {

// Builds and installs the combined logger, then logs "Logger Initiated" and
// "Logging to {}". Problems go to standard error and the run goes on; an
// invalid Sentry DSN ends the process through fatal().
void setup_logging();

}  // namespace tarnvik::logger
