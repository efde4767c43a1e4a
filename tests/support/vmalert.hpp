#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnvik::test {

// What one run of the real vmalert printed and how it ended.
struct VmalertRun {
  // The exit status; 128 + the signal number when it died by a signal, -1
  // when it could not be started.
  int status = -1;
  std::string output;  // Standard output and standard error, interleaved.
};

// Runs `/usr/bin/vmalert -dryRun -rule FILE -loggerLevel=ERROR` as a child
// process and waits for it. A valid rule file gives status 0 and no output.
VmalertRun vmalert_dry_run(const std::string& rule_file);

class RpcServer;

// A running /usr/bin/vmalert on 127.0.0.1 that reads `rule_glob` and
// evaluates every second; its datasource and notifier are a stand-in that
// answers every query with no samples. Port 0 takes an ephemeral port;
// `flags` go on its command line after the others.
// The constructor returns once vmalert listens (it fails the current test
// otherwise); the process is ended when the object goes.
class LiveVmalert {
 public:
  LiveVmalert(const std::string& rule_glob, const std::string& log_file,
              int port = 0, const std::vector<std::string>& flags = {});
  ~LiveVmalert();
  LiveVmalert(const LiveVmalert&) = delete;
  LiveVmalert& operator=(const LiveVmalert&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // Ends vmalert (TERM) and waits for it; the port refuses from then on.
  void stop();

 private:
  std::unique_ptr<RpcServer> peer_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarnvik::test
