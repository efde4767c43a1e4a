#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnvik::test {

// An HTTP proxy on 127.0.0.1 at an ephemeral port that knows CONNECT only:
// it tunnels to a port of 127.0.0.1 (and nowhere else) and answers any
// other request with 405. It records each request line as it arrives.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", as a proxy variable names it.
  std::string url() const;
  // The request lines received, oldest first ("CONNECT 127.0.0.1:1234
  // HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> tunnels_;
};

}  // namespace tarnvik::test
