/*
 * Checks a metrics text by running promtool through the shell, with input and combined output in
 * files of a temporary directory.
 */
#include "support/promtool.hpp"

#include <sys/wait.h>

#include <cstdlib>

#include "support/files.hpp"

namespace tarnvik::test {

Verdict promtool_check(const std::string& text) {
  TempDir dir;
  const std::string input = dir / "metrics.prom";
  const std::string output = dir / "promtool.out";
  write_file(input, text);
  const std::string command = "/usr/bin/promtool check metrics < '" + input +
                              "' > '" + output + "' 2>&1";
  int status = std::system(command.c_str());
  Verdict verdict;
  // Stays -1 when the shell could not be started or was killed.
  verdict.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  verdict.output = read_file(output);
  return verdict;
}

}  // namespace tarnvik::test
