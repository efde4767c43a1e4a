// A stand-in alert-definition service for the end-to-end tests and the
// demo: JSON-RPC 2.0 on 127.0.0.1, answering from files.
//
//   tarnvik_test_service --fixtures DIR --record FILE --teamspace ID
//                        [--path /rpc] [--port N] [--exit-on-stdin-eof]
//                        [--notifications FILE] [--times FILE]
//
// The signing key comes from the environment (ALERT_SERVICE_SIGNING_KEY), so
// it shows up in no process list. The port is printed on standard output
// once the socket listens.
//
// Files of DIR, read again for every request so a caller can change them
// between runs:
//   get_alerts_and_groups.json, get_updated_alerts_and_groups.json
//       the "result" member of the answer, verbatim;
//   http_status   answer with this HTTP status and a text body instead;
//   delay_ms      wait this long before answering;
//   misbehave     answer as a broken or hostile service would: "cut"
//                 (announces the whole answer, sends half, closes),
//                 "endless" (a chunked body that never ends) or "redirect"
//                 (302 to /moved, which would give the right answer).
// With --times, the arrival of every request is also appended to FILE as
// milliseconds since the epoch, one a line (for ./dev/fleet's rates).
// Every request is appended to the record file as one line, "method=...
// id=... token=ok|bad param=<second parameter as JSON>", followed by
// " problems=..." when the request broke a rule. The token itself is never
// written.
//
// With --notifications it also stands in for vmalert's notifier (which
// vmalert needs to run alerting rules): POST /api/v2/alerts is accepted and
// its body appended to FILE as one line.

#include <httplib.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "token.hpp"

namespace {

struct Options {
  std::string fixtures;
  std::string record;
  std::string teamspace;
  std::string path = "/rpc";
  std::string notifications;
  std::string times;
  int port = 0;
  bool exit_on_stdin_eof = false;
};

// Appends the file's bytes to `out`, read straight into it in one piece
// (answers of many megabytes are benchmarked, and the stand-in's own delay
// counts in the tool's wall time); false when it cannot be read.
bool append_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return false;
  }
  std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(out.data() + start, static_cast<std::streamsize>(out.size() - start));
  return static_cast<bool>(in);
}

std::optional<std::string> read_text(const std::string& path) {
  std::string text;
  if (!append_file(path, text)) {
    return std::nullopt;
  }
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string signing_key() {
  const char* key = std::getenv("ALERT_SERVICE_SIGNING_KEY");
  return key != nullptr ? key : "";
}

class Service {
 public:
  explicit Service(Options options)
      : options_(std::move(options)),
        token_(tarnvik::test::e2e::make_token(signing_key(),
                                              options_.teamspace)) {}

  // `moved`: the request came to where a redirect pointed.
  void handle(const httplib::Request& request, httplib::Response& response,
              bool moved = false) {
    std::vector<std::string> problems;
    if (request.get_header_value("Content-Type") != "application/json") {
      problems.push_back("content-type is not application/json");
    }
    if (request.get_header_value("Accept") != "application/json") {
      problems.push_back("accept is not application/json");
    }
    if (request.has_header("Authorization")) {
      problems.push_back("unexpected authorization header");
    }

    simdjson::dom::parser parser;
    simdjson::dom::element body;
    if (parser.parse(request.body).get(body) != simdjson::SUCCESS ||
        !body.is_object()) {
      record("method=? id=? token=bad param=? problems=unparsable request");
      answer_error(response, "null", -32700, "Parse error");
      return;
    }
    std::vector<std::string> keys;
    for (auto field : body.get_object()) {
      keys.emplace_back(field.key);
    }
    if (keys != std::vector<std::string>{"jsonrpc", "id", "method", "params"}) {
      problems.push_back("members are not jsonrpc, id, method, params");
    }
    std::string_view version;
    if (body["jsonrpc"].get(version) != simdjson::SUCCESS || version != "2.0") {
      problems.push_back("jsonrpc is not 2.0");
    }
    int64_t id = 0;
    std::string id_json = "null";
    if (body["id"].get(id) == simdjson::SUCCESS) {
      id_json = std::to_string(id);
    } else {
      problems.push_back("id is not an integer");
    }
    std::string_view method;
    if (body["method"].get(method) != simdjson::SUCCESS) {
      problems.push_back("method is not a string");
    }
    simdjson::dom::array params;
    bool token_ok = false;
    std::string param = "?";
    if (body["params"].get(params) != simdjson::SUCCESS || params.size() != 2) {
      problems.push_back("params is not an array of two");
    } else {
      std::string_view token;
      token_ok =
          params.at(0).get(token) == simdjson::SUCCESS && token == token_;
      simdjson::dom::element second = params.at(1);
      param = simdjson::minify(second);
      if (method == "get_alerts_and_groups" && !second.is_null()) {
        problems.push_back("second parameter is not null");
      }
      if (method == "get_updated_alerts_and_groups" && !second.is_string()) {
        problems.push_back("second parameter is not a string");
      }
    }
    if (!token_ok) {
      problems.push_back("token rejected");
    }

    std::string line = "method=" + std::string(method) + " id=" + id_json +
                       " token=" + (token_ok ? "ok" : "bad") +
                       " param=" + param;
    if (!problems.empty()) {
      line += " problems=";
      for (std::size_t i = 0; i < problems.size(); ++i) {
        line += (i > 0 ? "; " : "") + problems[i];
      }
    }
    record(line);

    if (std::optional<std::string> delay =
            read_text(options_.fixtures + "/delay_ms")) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atoi(delay->c_str())));
    }
    if (std::optional<std::string> status =
            read_text(options_.fixtures + "/http_status")) {
      response.status = std::atoi(status->c_str());
      response.set_content("the service is unavailable", "text/plain");
      return;
    }
    if (!problems.empty()) {
      answer_error(response, id_json, -32602, problems.front());
      return;
    }
    // The file goes straight into the answer: no copy of many megabytes.
    std::string answer = "{\"jsonrpc\":\"2.0\",\"result\":";
    if (!append_file(options_.fixtures + "/" + std::string(method) + ".json",
                     answer)) {
      answer_error(response, id_json, -32601, "Method not found");
      return;
    }
    answer.resize(trimmed(answer).size());
    answer.append(",\"id\":").append(id_json).append("}");
    std::optional<std::string> misbehave =
        moved ? std::nullopt : read_text(options_.fixtures + "/misbehave");
    if (misbehave && trimmed(*misbehave) == "cut") {
      std::size_t size = answer.size();
      response.set_content_provider(
          size, "application/json",
          [answer](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(answer.data(), answer.size() / 2);
            return false;  // Drops the connection.
          });
      return;
    }
    if (misbehave && trimmed(*misbehave) == "endless") {
      response.set_chunked_content_provider(
          "application/json", [](std::size_t offset, httplib::DataSink& sink) {
            static const std::string kStart =
                R"({"jsonrpc":"2.0","id":0,"result":{"Ok":[)";
            static const std::string kRecord =
                R"({"alert_id":1,"name":"N","title":"t","expr":"up",)"
                R"("summary":"s","description":"d","realms":[]},)";
            std::string piece = offset == 0 ? kStart : "";
            while (piece.size() < 65536) {
              piece += kRecord;
            }
            // Until the client goes away.
            return sink.write(piece.data(), piece.size());
          });
      return;
    }
    if (misbehave && trimmed(*misbehave) == "redirect") {
      response.status = 302;
      response.set_header("Location", "/moved");
      response.set_content("moved", "text/plain");
      return;
    }
    // Handed over, not copied again: set_content() copies.
    response.body = std::move(answer);
    response.set_header("Content-Type", "application/json");
  }

 private:
  void record(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::ofstream out(options_.record, std::ios::app);
    out << line << "\n";
    if (!options_.times.empty()) {
      std::ofstream times(options_.times, std::ios::app);
      times << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()
            << "\n";
    }
  }

  static void answer_error(httplib::Response& response,
                           const std::string& id_json, int code,
                           const std::string& message) {
    response.set_content("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" +
                             std::to_string(code) + ",\"message\":" +
                             tarnvik::json_quote::quoted(
                                 message, tarnvik::json_quote::Form::json) +
                             "},\"id\":" + id_json + "}",
                         "application/json");
  }

  Options options_;
  std::string token_;
  std::mutex mutex_;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--fixtures") {
      options.fixtures = value();
    } else if (arg == "--record") {
      options.record = value();
    } else if (arg == "--teamspace") {
      options.teamspace = value();
    } else if (arg == "--path") {
      options.path = value();
    } else if (arg == "--port") {
      options.port = std::atoi(value().c_str());
    } else if (arg == "--notifications") {
      options.notifications = value();
    } else if (arg == "--times") {
      options.times = value();
    } else if (arg == "--exit-on-stdin-eof") {
      options.exit_on_stdin_eof = true;
    } else {
      std::cerr << "alert_service: unknown argument " << arg << "\n";
      return false;
    }
  }
  return !options.fixtures.empty() && !options.record.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: alert_service --fixtures DIR --record FILE "
                 "--teamspace ID [--path P] [--port N] [--exit-on-stdin-eof] "
                 "[--notifications FILE] [--times FILE]\n";
    return 2;
  }
  Service service(options);
  httplib::Server server;
  server.Post(options.path, [&](const httplib::Request& request,
                                httplib::Response& response) {
    service.handle(request, response);
  });
  // Where "misbehave" = "redirect" points; a client that followed the
  // redirect would get a good answer here.
  server.Post("/moved", [&](const httplib::Request& request,
                            httplib::Response& response) {
    service.handle(request, response, true);
  });
  std::mutex notifications_mutex;
  if (!options.notifications.empty()) {
    server.Post("/api/v2/alerts", [&](const httplib::Request& request,
                                      httplib::Response& response) {
      std::lock_guard lock(notifications_mutex);
      std::ofstream out(options.notifications, std::ios::app);
      std::string body = request.body;
      std::replace(body.begin(), body.end(), '\n', ' ');
      out << body << "\n";
      response.set_content("", "text/plain");
    });
  }
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "alert_service: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  if (options.exit_on_stdin_eof) {
    // Whoever started us holds the other end: when it goes, so do we.
    std::thread([&server] {
      char byte;
      while (std::fread(&byte, 1, 1, stdin) == 1) {
      }
      server.stop();
    }).detach();
  }
  return server.listen_after_bind() ? 0 : 1;
}
