#pragma once

namespace tarnvik {

// One run of the tool; returns the process exit status.
int run_tool(int argc, char** argv);

}  // namespace tarnvik
