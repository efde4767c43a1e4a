#include "support/run_fixture.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "e2e/token.hpp"
#include "support/clock.hpp"
#include "support/promtool.hpp"
#include "support/rules.hpp"
#include "util/error.hpp"

namespace tarnvik::test::e2e {

using testing::StartsWith;

const std::string kValidate =
    "[INFO] Running `$ docker exec vmalert sh -c './vmalert-prod -dryRun "
    "-rule /tmp/alerts.yml -loggerLevel=ERROR; exit $?'`";
// Without a signal option pkill sends SIGTERM, so this asks the processes it matches to end, while
// the -HUP form in kHotReloadLine sends SIGHUP. `-s 1` limits the match to session 1.
const std::string kReload =
    "[INFO] Running `$ docker exec vmalert sh -c 'pkill -s 1 /vmalert-prod; "
    "exit $?'`";
const std::string kValidateCall =
    "[exec] [vmalert] [sh] [-c] [./vmalert-prod -dryRun -rule /tmp/alerts.yml "
    "-loggerLevel=ERROR; exit $?]";
const std::string kReloadCall =
    "[exec] [vmalert] [sh] [-c] [pkill -s 1 /vmalert-prod; exit $?]";
const std::string kHotReloadLine =
    "docker exec vmalert sh -c 'pkill -HUP -s 1 /vmalert-prod; exit $?'";
const std::string kHotReloadCall =
    "[exec] [vmalert] [sh] [-c] [pkill -HUP -s 1 /vmalert-prod; exit $?]";

std::string fixture(const std::string& name) {
  return test::read_file(std::string(TARNVIK_TEST_E2E) + "/fixtures/" + name);
}

// Each line is judged by itself. A last line without a line feed counts, and a final line feed
// adds no empty line: "a\nb" and "a\nb\n" both give the candidates "a" and "b".
std::vector<std::string> plain_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    line = text.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (log_lines(line + "\n").empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string plain_text(const std::string& text) {
  std::string joined;
  for (const std::string& line : plain_lines(text)) {
    joined += line + "\n";
  }
  return joined;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list instead of an exception, so a missing
  // directory and an empty one look alike to the caller.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    if (entry.path().filename() != ".tarnvik.lock") {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

types::Rule rule(std::string alert, std::string expr, std::string summary,
                 std::string description, bool agent_killed) {
  return test::make_rule(
      std::move(alert), std::move(expr), std::move(summary),
      std::move(description),
      agent_killed ? std::optional<std::string>("120s") : std::nullopt);
}

const types::Rule kCpuAlphaBeta =
    rule("CpuHigh", "avg by (host) (cpu_usage{_realm=~\"alpha|beta\"}) > 90",
         "CPU high on {{ $labels.host }}", "CPU above 90% on every core");
const types::Rule kAgentKilled =
    rule("_AgentKilled", "absent_over_time(up{_realm=~\"alpha\"}[5m])",
         "Agent gone", "No samples from the agent", true);
const types::Rule kMemBeta =
    rule("MemHigh", "mem_used_percent{_realm=~\"beta\"} > 90", "Memory high",
         "Memory above 90%");
const types::Rule kDiskGamma =
    rule("DiskFull", "disk_used_percent{_realm=~\"gamma\"} > 95", "Disk full",
         "Disk above 95%");

// A stream that failed to open is at its end at once, so the string stays empty. Unlike
// test::read_file, this does not fail the test.
std::string text_if_any(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

bool promtool_accepts(const std::string& path) {
  return test::promtool_check(test::read_file(path)).status == 0;
}

std::map<std::string, std::string> samples(const std::string& path) {
  std::map<std::string, std::string> values;
  for (const std::string& line : file_lines(path)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // Label values may hold spaces, so the split is at the last one: `m{a="x y"} 3` gives the key
    // `m{a="x y"}` and the value "3". A timestamp at the end would be taken for the value.
    std::size_t space = line.rfind(' ');
    values[line.substr(0, space)] = line.substr(space + 1);
  }
  return values;
}

std::string huge_text() {
  std::string words;
  for (int i = 0; i < 1800000; ++i) {
    words += "word ";
  }
  return words;
}

// A mount that fails, for instance for lack of privilege, raises no error and leaves an ordinary
// directory, so check mounted() before relying on the limits.
Tmpfs::Tmpfs(const std::string& dir, const std::string& size, int inodes)
    : dir_(dir) {
  std::filesystem::create_directories(dir);
  std::string options = "size=" + size + ",mode=0755";
  if (inodes > 0) {
    options += ",nr_inodes=" + std::to_string(inodes);
  }
  mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// MNT_DETACH takes the mount out of the tree even while a file in it is open, where a plain
// unmount would fail as busy.
Tmpfs::~Tmpfs() {
  if (mounted_) {
    ::umount2(dir_.c_str(), MNT_DETACH);
  }
}

bool Tmpfs::read_only(bool on) {
  return ::mount(nullptr, dir_.c_str(), nullptr,
                 MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
}

// Call this only when mounted() is true: the loop stops only when a write fails or writes nothing,
// so an ordinary directory would have its disk filled. If the file cannot be created, the
// assertion ends fill() but not the calling test.
void Tmpfs::fill() {
  int fd =
      ::open((dir_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

void Tmpfs::unfill() {
  std::filesystem::remove(dir_ + "/.filler");
}

// Only the inode limit is given, so the size limit stays. The kernel refuses a limit below the
// inodes in use, and the result is then false.
bool Tmpfs::allow_inodes(int inodes) {
  return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT,
                 ("nr_inodes=" + std::to_string(inodes)).c_str()) == 0;
}

// Members are initialised in the order of their declaration, so root_ exists before the service
// and the reload target take paths below it.
Run::Run()
    : token_(make_token(kSigningKey, kTeamspace)),
      service_(root_ / "service", root_ / "requests.log", kSigningKey,
               kTeamspace),
      vmalert_(root_ / "vmalert.pid") {
  for (const char* dir : {"work", "alerts", "service", "container"}) {
    std::filesystem::create_directories(root_ / dir);
  }
  alert_dir_ = root_ / "alerts";
  env_ = {
      {"PATH",                        std::string(TARNVIK_TEST_E2E) + "/bin:/usr/bin:/bin"},
      {"JWT_SIGNING_KEY",             kSigningKey                                         },
      {"PUBLIC_TEAMSPACE_ID",         kTeamspace                                          },
      {"PELLORAN_API_JRPC_URL",       service_.url()                                      },
      {"LOG_FILE_DIR",                root_ / "log"                                       },
      {"BACKUP_FILE_DIR",             root_ / "backup"                                    },
      {"FAKE_DOCKER_ROOT",            root_ / "container"                                 },
      {"FAKE_DOCKER_LOG",             root_ / "docker.log"                                },
      {"FAKE_DOCKER_RELOAD_PID_FILE", root_ / "vmalert.pid"                               },
      {"FAKE_DOCKER_WATCH",           alert_dir_ + "/alerts.yml"                          },
      {"FAKE_SUDO_LOG",               root_ / "sudo.log"                                  },
      {"TARNVIK_LOCK_DIR",            root_.path()                                        },
  };
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) {
      env_[passed] = value;
    }
  }
  // Far from UTC, and on another date: a stamp or a log-file name taken
  // in local time shows.
  env_["TZ"] = test::zone_with_another_date(test::now_seconds());
  // The docker and sudo stand-ins record their environment and the sh
  // that started them, for the credential check.
  env_["FAKE_DOCKER_PROCESS_LOG"] = root_ / "processes.log";
}

Run::~Run() = default;

// A fatal failure here keeps GoogleTest from running the test body, so the tool is not started;
// TearDown still runs.
void Run::SetUp() {
  // The tool looks for .env from its working directory up to /; one
  // there would change every setting below.
  for (std::filesystem::path dir = root_ / "work";; dir = dir.parent_path()) {
    ASSERT_FALSE(std::filesystem::is_regular_file(dir / ".env"))
        << "a stray " << (dir / ".env")
        << " would be loaded by the tool under test; remove it";
    if (dir == dir.parent_path()) {
      break;
    }
  }
}

// Files that the test itself wrote below root_ are searched as well, so a test that puts the
// signing key into one has to remove it before it ends.
void Run::TearDown() {
  // The part after the last dot, "c" of "a.b.c". Searching for it alone also finds a token that
  // was cut at the front.
  const std::string signature = token_.substr(token_.rfind('.') + 1);
  // Only where, never the text: it would print the credential.
  auto check = [&](const std::string& where, const std::string& text) {
    EXPECT_EQ(text.find(kSigningKey), std::string::npos)
        << "the signing key in " << where;
    EXPECT_EQ(text.find(signature), std::string::npos)
        << "the token in " << where;
  };
  for (const Outcome& outcome : outcomes_) {
    check("standard output", outcome.out);
    check("standard error", outcome.err);
  }
  if (sentry_) {
    for (const test::Received& event : sentry_->received()) {
      check("a Sentry event",
            event.target + "\n" + event.auth + "\n" + event.body);
    }
  }
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root_.path(), ignored)) {
    if (entry.is_regular_file(ignored)) {
      check(entry.path().string(), test::read_file(entry.path().string()));
    }
  }
}

// Output reaches the credential check through outcomes_, so that of a process started without
// run() is not searched there.
Outcome Run::run(std::vector<std::string> args) {
  args.insert(args.begin(), TARNVIK_BINARY);
  Outcome outcome = run_process(args, environment(), root_ / "work");
  outcomes_.push_back(outcome);
  return outcome;
}

std::vector<std::string> Run::environment() const {
  std::vector<std::string> env;
  env.reserve(env_.size());
  for (const auto& [name, value] : env_) {
    std::string entry = name;
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
  }
  return env;
}

void Run::serve(const std::string& method, const std::string& result) {
  test::write_file(root_ / "service/" + method + ".json", result);
}

void Run::serve_full(const std::string& result) {
  serve("get_alerts_and_groups", result);
}

void Run::serve_changes(const std::string& result) {
  serve("get_updated_alerts_and_groups", result);
}

void Run::old_rules() {
  test::write_file(alert_dir_ + "/alerts.yml", fixture("alerts.yml"));
}

std::vector<std::string> Run::requests() {
  return file_lines(root_ / "requests.log");
}

namespace {

bool is_inspect(const std::string& line) {
  return line.starts_with("[inspect] ");
}

// The calls in a stand-in docker log: the inspects, or all the others.
std::vector<std::string> calls_in(const std::string& log, bool inspects) {
  std::vector<std::string> calls;
  for (const std::string& line : file_lines(log)) {
    if (is_inspect(line) == inspects) {
      // The state after the bar is cut off here and returned by docker_states(): "[cp] [a] [b] |
      // s" gives "[cp] [a] [b]". A line without a bar stays whole.
      calls.push_back(line.substr(0, line.find(" | ")));
    }
  }
  return calls;
}

}  // namespace

std::vector<std::string> Run::docker_calls() {
  return calls_in(root_ / "docker.log", false);
}

std::vector<std::string> Run::docker_inspects() {
  return calls_in(root_ / "docker.log", true);
}

// A call without a recorded state still gets an entry, "", so that entry i here belongs to entry i
// of docker_calls().
std::vector<std::string> Run::docker_states() {
  std::vector<std::string> states;
  for (const std::string& line : file_lines(root_ / "docker.log")) {
    if (is_inspect(line)) {
      continue;
    }
    std::size_t bar = line.find(" | ");
    states.push_back(bar == std::string::npos ? "" : line.substr(bar + 3));
  }
  return states;
}

std::string Run::copy_call(const std::string& path) {
  return "[cp] [" + path + "] [vmalert:/tmp/alerts.yml]";
}

std::string Run::live() {
  return test::read_file(alert_dir_ + "/alerts.yml");
}

std::string Run::in_container() {
  return test::read_file(root_ / "container/tmp/alerts.yml");
}

std::vector<types::Rule> Run::rules_of(const std::string& text) {
  Result<types::AlertsYaml> parsed = types::parse_alerts_yaml(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
  if (!parsed) {
    return {};
  }
  EXPECT_EQ(parsed->groups.size(), 1u);
  if (parsed->groups.empty()) {
    return {};
  }
  EXPECT_EQ(parsed->groups[0].name, "agent-metrics");
  std::vector<types::Rule> rules = parsed->groups[0].rules;
  for (types::Rule& r : rules) {
    std::string swapped = "_realm=~\"beta|alpha\"";
    if (std::size_t at = r.expr.find(swapped); at != std::string::npos) {
      r.expr.replace(at, swapped.size(), "_realm=~\"alpha|beta\"");
    }
  }
  // Names compare by character code, in which "_" follows the capital letters, so _AgentKilled
  // comes after MemHigh. Expected lists have to use that order.
  std::sort(rules.begin(), rules.end(),
            [](const types::Rule& a, const types::Rule& b) {
              return a.alert < b.alert;
            });
  return rules;
}

void Run::expect_fresh_stamp(const std::string& text,
                             const update_stamp::Stamp& before,
                             const update_stamp::Stamp& after) {
  std::string line = first_line(text);
  ASSERT_THAT(line, StartsWith("# last_update: "));
  Result<update_stamp::Stamp> stamp = update_stamp::parse(line.substr(15));
  ASSERT_TRUE(stamp) << line;
  // Formatting the parsed stamp must give back the same text, which ties the line to the form
  // format() writes, not merely to one parse() accepts.
  EXPECT_EQ(update_stamp::format(*stamp), line.substr(15));
  EXPECT_LE(before, *stamp);
  EXPECT_LE(*stamp, after);
}

// log_file() looks into the log directory, so call this after a run.
std::vector<std::string> Run::after_preamble(std::vector<std::string> rest) {
  std::vector<std::string> records = {"[INFO] Logger Initiated",
                                      "[INFO] Logging to " + log_file()};
  records.insert(records.end(), std::make_move_iterator(rest.begin()),
                 std::make_move_iterator(rest.end()));
  return records;
}

std::string Run::log_file() {
  std::vector<std::string> files = entries(root_ / "log");
  EXPECT_EQ(files.size(), 1u);
  if (files.empty()) {
    return "";
  }
  // Named after the UTC date (that of a few minutes ago, past midnight),
  // which the zone the tool runs in does not share.
  std::time_t now = test::now_seconds();
  // At 00:05 UTC, now - 600 is 23:55 of the day before, so the names of both days pass; at noon
  // the two dates are the same.
  EXPECT_THAT(files[0],
              testing::AnyOf("tarnvik.log." + test::utc_date_text(now),
                             "tarnvik.log." + test::utc_date_text(now - 600)));
  return root_ / "log/" + files[0];
}

// Call this before run(), which takes the environment as it is then. Without it env_ has no
// SENTRY_LINK. A second call replaces the stub, and the events of the first are lost to the check.
void Run::use_sentry() {
  sentry_ = std::make_unique<test::SentryStub>();
  sentry_->start();
  env_["SENTRY_LINK"] = sentry_->dsn();
}

}  // namespace tarnvik::test::e2e
