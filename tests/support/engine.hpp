#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.hpp"

namespace tarnvik::test {
class RpcServer;
}

// The private Docker engine of ./dev/engine and the real `vmalert`
// container in it.
namespace tarnvik::test::engine {

// The engine as `./dev/engine env` reports it.
struct Engine {
  std::string docker_host;  // unix://SOCKET
  std::string image;
  std::string dir;  // Its state folder, which holds the container lock.
};

// The engine when it is up and answers; otherwise why not, in one line.
std::expected<Engine, std::string> find_engine();

// This process's PATH (so the docker CLI first on it) and the engine's
// DOCKER_HOST, as NAME=value entries.
std::vector<std::string> docker_environment(const Engine& engine);

// Runs `docker ARGS...`, the docker first on PATH, against the engine.
e2e::Outcome docker(const Engine& engine, const std::vector<std::string>& args);

// What docker says of the container.
struct State {
  std::string status;  // "running", "restarting", "exited", or "" if none.
  int restart_count = -1;
  std::string started_at;
  int pid = 0;  // Its first process, as the host sees it; 0 when none.
};

// One served rule of vmalert's /api/v1/rules: the group, name and query.
struct ServedRule {
  std::string group;
  std::string name;
  std::string query;
  bool operator==(const ServedRule&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ServedRule& rule);

// How a test wants the container set up, as operators may run a stock
// vmalert image.
struct Settings {
  // vmalert's datasource; empty: a stand-in that answers every query with
  // no series.
  std::string datasource;
  std::string restart = "always";  // docker run --restart
  bool notifier = true;  // Without one, vmalert refuses alerting rules.
  std::string mount_target = "/alerts";  // -rule reads alerts.yml there,
  std::string rule;                      // unless this names another.
};

inline Settings with_datasource(const std::string& datasource) {
  Settings settings;
  settings.datasource = datasource;
  return settings;
}

// The container `vmalert` of the stock shape (/vmalert-prod its first
// process, no init), made afresh for one test by `./dev/engine container`
// with `alert_dir` mounted, vmalert on an ephemeral port of 127.0.0.1
// evaluating every second, and a stand-in notifier unless the settings say
// none. Holds the engine's container lock (waiting up to 2 minutes for
// another user of the engine) and removes the container when it goes.
class Container {
 public:
  Container(const Engine& engine, const std::string& alert_dir,
            const Settings& settings);
  Container(const Engine& engine, const std::string& alert_dir,
            const std::string& datasource = "")
      : Container(engine, alert_dir, with_datasource(datasource)) {}
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Why the container could not be made; empty once it runs.
  const std::string& failure() const { return failure_; }
  // "http://127.0.0.1:PORT", vmalert's own address.
  std::string url() const;
  State state() const;
  // Polls until the container runs and its vmalert answers, within `limit`.
  bool wait_running(std::chrono::seconds limit) const;
  // The rules vmalert serves now, or nullopt when it does not answer.
  std::optional<std::vector<ServedRule>> served() const;
  // Polls until vmalert serves exactly `rules` (in any order) within `limit`.
  bool serves(std::vector<ServedRule> rules, std::chrono::seconds limit) const;
  // A file's text inside the container (docker exec ... cat), or nullopt.
  std::optional<std::string> file(const std::string& path) const;
  // Ends vmalert as the tool's reload does (an exec that dies with it, 137,
  // counts as done); false, with a test failure, when pkill failed.
  bool end_first_process() const;
  // Ends vmalert as the tool's reload does, then waits until it is back:
  // each restart within 10 s of the last start doubles docker's delay.
  bool restart() const;

 private:
  Engine engine_;
  std::unique_ptr<RpcServer> peer_;
  int lock_ = -1;
  bool locked_ = false;
  int port_ = 0;
  std::string failure_;
};

// The rules of group agent-metrics in a rule file's text, as vmalert would
// serve them.
std::vector<ServedRule> rules_in(const std::string& rule_file_text);

}  // namespace tarnvik::test::engine
