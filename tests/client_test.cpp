#include "pelloran_api_jrpc/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"
#include "support/files.hpp"
#include "support/rpc_server.hpp"
#include "support/tls.hpp"

namespace tarnvik::pelloran_api_jrpc {
namespace {

using test::RecordedRequest;
using test::RpcServer;
using test::ScriptedAnswer;

// Signing keys and tokens never go into an assertion message: they are
// compared with EXPECT_TRUE, which prints only the expression.
constexpr std::string_view kKey = "tarnvik-test-signing-key";
constexpr std::string_view kEmptyOk = R"({"Ok":[]})";

PelloranApiRpcClient make_client(
    const std::string& url,
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::expected<PelloranApiRpcClient, Error> client =
      PelloranApiRpcClient::create(kKey, "team-1", url, timeout);
  if (!client) {
    ADD_FAILURE() << client.error().to_error().message();
    std::abort();
  }
  return std::move(*client);
}

TEST(PelloranApiRpcClient, RejectsUrlsInOrder) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"host/rpc",                "Invalid URL: relative URL without a base"},
      {"",                        "Invalid URL: relative URL without a base"},
      {"http://",                 "Invalid URL: empty host"                 },
      {"http://127.0.0.1:70000/", "Invalid URL: invalid port number"        },
      {"host:8080/rpc",           "Invalid host"                            },
      {"mailto:ops@example.com",  "Invalid host"                            },
      {"file:///etc/hosts",       "Invalid host"                            },
      {"ftp://example.com/rpc",
       "URL scheme not supported, expects 'http' or "
       "'https'"                                                            },
      {"WS://example.com/",
       "URL scheme not supported, expects 'http' or "
       "'https'"                                                            },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::expected<PelloranApiRpcClient, Error> client =
        PelloranApiRpcClient::create(kKey, "team-1", c.url);
    ASSERT_FALSE(client.has_value());
    const Error& error = client.error();
    EXPECT_EQ(error.kind(), Kind::JsonRpc);
    EXPECT_EQ(error.to_error().chain(),
              (std::vector<std::string>{
                  std::string("JsonRpc failure: ") + c.text, c.text}));
    EXPECT_EQ(debug_text(error), std::string("JsonRpc(\"") + c.text + "\")");
    EXPECT_EQ(debug_text(error).find(kKey), std::string::npos);
  }
}

// Each layer's error as the report and the construction abort show it,
// from the kind it carries. An error that no layer made (a call's display
// text), a look-alike included, is rendered whole.
TEST(PelloranApiRpcError, RendersEachLayer) {
  struct Case {
    const char* what;
    tarnvik::Error shown;  // As the report shows it.
    std::string debug_rendering;
    std::vector<std::string> chain;
    const char* debug;
  };
  const tarnvik::Error detail("Invalid Length",
                              tarnvik::Error("in \"detail\""));
  const Error key = signing_key_error(detail);
  const Error json_rpc = json_rpc_error(detail);
  const Error no_cause = json_rpc_error(tarnvik::Error("Invalid host"));
  const Error signing(Kind::SigningFailure, tarnvik::Error("no JSON"));
  const tarnvik::Error look_alike("JsonRpc failure: x", tarnvik::Error("y"));
  const tarnvik::Error plain("line\none");
  // clang-format off
  const Case cases[] = {
      {"the key set-up",
       key.to_error(), debug_text(key),
       {"The Signing Key is Invalid: Invalid Length", "Invalid Length",
        "in \"detail\""},
       "SigningKey(\"Invalid Length\", caused by \"in \\\"detail\\\"\")"},
      {"the JSON-RPC client",
       json_rpc.to_error(), debug_text(json_rpc),
       {"JsonRpc failure: Invalid Length", "Invalid Length", "in \"detail\""},
       "JsonRpc(\"Invalid Length\", caused by \"in \\\"detail\\\"\")"},
      {"a JSON-RPC failure with no deeper cause",
       no_cause.to_error(), debug_text(no_cause),
       {"JsonRpc failure: Invalid host", "Invalid host"},
       "JsonRpc(\"Invalid host\")"},
      {"the token signer",
       signing.to_error(), debug_text(signing),
       {"Failed to sign token: no JSON", "no JSON"},
       "SigningFailure(\"no JSON\")"},
      {"a call's failure",
       json_rpc_failure("Invalid host").error(),
       debug_text(json_rpc_failure("Invalid host").error()),
       {"JsonRpc failure: Invalid host", "Invalid host"},
       "JsonRpc(\"JsonRpc failure: Invalid host\", caused by \"Invalid host\")"},
      {"the prefix over another cause",
       look_alike, debug_text(look_alike),
       {"JsonRpc failure: x", "y"},
       "JsonRpc(\"JsonRpc failure: x\", caused by \"y\")"},
      {"a plain error",
       plain, debug_text(plain),
       {"line\none"},
       "JsonRpc(\"line\\none\")"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.shown.chain(), c.chain);
    EXPECT_EQ(c.debug_rendering, c.debug);
  }
}

// Sets proxy variables that would break every call if curl obeyed them.
class PoisonedProxies {
 public:
  PoisonedProxies() {
    for (const char* name : kNames) {
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
  }
  ~PoisonedProxies() {
    for (const char* name : kNames) {
      ::unsetenv(name);
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy",
                                           "all_proxy", "ALL_PROXY"};
};

TEST(PelloranApiRpcClient, SendsExactlyTheJsonRpcRequest) {
  PoisonedProxies proxies;
  RpcServer server;
  server.answer([](const RecordedRequest& request) {
    return test::rpc_result(request, R"({"Ok":[]})");
  });
  // Upper case, user information and a fragment: none of it goes out as
  // written.
  PelloranApiRpcClient client = make_client(
      "HTTP://operator:hunter2@127.0.0.1:" + std::to_string(server.port()) +
      "/rpc/./v1?x=1#part");
  update_stamp::Stamp stamp{
      .date = std::chrono::sys_days(std::chrono::year(2024) /
                                    std::chrono::March / 5),
      .time_of_day = std::chrono::hours(14) + std::chrono::minutes(7) +
                     std::chrono::seconds(9) + std::chrono::milliseconds(120)};
  ASSERT_TRUE(quorin_db_jrpc::get_alerts_and_groups(client).has_value());
  server.answer([](const RecordedRequest& request) {
    return test::rpc_result(request, R"({"Ok":[[],[]]})");
  });
  ASSERT_TRUE(
      quorin_db_jrpc::get_updated_alerts_and_groups(client, stamp).has_value());
  stamp.time_of_day = std::chrono::hours(14) + std::chrono::minutes(7) +
                      std::chrono::seconds(9);
  ASSERT_TRUE(
      quorin_db_jrpc::get_updated_alerts_and_groups(client, stamp).has_value());
  // Large enough for curl to ask for "Expect: 100-continue" by default.
  const std::string large = "[\"" + std::string(2 << 20, 'a') + "\"]";
  ASSERT_TRUE(client.call("m", large).has_value());

  const std::string token = client.token();
  const std::string expected_bodies[] = {
      R"({"jsonrpc":"2.0","id":0,"method":"get_alerts_and_groups","params":[")" +
          token + R"(",null]})",
      R"({"jsonrpc":"2.0","id":1,"method":"get_updated_alerts_and_groups","params":[")" +
          token + R"(","2024-03-05T14:07:09.120"]})",
      R"({"jsonrpc":"2.0","id":2,"method":"get_updated_alerts_and_groups","params":[")" +
          token + R"(","2024-03-05T14:07:09"]})",
      R"({"jsonrpc":"2.0","id":3,"method":"m","params":)" + large + "}",
  };
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const RecordedRequest& request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.target, "/rpc/v1?x=1");
    EXPECT_EQ(request.header_names(),
              (std::vector<std::string>{"accept", "content-length",
                                        "content-type", "host"}));
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("host"),
              "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(request.header("content-length"),
              std::to_string(request.body.size()));
    EXPECT_TRUE(request.body == expected_bodies[i]);
  }
}

TEST(PelloranApiRpcClient, ChecksTheJsonRpcAnswer) {
  struct Case {
    const char* name;
    std::function<ScriptedAnswer(const RecordedRequest&)> script;
    const char* message;  // The message after "JsonRpc failure: ".
    bool whole = true;    // Else only its start.
  };
  const Case cases[] = {
      {"HTTP 500",
       [](const RecordedRequest& request) {
         ScriptedAnswer answer = test::rpc_result(request, kEmptyOk);
         answer.status = 500;
         return answer;
       }, "Rejected by the server: HTTP status 500" },
      {"redirect not followed",
       [](const RecordedRequest&) {
         return ScriptedAnswer{.status = 307, .body = ""};
       }, "Rejected by the server: HTTP status 307" },
      {"oversized body",
       [](const RecordedRequest& request) {
         std::string padding(kMaxBodySize, ' ');
         return test::rpc_result(request, padding + "{\"Ok\":[]}");
       }, "Response body larger than 10485760 bytes"},
  };
  RpcServer server;
  PelloranApiRpcClient client = make_client(server.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.script);
    Result<std::string> result = client.call("m", "[]");
    ASSERT_FALSE(result.has_value());
    // The report shows the client's own text again as the one cause.
    ASSERT_EQ(result.error().causes().size(), 1u);
    EXPECT_EQ(result.error().message(),
              "JsonRpc failure: " + result.error().causes()[0]);
    std::string expected = std::string("JsonRpc failure: ") + c.message;
    if (c.whole) {
      EXPECT_EQ(result.error().message(), expected);
    } else {
      EXPECT_TRUE(result.error().message().starts_with(expected))
          << result.error().message();
    }
    server.answer([](const RecordedRequest& request) {
      return test::rpc_result(request, kEmptyOk);
    });
    ASSERT_TRUE(client.call("m", "[]").has_value()) << "client unusable";
  }
}

TEST(PelloranApiRpcClient, KeepsTheConnectionForTheNextCall) {
  RpcServer server;
  server.answer([](const RecordedRequest& request) {
    return test::rpc_result(request, kEmptyOk);
  });
  PelloranApiRpcClient client = make_client(server.url());
  ASSERT_TRUE(client.call("m", "[]").has_value());
  ASSERT_TRUE(client.call("m", "[]").has_value());
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

TEST(PelloranApiRpcClient, RefusesAnOversizedRequest) {
  RpcServer server;
  PelloranApiRpcClient client = make_client(server.url());
  Result<std::string> result =
      client.call("m", "[\"" + std::string(kMaxBodySize, 'a') + "\"]");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "JsonRpc failure: Request body larger than 10485760 bytes");
  EXPECT_TRUE(server.requests().empty());
}

// The cap holds whether or not the answer says its length: a chunked answer
// has no Content-Length for libcurl to refuse up front, so the client's own
// count must stop it. A body of exactly the cap is taken.
TEST(PelloranApiRpcClient, CapsTheAnswerBodyAtTenMebibytes) {
  constexpr std::size_t kCap = 10485760;
  static_assert(kMaxBodySize == kCap);
  struct Case {
    const char* name;
    std::size_t size;  // Of the whole body.
    bool chunked;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the cap, with length", kCap,     false, true },
      {"exactly the cap, chunked",     kCap,     true,  true },
      {"one byte more, with length",   kCap + 1, false, false},
      {"one byte more, chunked",       kCap + 1, true,  false},
      {"far past the cap, chunked",    3 * kCap, true,  false},
  };
  RpcServer server;
  PelloranApiRpcClient client = make_client(server.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer([&c](const RecordedRequest& request) {
      // A valid answer, padded with white space after the JSON.
      ScriptedAnswer answer = test::rpc_result(request, kEmptyOk);
      answer.body.resize(c.size, ' ');
      answer.chunked = c.chunked;
      return answer;
    });
    Result<std::string> result = client.call("m", "[]");
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, kEmptyOk);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "JsonRpc failure: Response body larger than 10485760 bytes");
    }
  }
}

TEST(PelloranApiRpcClient, TimesOutAndStaysUsable) {
  RpcServer server;
  PelloranApiRpcClient client =
      make_client(server.url(), std::chrono::milliseconds(300));
  server.answer([](const RecordedRequest& request) {
    ScriptedAnswer answer = test::rpc_result(request, kEmptyOk);
    answer.delay = std::chrono::seconds(10);
    return answer;
  });
  Result<std::string> result = client.call("m", "[]");
  ASSERT_FALSE(result.has_value());
  // The address and the limit, so the operator knows what waited for what.
  EXPECT_EQ(result.error().message(),
            "JsonRpc failure: Request timeout: no answer from " + server.url() +
                " within 300 ms");
  server.answer([](const RecordedRequest& request) {
    return test::rpc_result(request, kEmptyOk);
  });
  EXPECT_TRUE(client.call("m", "[]").has_value());
}

TEST(PelloranApiRpcClient, FailsOnATransportFault) {
  int port = 0;
  {
    RpcServer gone;
    port = gone.port();
  }
  PelloranApiRpcClient client =
      make_client("http://127.0.0.1:" + std::to_string(port) + "/rpc");
  Result<std::string> result = client.call("m", "[]");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with(
      "JsonRpc failure: Transport error: "));
  EXPECT_EQ(debug_text(result.error()).find(kKey), std::string::npos);
}

TEST(PelloranApiRpcClient, SharesOneClientAcrossThreads) {
  RpcServer server;
  server.answer([](const RecordedRequest& request) {
    return test::rpc_result(request, kEmptyOk);
  });
  PelloranApiRpcClient client = make_client(server.url());
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        if (!client.call("m", "[]")) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> ids;
  for (const RecordedRequest& request : server.requests()) {
    ids.insert(test::request_id(request));
  }
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kCallsEach});
  EXPECT_TRUE(ids.contains("0"));
  EXPECT_TRUE(ids.contains(std::to_string(kThreads * kCallsEach - 1)));
}

class TlsTest : public testing::Test {
 protected:
  // A TLS server with the test CA's certificate for this host, answering
  // every call with an empty list.
  std::unique_ptr<RpcServer> serve_empty_ok() const {
    auto server =
        std::make_unique<RpcServer>(pki_.server_cert, pki_.server_key);
    server->answer([](const RecordedRequest& request) {
      return test::rpc_result(request, kEmptyOk);
    });
    return server;
  }

  test::TempDir dir_;
  test::TestPki pki_ = test::make_test_pki(dir_);
};

TEST_F(TlsTest, TrustsOnlyTheStoreAndChecksTheHost) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    bool ok;
  };
  const Case cases[] = {
      {"test CA, this host",    pki_.server_cert,     pki_.server_key,     true },
      {"test CA, another host", pki_.other_host_cert, pki_.other_host_key,
       false                                                                    },
      {"untrusted CA",          pki_.untrusted_cert,  pki_.untrusted_key,  false},
  };
  test::TrustOnly trust(pki_.ca_cert);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server(c.cert, c.key);
    server.answer([](const RecordedRequest& request) {
      return test::rpc_result(request, kEmptyOk);
    });
    for (const std::string& url :
         {server.url(), server.localhost_url(),
          "HTTPS://LOCALHOST:" + std::to_string(server.port()) + "/rpc"}) {
      SCOPED_TRACE(url);
      PelloranApiRpcClient client = make_client(url);
      Result<std::string> result = client.call("m", "[]");
      ASSERT_EQ(result.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_TRUE(result.error().message().starts_with(
            "JsonRpc failure: Transport error: "));
      }
    }
    if (!c.ok) {
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(TlsTest, SkipsCertificatesItCannotParse) {
  std::string broken =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string bundle = dir_ / "bundle.pem";
  test::write_file(bundle, broken + test::read_file(pki_.ca_cert) + broken);
  test::TrustOnly trust(bundle);
  std::unique_ptr<RpcServer> server = serve_empty_ok();
  PelloranApiRpcClient client = make_client(server->url());
  Result<std::string> result = client.call("m", "[]");
  EXPECT_TRUE(result.has_value()) << debug_text(result.error());
}

TEST_F(TlsTest, PassesOverADanglingEntryOfTheCertDirectory) {
  std::string empty_bundle = dir_ / "empty.pem";
  test::write_file(empty_bundle, "");
  std::string certs = dir_ / "certs";
  ASSERT_EQ(::mkdir(certs.c_str(), 0700), 0);
  test::write_file(certs + "/1a2b3c4d.0", test::read_file(pki_.ca_cert));
  ASSERT_EQ(
      ::symlink((certs + "/gone.pem").c_str(), (certs + "/deadbeef.0").c_str()),
      0);
  test::TrustOnly trust(empty_bundle);
  ::setenv("SSL_CERT_DIR", certs.c_str(), 1);  // TrustOnly restores it.
  std::unique_ptr<RpcServer> server = serve_empty_ok();
  PelloranApiRpcClient client = make_client(server->url());
  Result<std::string> result = client.call("m", "[]");
  EXPECT_TRUE(result.has_value()) << debug_text(result.error());
}

TEST_F(TlsTest, ReadsTheStoreOnceAtCreation) {
  std::string bundle = dir_ / "bundle.pem";
  test::write_file(bundle, test::read_file(pki_.ca_cert));
  test::TrustOnly trust(bundle);
  std::unique_ptr<RpcServer> server = serve_empty_ok();
  PelloranApiRpcClient client = make_client(server->url());
  test::write_file(bundle, "");
  EXPECT_TRUE(client.call("m", "[]").has_value());
}

// The store's fault comes back as data; whoever must abort on it does
// (BuildClient.AnUnusableStoreEndsTheProcessWithItsOwnMessage).
TEST(PelloranApiRpcClient, ReturnsAnUnusableStoreAsATrustStoreError) {
  for (const test::UnusableStore& c : test::unusable_stores()) {
    SCOPED_TRACE(c.file);
    test::TrustOnly trust(c.file);
    std::expected<PelloranApiRpcClient, Error> client =
        PelloranApiRpcClient::create(kKey, "team-1", "https://127.0.0.1:9/rpc");
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), Kind::TrustStore);
    EXPECT_EQ(client.error().to_error().chain(),
              std::vector<std::string>{c.message});
    // Plain http needs no store.
    EXPECT_TRUE(
        PelloranApiRpcClient::create(kKey, "team-1", "http://127.0.0.1:9/rpc")
            .has_value());
  }
}

}  // namespace
}  // namespace tarnvik::pelloran_api_jrpc
