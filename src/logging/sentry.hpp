#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logging/sentry_dsn.hpp"
#include "util/error.hpp"

// A small Sentry client: events, their envelopes, and a sender over libcurl.
namespace tarnvik::sentry {

// One event, as the protocol names its fields. `level` is one of "error",
// "warning", "info", "debug".
struct Event {
  std::string event_id;  // 32 lowercase hex digits of a random v4 UUID.
  std::chrono::system_clock::time_point timestamp;
  std::string level;
  std::string message;
  std::string logger;
  // Left out when empty; the client fills in its own (ClientOptions).
  std::string server_name;
  std::vector<std::pair<std::string, std::string>> tags;
  // What Sentry groups the event by instead of its own guess; left out when
  // empty.
  std::vector<std::string> fingerprint;
};

using Tags = std::vector<std::pair<std::string, std::string>>;

// A fresh event id and the current time around the given fields.
Event make_event(std::string level, std::string message, std::string logger);

// The fingerprint of a record: its logger, then its message with every run
// of digits written "<n>", so the same failure groups as one issue whatever
// timings, counts, ports or stamps it names.
std::vector<std::string> fingerprint(std::string_view logger,
                                     std::string_view message);

// This host's name, as gethostname(2) gives it; empty when it cannot.
std::string host_name();

// The event's JSON, with the client's own fields (platform, release, sdk).
std::string event_json(const Event& event, std::string_view release);
// The envelope that carries the event: header line, item header, payload.
std::string envelope(const Event& event, std::string_view release);

struct ClientOptions {
  std::optional<Dsn> dsn;  // Without one, events are dropped.
  std::string release;
  std::chrono::milliseconds shutdown_timeout{2000};
  // Given to every event that has none of its own.
  std::string server_name;
  Tags tags;
};

// Captures events and sends them from a background thread of its own, so
// capturing never waits for the network. Transport failures stay inside.
// An https DSN trusts only the store SSL_CERT_FILE / SSL_CERT_DIR (or the
// system's) held at construction; the proxy is the one the environment
// names (curl_easy::Proxy::environment).
class Client {
 public:
  explicit Client(ClientOptions options);
  // Stops the sender (cutting a transfer short) and joins it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // Queues the event; drops it without a DSN, when the queue is full or
  // while the server asked to wait (429).
  void capture_event(const Event& event);
  // Waits until everything queued has been sent or `timeout` passed; true
  // when the queue is empty.
  bool flush(std::chrono::milliseconds timeout);
  // Events captured with a DSN that Sentry has not accepted: dropped (queue
  // full, rate limit), refused, failed in transfer, or still on their way.
  std::size_t unsent() const;

 private:
  void run_sender();
  // Over `curl`, the sender's one easy handle, so connections are reused;
  // true when Sentry accepted the event.
  bool send(void* curl, const std::string& body);

  ClientOptions options_;
  std::string url_;
  std::string auth_;
  std::string anchors_;  // For https: the trust store, read at construction.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  std::size_t dropped_ = 0;
  std::atomic<bool> stopping_ = false;  // Also read by transfers.
  std::chrono::steady_clock::time_point retry_after_{};
  std::thread sender_;
};

}  // namespace tarnvik::sentry
