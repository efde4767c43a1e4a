#include <exception>

#include "run.hpp"
#include "util/error.hpp"

int main(int argc, char** argv) {
  // Our code does not throw; this only catches what a library lets escape.
  try {
    return tarnvik::run_tool(argc, argv);
  } catch (const std::exception& error) {
    tarnvik::fatal(error.what());
  }
}
