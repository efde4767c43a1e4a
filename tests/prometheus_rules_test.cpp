// The alerting rules shipped for tarnvik itself (contrib/prometheus/): their
// unit tests pass under promtool, and vmalert accepts the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/files.hpp"
#include "support/vmalert.hpp"

namespace tarnvik::test {
namespace {

const std::string kRules = std::string(TARNVIK_CONTRIB) + "/prometheus";

struct Ran {
  int status = -1;
  std::string output;
};

Ran run_shell(const std::string& command, const TempDir& dir) {
  const std::string output = dir / "output";
  int status = std::system((command + " > '" + output + "' 2>&1").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(output)};
}

// Each rule has its case in the test file, firing and not firing.
TEST(PrometheusRules, PassTheirPromtoolTests) {
  TempDir dir;
  Ran ran = run_shell("cd '" + kRules +
                          "' && /usr/bin/promtool test rules "
                          "tarnvik.rules.test.yml",
                      dir);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_THAT(ran.output, testing::HasSubstr("SUCCESS"));
  const std::string tests = read_file(kRules + "/tarnvik.rules.test.yml");
  for (const char* alert :
       {"TarnvikNoSuccessfulSync", "TarnvikStatusFileStale",
        "TarnvikRunsFailing", "TarnvikReloadOwed", "TarnvikRuleCountDropped"}) {
    EXPECT_THAT(tests, testing::HasSubstr(std::string("alertname: ") + alert))
        << alert;
  }

  // A wrong expectation fails: the tests do look at what fires.
  write_file(dir / "tarnvik.rules.yml",
             read_file(kRules + "/tarnvik.rules.yml"));
  std::string broken = tests;
  const std::string step = "step: reload\n              severity";
  ASSERT_NE(broken.find(step), std::string::npos);
  broken.replace(broken.find(step), step.size(),
                 "step: copy\n              severity");
  write_file(dir / "tarnvik.rules.test.yml", broken);
  EXPECT_NE(run_shell("cd '" + dir.path() +
                          "' && /usr/bin/promtool test rules "
                          "tarnvik.rules.test.yml",
                      dir)
                .status,
            0);
}

TEST(PrometheusRules, PassVmalertsDryRun) {
  VmalertRun run = vmalert_dry_run(kRules + "/tarnvik.rules.yml");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace tarnvik::test
