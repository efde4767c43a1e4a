#include <exception>

#include "error.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  // Our code does not throw; this only catches what a library lets escape.
  try {
    return tarnvik::run_tool(argc, argv);
  } catch (const std::exception& error) {
    tarnvik::fatal(error.what());
  }
}
