/*
 * Gives tests a real vmalert in the private Docker engine and ways to ask what it is doing.
 * find_engine() yields the engine's address, and a Container uses it to take a lock file, start
 * the container and remove it at the end. Its state comes from two sources: the docker CLI, run as
 * a child process, tells of the container, and vmalert's HTTP API tells of the rules it serves.
 * The waiting methods poll these until a deadline. rules_in() turns a rule file's text into the
 * form served() returns, so that the two can be compared.
 */
#include "support/engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "rules/types.hpp"
#include "support/rpc_server.hpp"
#include "util/error.hpp"

// POSIX leaves it to the program to declare this null-terminated array of NAME=value strings.
extern char** environ;  // NOLINT(readability-identifier-naming)

namespace tarnvik::test::engine {
namespace {

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** var = environ; *var != nullptr; ++var) {
    env.emplace_back(*var);
  }
  return env;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "(no message)" : line;
}

// A port of 127.0.0.1 that was free a moment ago.
int unused_port() {
  // The kernel picks the port, as the address asks for port 0. The socket is closed before
  // returning so that vmalert can bind the port; 0 is returned when any step fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

// Takes copies, so the callers' lists keep their order. All three fields take part in the sort, so
// equal lists line up whatever their order, and duplicates count: {a, a, b} differs from {a, b,
// b}.
bool sorted_equal(std::vector<ServedRule> a, std::vector<ServedRule> b) {
  auto order = [](const ServedRule& x, const ServedRule& y) {
    return std::tie(x.group, x.name, x.query) <
           std::tie(y.group, y.name, y.query);
  };
  std::sort(a.begin(), a.end(), order);
  std::sort(b.begin(), b.end(), order);
  return a == b;
}

}  // namespace

std::expected<Engine, std::string> find_engine() {
  e2e::Outcome o = e2e::run_process({"/bin/bash", TARNVIK_ENGINE, "env"},
                                    current_environment(), "");
  if (o.exit_code() != 0) {
    return std::unexpected("the private Docker engine is not available: " +
                           first_line(o.err));
  }
  Engine engine;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    // Cut at the first '=', so a value may hold others. A line without one is kept whole, but
    // matches no name below.
    std::string value = line.substr(line.find('=') + 1);
    if (line.starts_with("DOCKER_HOST=")) {
      engine.docker_host = value;
    } else if (line.starts_with("TARNVIK_ENGINE_IMAGE=")) {
      engine.image = value;
    } else if (line.starts_with("TARNVIK_ENGINE_DIR=")) {
      engine.dir = value;
    }
  }
  // `image` may stay empty; the address and the folder are needed, for the docker CLI and for the
  // lock file.
  if (engine.docker_host.empty() || engine.dir.empty()) {
    return std::unexpected("./dev/engine env said no DOCKER_HOST: " + o.out);
  }
  return engine;
}

std::vector<std::string> docker_environment(const Engine& engine) {
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  // run_process passes exactly this list, so a DOCKER_CONTEXT or DOCKER_TLS_VERIFY set in the
  // developer's shell does not reach the docker CLI.
  return {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
          std::string("HOME=") + (home != nullptr ? home : "/root"),
          "DOCKER_HOST=" + engine.docker_host};
}

e2e::Outcome docker(const Engine& engine,
                    const std::vector<std::string>& args) {
  // Through sh, so that PATH picks the docker CLI as it picks the tool's.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec docker \"$@\"",
                                   "docker"};
  // The "docker" before these arguments becomes the script's $0 and is not passed on; the rest are
  // "$@", each kept as one word even with spaces, as the inspect format in state() needs.
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::run_process(argv, docker_environment(engine), "");
}

Container::Container(const Engine& engine, const std::string& alert_dir,
                     const Settings& settings)
    : engine_(engine), peer_(std::make_unique<RpcServer>()) {
  peer_->answer(ScriptedAnswer{
      200, R"({"status":"success","data":{"resultType":"vector","result":[]}})",
      std::chrono::milliseconds(0)});
  const std::string lock_path = engine.dir + "/container.lock";
  // The lock belongs to this open file, so a second Container in the same process waits for it as
  // another process would. O_CLOEXEC keeps child processes from inheriting the descriptor and
  // holding the lock after it is closed here.
  lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Tries without blocking, since a blocking flock could not keep to the deadline.
  while (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    if (lock_ < 0 || std::chrono::steady_clock::now() > give_up) {
      failure_ = "cannot take " + lock_path + ": another user holds it";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Lets the destructor remove "vmalert". A Container that never got the lock must not, as the one
  // of that name belongs to the lock's holder.
  locked_ = true;
  // The port was free when picked; should another process take it before
  // vmalert binds it, the container fails to listen and the next try
  // takes another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = unused_port();
    std::vector<std::string> argv = {
        "/bin/bash",
        TARNVIK_ENGINE,
        "container",
        "--alert-dir",
        alert_dir,
        "--mount-target",
        settings.mount_target,
        "--restart",
        settings.restart,
        "--port",
        std::to_string(port_),
        "--datasource",
        settings.datasource.empty() ? peer_->url("") : settings.datasource};
    if (!settings.rule.empty()) {
      argv.insert(argv.end(), {"--rule", settings.rule});
    }
    if (settings.notifier) {
      argv.insert(argv.end(), {"--notifier", peer_->url("")});
    } else {
      argv.emplace_back("--no-notifier");
    }
    argv.insert(argv.end(), {"--", "-evaluationInterval=1s"});
    e2e::Outcome o = e2e::run_process(argv, current_environment(), "");
    if (o.exit_code() == 0) {
      failure_.clear();
      return;
    }
    // Kept only if no later attempt succeeds, so failure() tells of the last one.
    failure_ = "./dev/engine container failed: " + o.err;
  }
}

Container::~Container() {
  if (locked_) {
    docker(engine_, {"rm", "-f", "vmalert"});
  }
  if (lock_ >= 0) {
    ::close(lock_);
  }
}

std::string Container::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

State Container::state() const {
  e2e::Outcome o = docker(engine_, {"inspect", "-f",
                                    "{{.State.Status}} {{.RestartCount}} "
                                    "{{.State.StartedAt}} {{.State.Pid}}",
                                    "vmalert"});
  State state;
  if (o.exit_code() != 0) {
    // No such container, or no answer from docker: the defaults stand, with an empty status, a
    // restart count of -1 and pid 0.
    return state;
  }
  std::istringstream fields(o.out);
  // Read in the order of the format above; "running 2 2024-05-01T12:00:05Z 4242" gives two
  // restarts and pid 4242.
  fields >> state.status >> state.restart_count >> state.started_at >>
      state.pid;
  return state;
}

bool Container::wait_running(std::chrono::seconds limit) const {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    // Docker says "running" as soon as the process starts, before vmalert answers over HTTP, so
    // both are asked. The limit is checked only between rounds, and a slow answer can overrun it.
    if (state().status == "running" && served()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<std::vector<ServedRule>> Container::served() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  httplib::Result got = client.Get("/api/v1/rules");
  if (!got || got->status != 200) {
    return std::nullopt;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element answer;
  if (parser.parse(got->body).get(answer) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::vector<ServedRule> rules;
  simdjson::dom::array groups;
  // A vmalert without rules answers "groups": null.
  if (answer["data"]["groups"].get(groups) != simdjson::SUCCESS) {
    return rules;
  }
  for (simdjson::dom::element group : groups) {
    std::string_view group_name;
    simdjson::dom::array list;
    if (group["name"].get(group_name) != simdjson::SUCCESS ||
        group["rules"].get(list) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    for (simdjson::dom::element r : list) {
      std::string_view name;
      std::string_view query;
      if (r["name"].get(name) != simdjson::SUCCESS ||
          r["query"].get(query) != simdjson::SUCCESS) {
        return std::nullopt;
      }
      // Copied because the views point into the parser's memory, which goes when this method
      // returns.
      rules.push_back(ServedRule{std::string(group_name), std::string(name),
                                 std::string(query)});
    }
  }
  return rules;
}

bool Container::serves(std::vector<ServedRule> rules,
                       std::chrono::seconds limit) const {
  auto give_up = std::chrono::steady_clock::now() + limit;
  std::optional<std::vector<ServedRule>> now;
  while (std::chrono::steady_clock::now() < give_up) {
    // No answer differs from an empty list: only the latter matches when `rules` is empty. The
    // last result is kept for the failure message.
    now = served();
    if (now && sorted_equal(*now, rules)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::ostringstream last;
  if (now) {
    for (const ServedRule& r : *now) {
      last << "\n  " << r.group << " / " << r.name << ": " << r.query;
    }
  } else {
    last << " (no answer)";
  }
  ADD_FAILURE() << "vmalert at " << url()
                << " did not come to serve the expected rules; it serves"
                << last.str();
  return false;
}

std::optional<std::string> Container::file(const std::string& path) const {
  e2e::Outcome o = docker(engine_, {"exec", "vmalert", "cat", path});
  // A missing file and a stopped container both give nullopt; an empty file gives an empty text.
  if (o.exit_code() != 0) {
    return std::nullopt;
  }
  return o.out;
}

bool Container::end_first_process() const {
  e2e::Outcome o = docker(
      engine_, {"exec", "vmalert", "sh", "-c", "pkill -s 1 /vmalert-prod"});
  // With vmalert as the first process, the exec may die with it (137).
  if (o.exit_code() != 0 && o.exit_code() != 137) {
    ADD_FAILURE() << "pkill in the container: " << o.err;
    return false;
  }
  return true;
}

bool Container::restart() const {
  // Read before the kill, or a quick restart could already be counted and the loop would wait for
  // one more.
  int before = state().restart_count;
  if (!end_first_process()) {
    return false;
  }
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    State now = state();
    // Just after the kill the old process may still show as running, so the count must have grown:
    // from 2 to at least 3.
    if (now.status == "running" && now.restart_count > before && served()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the container did not come back after a restart";
  return false;
}

// Lets GoogleTest print a rule readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const ServedRule& rule) {
  return out << "{" << rule.group << ", " << rule.name << ", " << rule.query
             << "}";
}

std::vector<ServedRule> rules_in(const std::string& rule_file_text) {
  std::vector<ServedRule> rules;
  Result<types::AlertsYaml> parsed = types::parse_alerts_yaml(rule_file_text);
  if (!parsed) {
    ADD_FAILURE() << "not a rule file: " << parsed.error().message();
    return rules;
  }
  for (const types::Alert& group : parsed->groups) {
    for (const types::Rule& r : group.rules) {
      // `alert` and `expr` are what the API calls name and query. Rules of each parsed group are
      // taken, in file order.
      rules.push_back(ServedRule{group.name, r.alert, r.expr});
    }
  }
  return rules;
}

}  // namespace tarnvik::test::engine
