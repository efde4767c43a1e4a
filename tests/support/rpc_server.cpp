/*
 * An HTTP or HTTPS server inside the test process that records each request and answers it from a
 * script the test sets. The constructor binds a port and starts a listening thread; from there
 * every request passes through handle(), which stores it, runs the script and waits out any delay.
 * The mutex guards the script, the recorded requests and the stopping flag, which server threads
 * share with the test. The free functions at the end read JSON-RPC requests and build matching
 * answers for such scripts.
 */
#include "support/rpc_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "util/json_quote.hpp"

namespace tarnvik::test {
namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// cpp-httplib adds these to the request's headers itself.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
         name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

RecordedRequest record(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.version = request.version;
  recorded.target = request.target;
  for (const auto& [name, value] : request.headers) {
    if (!is_pseudo_header(name)) {
      recorded.headers.emplace_back(lower(name), value);
    }
  }
  // Sorting by name gives tests a fixed order to compare. It is stable so that repeated headers
  // keep their values in the order they were read.
  std::stable_sort(
      recorded.headers.begin(), recorded.headers.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  recorded.body = request.body;
  recorded.remote_port = request.remote_port;
  return recorded;
}

// Returns the member as JSON text, not decoded: 7 gives 7, and a string keeps its quotes. A body
// that is not JSON, or lacks the member, gives an empty string.
std::string json_member(const RecordedRequest& request, const char* name) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(request.body).get(root) != simdjson::SUCCESS) {
    return "";
  }
  simdjson::dom::element member;
  if (root[name].get(member) != simdjson::SUCCESS) {
    return "";
  }
  return simdjson::minify(member);
}

}  // namespace

// The name must be given in lower case, as record() stores it. The first of several equal headers
// wins, and a missing header looks the same as an empty one.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) {
      return value;
    }
  }
  return "";
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) {
    names.push_back(header.first);
  }
  return names;
}

RpcServer::RpcServer() : server_(std::make_unique<httplib::Server>()) {
  start();
}

RpcServer::RpcServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(),
                                                   key_file.c_str())),
      tls_(true) {
  if (!server_->is_valid()) {
    ADD_FAILURE() << "cannot load " << cert_file << " and " << key_file;
  }
  start();
}

void RpcServer::start() {
  // Short keep-alive waits so stopping never hangs on an idle connection.
  server_->set_keep_alive_timeout(1);
  // Without it, headers and body written apart meet delayed ACKs.
  server_->set_tcp_nodelay(true);
  httplib::Server::Handler handler = [this](const httplib::Request& request,
                                            httplib::Response& response) {
    ScriptedAnswer answer = handle(record(request));
    response.status = answer.status;
    if (!answer.chunked) {
      response.set_content(answer.body, "application/json");
      return;
    }
    // The provider runs after this handler has returned, so the body must live on the heap; the
    // lambda's shared pointer keeps it until the response is done.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    response.set_chunked_content_provider(
        "application/json",
        [body](std::size_t offset, httplib::DataSink& sink) {
          // Called again with the offset reached so far. A body of 150000 bytes goes out as 65536,
          // 65536 and 18928 bytes; the call at offset 150000 then ends the stream.
          constexpr std::size_t kChunk = 64 * 1024;
          if (offset < body->size()) {
            std::size_t size = std::min(kChunk, body->size() - offset);
            // A failed write means the client has gone: stop.
            return sink.write(body->data() + offset, size);
          }
          sink.done();
          return true;
        });
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  // Binding before the thread starts means the port is known, and url() usable, as soon as the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "cannot bind a port on 127.0.0.1";
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RpcServer::~RpcServer() {
  {
    // The flag is set and the waiters are woken before the server stops. Otherwise joining the
    // thread would have to sit out the delay of an answer still pending in handle().
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

ScriptedAnswer RpcServer::handle(const RecordedRequest& request) {
  Script script;
  {
    // The request is stored before it is answered, so a client that has its answer can count on
    // finding the request in requests(). The script is copied and then run without the lock, so it
    // may itself call requests() or answer() on this server.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    script = script_;
  }
  if (!script) {
    return ScriptedAnswer{.status = 500, .body = ""};
  }
  ScriptedAnswer answer = script(request);
  if (answer.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // Waits out the delay but ends early when the server is being destroyed. The wait releases the
    // mutex, so other requests go on meanwhile.
    stopping_cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
  }
  return answer;
}

void RpcServer::answer(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void RpcServer::answer(ScriptedAnswer fixed) {
  answer([fixed](const RecordedRequest&) { return fixed; });
}

std::string RpcServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string RpcServer::localhost_url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") +
         "://localhost:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> RpcServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string request_id(const RecordedRequest& request) {
  return json_member(request, "id");
}

namespace {
// A request without a readable id is answered with a null id, which keeps the answer valid JSON.
std::string id_or_null(const RecordedRequest& request) {
  std::string id = request_id(request);
  return id.empty() ? "null" : id;
}
}  // namespace

std::string request_method(const RecordedRequest& request) {
  std::string method = json_member(request, "method");
  // Only a string starts with a quote, so a method of another type gives an empty result. The text
  // "list" with its quotes has 6 characters, and substr(1, 4) leaves the bare name. Escapes inside
  // are not decoded.
  if (method.size() >= 2 && method.front() == '"') {
    return method.substr(1, method.size() - 2);
  }
  return "";
}

// The result is inserted as it stands, so it must already be valid JSON. rpc_error, in contrast,
// takes plain text as its message and quotes it.
ScriptedAnswer rpc_result(const RecordedRequest& request,
                          std::string_view result_json) {
  return ScriptedAnswer{
      .body = R"({"jsonrpc":"2.0","id":)" + id_or_null(request) +
              R"(,"result":)" + std::string(result_json) + "}",
  };
}

ScriptedAnswer rpc_error(const RecordedRequest& request, int code,
                         std::string_view message) {
  return ScriptedAnswer{
      .body = R"({"jsonrpc":"2.0","id":)" + id_or_null(request) +
              R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
              json_quote::quoted(message, json_quote::Form::json) + "}}",
  };
}

}  // namespace tarnvik::test
