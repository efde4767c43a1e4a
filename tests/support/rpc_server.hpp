#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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

// One request as the server received it.
struct RecordedRequest {
  std::string method;   // "POST"
  std::string version;  // "HTTP/1.1"
  std::string target;   // Path and query, as sent.
  // Every header the client sent, names lower-cased, sorted by name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // The client's port: equal ports, same connection.

  // The first value of header `name` (lower case), or "" if absent.
  std::string header(std::string_view name) const;
  // The header names alone, in the order of `headers`.
  std::vector<std::string> header_names() const;
};

// What the server answers: the status and body (sent as application/json)
// after waiting `delay`; `chunked` sends the body in chunks, without a
// Content-Length.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool chunked = false;
};

// A JSON-RPC stand-in on 127.0.0.1 at an ephemeral port, plain HTTP or
// HTTPS, answering every request (any method, any path) by a script and
// recording it. Until a script is set it answers 500 with an empty body.
// Stopping cuts short a pending delay.
class RpcServer {
 public:
  using Script = std::function<ScriptedAnswer(const RecordedRequest&)>;

  // Plain HTTP.
  RpcServer();
  // HTTPS with this PEM certificate (chain) and key.
  RpcServer(const std::string& cert_file, const std::string& key_file);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  void answer(Script script);
  void answer(ScriptedAnswer fixed);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..." followed by `path`.
  std::string url(std::string_view path = "/rpc") const;
  // The same with "localhost" as host.
  std::string localhost_url(std::string_view path = "/rpc") const;
  // Every request received so far, oldest first.
  std::vector<RecordedRequest> requests() const;

 private:
  void start();
  ScriptedAnswer handle(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<RecordedRequest> requests_;
};

// The "id" member of a JSON-RPC request body as its raw JSON text ("0",
// "\"a\""), or "" when the body is no JSON object or has no id.
std::string request_id(const RecordedRequest& request);
// The "method" member of a JSON-RPC request body, or "".
std::string request_method(const RecordedRequest& request);

// A JSON-RPC 2.0 success answer that echoes the request's id (null if it
// has none):
// {"jsonrpc":"2.0","id":<id>,"result":<result_json>}.
ScriptedAnswer rpc_result(const RecordedRequest& request,
                          std::string_view result_json);
// A JSON-RPC 2.0 error answer with this code and message (JSON-escaped).
ScriptedAnswer rpc_error(const RecordedRequest& request, int code,
                         std::string_view message);

}  // namespace tarnvik::test
