#include "run.hpp"

int main(int argc, char** argv) {
  return tarnvik::run_tool(argc, argv);
}
