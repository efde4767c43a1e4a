#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tarnvik::test {

// One request as the Sentry stand-in received it.
struct Received {
  std::string target;
  std::string auth;
  std::string content_type;
  std::string body;
};

// A Sentry stand-in on 127.0.0.1 at an ephemeral port. It listens from
// construction on (connections wait in the backlog) and answers once
// started, every POST after `delay` with `status` (and Retry-After, if
// given). It records each request as it arrives, before the delay.
class SentryStub {
 public:
  explicit SentryStub(int status = 200, std::string retry_after = "",
                      std::chrono::milliseconds delay = {});
  SentryStub(const std::string& cert, const std::string& key);
  ~SentryStub();
  SentryStub(const SentryStub&) = delete;
  SentryStub& operator=(const SentryStub&) = delete;

  void start();
  std::string dsn(std::string_view user = "pubkey") const;
  int port() const { return port_; }
  std::vector<Received> received() const;

 private:
  SentryStub(std::unique_ptr<httplib::Server> server, int status,
             std::string retry_after, std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// The three lines of a one-event envelope: its header, the item header and
// the event itself (without the closing newline).
struct Envelope {
  std::string header;
  std::string item;
  std::string payload;
};

// Fails the test and leaves the parts empty if `body` has fewer lines.
Envelope split_envelope(const std::string& body);

// The (level, message) of each event received, oldest first.
std::vector<std::pair<std::string, std::string>> levels_and_messages(
    const SentryStub& stub);

}  // namespace tarnvik::test
