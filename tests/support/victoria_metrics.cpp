/*
 * Runs a real server process for a test and talks to it over HTTP. The constructor picks a port,
 * spawns the process and polls /health; port_ is set only after a 200, and import() and query()
 * depend on it, so check ready() first. Data has to be imported before a query can select it. The
 * destructor kills the process and reaps it.
 */
#include "support/victoria_metrics.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

extern char** environ;

namespace tarnvik::test {
namespace {

constexpr const char* kBinary = "/usr/bin/victoria-metrics";

pid_t start(const std::string& storage, int port) {
  std::string data = "-storageDataPath=" + storage + "/data";
  std::string listen = "-httpListenAddr=127.0.0.1:" + std::to_string(port);
  std::string level = "-loggerLevel=ERROR";
  // argv holds pointers into the strings above, so they must live until posix_spawn() returns.
  std::vector<char*> argv = {const_cast<char*>(kBinary), data.data(),
                             listen.data(), level.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string log = storage + "/vm.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added, so descriptor 1 is already the log when standard error
  // joins it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace

VictoriaMetrics::VictoriaMetrics() {
  int port = 0;
  {
    // Free a moment ago; nothing else of ours takes ports from this range.
    e2e::ClosedPort probe;
    port = probe.port();
  }
  pid_ = start(storage_.path(), port);
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << kBinary;
    return;
  }
  httplib::Client client("127.0.0.1", port);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Result answer = client.Get("/health");
    if (answer && answer->status == 200) {
      port_ = port;
      return;
    }
    int status = 0;
    // WNOHANG yields 0 while the child runs. Its own pid means it has exited and been reaped, so
    // pid_ is cleared to keep the destructor from signalling a reused pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "VictoriaMetrics did not come up: "
                << read_file(storage_ / "vm.log");
}

VictoriaMetrics::~VictoriaMetrics() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waits again when a signal interrupts the call, so no zombie is left behind.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool VictoriaMetrics::import(const std::string& json_lines) {
  httplib::Client client("127.0.0.1", port_);
  httplib::Result imported =
      client.Post("/api/v1/import", json_lines, "application/json");
  // Integer division accepts the whole 2xx range: 204 / 100 is 2.
  if (!imported || imported->status / 100 != 2) {
    return false;
  }
  httplib::Result flushed = client.Get("/internal/force_flush");
  return flushed && flushed->status / 100 == 2;
}

std::string VictoriaMetrics::query(const std::string& expr, long long time) {
  httplib::Client client("127.0.0.1", port_);
  httplib::Params params = {
      {"query", expr                },
      {"time",  std::to_string(time)}
  };
  httplib::Result answer = client.Post("/api/v1/query", params);
  // Only a failed exchange gives the empty text; an error status still returns its body.
  if (!answer) {
    return "";
  }
  return answer->body;
}

}  // namespace tarnvik::test
