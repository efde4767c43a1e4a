#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rules/types.hpp"
#include "rules/update_stamp.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/sentry_stub.hpp"

// The world of one end-to-end run of the built tool: the stand-in alert
// service on 127.0.0.1, a fake docker whose container is a folder and whose
// dry run is the real vmalert, and a pass-through sudo.
namespace tarnvik::test::e2e {

inline constexpr const char* kSigningKey = "e2e-Signing-Key/7fQz!k2w";
inline constexpr const char* kTeamspace = "ts-e2e-0042";
inline constexpr const char* kSentryUnset =
    "Failed to read SENTRY_LINK because environment variable not found";
inline constexpr const char* kOldStampLine =
    "# last_update: 2024-05-01 12:00:00.5";

// The records of the container's validation and reload, and the fake
// docker's lines for the same calls (each argument in brackets).
extern const std::string kValidate;
extern const std::string kReload;
extern const std::string kValidateCall;
extern const std::string kReloadCall;
extern const std::string kHotReloadLine;
extern const std::string kHotReloadCall;

// The text of tests/e2e/fixtures/`name`.
std::string fixture(const std::string& name);

// Lines that are not log records (the set-up messages on standard error).
std::vector<std::string> plain_lines(const std::string& text);

// The same lines as one text, each ended by a line feed.
std::string plain_text(const std::string& text);

// The names in `dir`, sorted. The lock file that every run leaves is not
// listed; the tests of the lock look for it by name.
std::vector<std::string> entries(const std::string& dir);

std::string first_line(const std::string& text);

// A rule of the fixtures; an agent-killed one waits 120s.
types::Rule rule(std::string alert, std::string expr, std::string summary,
                 std::string description, bool agent_killed = false);

// The rules the fixtures' service answers give.
extern const types::Rule kCpuAlphaBeta;
extern const types::Rule kAgentKilled;
extern const types::Rule kMemBeta;
extern const types::Rule kDiskGamma;

// The whole text of `path`, or "" when it cannot be read.
std::string text_if_any(const std::string& path);

// promtool's verdict on a file in the exposition format.
bool promtool_accepts(const std::string& path);

// The samples of an exposition file, by metric name with labels.
std::map<std::string, std::string> samples(const std::string& path);

// A 9 MB text: "word " 1.8 million times.
std::string huge_text();

// A tmpfs mounted on a directory of the test, unmounted when it goes;
// `inodes` (when not 0) bounds its files, the root directory included.
// mounted() tells whether the mount took.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& size, int inodes = 0);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  bool read_only(bool on);
  // Writes a filler file until the file system is full.
  void fill();
  void unfill();
  bool allow_inodes(int inodes);

 private:
  std::string dir_;
  bool mounted_ = false;
};

// One scenario's world: its own directories, service, container folder and
// reload target, and the environment the tool runs with. Its tear-down
// checks that no credential was left anywhere the run reached.
class Run : public testing::Test {
 protected:
  Run();
  ~Run() override;

  // Fails the test when a .env lies where the tool would load it.
  void SetUp() override;

  // Nothing the tool printed, left on disk (the log file, the rule files,
  // what the stand-ins recorded of every child process's command line and
  // environment) or sent to Sentry holds a credential.
  void TearDown() override;

  // Runs the tool with `args` in the work directory, and keeps its outcome
  // for the credential check.
  Outcome run(std::vector<std::string> args = {});
  // `env_` as NAME=value strings.
  std::vector<std::string> environment() const;

  // The service answers `method` with `result`.
  void serve(const std::string& method, const std::string& result);
  void serve_full(const std::string& result = fixture("full.json"));
  void serve_changes(const std::string& result = fixture("changes.json"));
  // An update run's starting point: the fixture rule file.
  void old_rules();

  // The requests the service received, one line each.
  std::vector<std::string> requests();
  // The container commands (copy, dry run, reload), each as its arguments
  // in brackets; the read-only `docker inspect` calls are docker_inspects().
  std::vector<std::string> docker_calls();
  // At each of those: how many backups existed, and alerts.yml's first line.
  std::vector<std::string> docker_states();
  // The `docker inspect` calls, each as its arguments in brackets.
  std::vector<std::string> docker_inspects();
  // The fake docker's line for the copy of `path` into the container.
  std::string copy_call(const std::string& path);

  // alerts.yml, and the copy in the container.
  std::string live();
  std::string in_container();

  // The rules of a rule file, sorted by name; a merged CpuHigh's realms in
  // one order (a merge does not keep theirs).
  std::vector<types::Rule> rules_of(const std::string& text);

  // The header stamp of a file written by this run: in the written form and
  // taken while the run went on.
  void expect_fresh_stamp(const std::string& text,
                          const update_stamp::Stamp& before,
                          const update_stamp::Stamp& after);

  // The two records every run starts with, then `rest`.
  std::vector<std::string> after_preamble(std::vector<std::string> rest);

  // The one log file of the run, named after the UTC date.
  std::string log_file();

  // Sends the tool's warnings and errors to a Sentry stand-in, whose events
  // the credential check then reads too.
  void use_sentry();

  test::TempDir root_;
  std::string token_;
  AlertService service_;
  ReloadTarget vmalert_;
  std::string alert_dir_;
  std::map<std::string, std::string> env_;
  std::vector<Outcome> outcomes_;
  std::unique_ptr<test::SentryStub> sentry_;
};

}  // namespace tarnvik::test::e2e
