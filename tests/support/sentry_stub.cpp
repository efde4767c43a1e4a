/*
 * Runs an in-process HTTP or HTTPS server that records POSTs, answers them with a fixed reply, and
 * takes the recorded bodies apart into events. The constructor binds the port, start() runs the
 * accept loop on its own thread, and the destructor stops the server before joining. The request
 * handler appends to the list that received() copies, so both take the same mutex.
 */
#include "support/sentry_stub.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

namespace tarnvik::test {

SentryStub::SentryStub(int status, std::string retry_after,
                       std::chrono::milliseconds delay)
    : SentryStub(std::make_unique<httplib::Server>(), status,
                 std::move(retry_after), delay) {}

SentryStub::SentryStub(const std::string& cert, const std::string& key)
    : SentryStub(
          std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()), 200,
          "", {}) {
  https_ = true;
}

SentryStub::SentryStub(std::unique_ptr<httplib::Server> server, int status,
                       std::string retry_after, std::chrono::milliseconds delay)
    : server_(std::move(server)) {
  server_->Post(
      ".*", [this, status, retry_after, delay](const httplib::Request& request,
                                               httplib::Response& response) {
        {
          std::lock_guard lock(mutex_);
          received_.push_back(
              {request.target, request.get_header_value("X-Sentry-Auth"),
               request.get_header_value("Content-Type"), request.body});
        }
        // Sleeps after the lock is released, so received() can show a request while its answer is
        // still pending.
        std::this_thread::sleep_for(delay);
        response.status = status;
        if (!retry_after.empty()) {
          response.set_header("Retry-After", retry_after);
        }
        response.set_content("{}", "application/json");
      });
  // Binding here rather than in start() lets dsn() give the port before the thread exists.
  port_ = server_->bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0);
}

SentryStub::~SentryStub() {
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SentryStub::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs: a stub stopped before
  // that would leave the loop running and its thread never joined.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string SentryStub::dsn(std::string_view user) const {
  return std::string(https_ ? "https" : "http") + "://" + std::string(user) +
         "@127.0.0.1:" + std::to_string(port_) + "/42";
}

std::vector<Received> SentryStub::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

Envelope split_envelope(const std::string& body) {
  Envelope envelope;
  std::size_t first = body.find('\n');
  // If there is no newline, first + 1 wraps round to 0 and this search fails as well.
  std::size_t second = body.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    ADD_FAILURE() << "not an envelope: " << body;
    return envelope;
  }
  envelope.header = body.substr(0, first);
  // For "h\ni\np\n", first is 1 and second is 3, so the item is one character from index 2 and the
  // payload starts at 4.
  envelope.item = body.substr(first + 1, second - first - 1);
  envelope.payload = body.substr(second + 1);
  if (envelope.payload.ends_with('\n')) {
    envelope.payload.pop_back();
  }
  return envelope;
}

std::vector<std::pair<std::string, std::string>> levels_and_messages(
    const SentryStub& stub) {
  std::vector<std::pair<std::string, std::string>> events;
  simdjson::dom::parser parser;
  for (const Received& received : stub.received()) {
    simdjson::dom::element event;
    std::string_view level;
    std::string_view message;
    if (parser.parse(split_envelope(received.body).payload).get(event) !=
            simdjson::SUCCESS ||
        event["level"].get(level) != simdjson::SUCCESS ||
        event["message"].get(message) != simdjson::SUCCESS) {
      ADD_FAILURE() << "not an event: " << received.body;
      continue;
    }
    // Copies both views into strings, because they point into the parser's buffers and the next
    // parse reuses those.
    events.emplace_back(level, message);
  }
  return events;
}

}  // namespace tarnvik::test
