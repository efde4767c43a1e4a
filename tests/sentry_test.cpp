#include "logging/sentry.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.hpp"
#include "logging/logger_internal.hpp"
#include "run_start.hpp"
#include "support/child.hpp"
#include "support/connect_proxy.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/sentry_stub.hpp"
#include "support/tls.hpp"

namespace tarnvik::sentry {
namespace {

using test::ChildResult;
using test::run_in_child;
using test::TempDir;

using test::Envelope;
using test::Received;
using test::SentryStub;
using test::split_envelope;

std::string field(simdjson::dom::element json, const char* key) {
  std::string_view value;
  if (json[key].get_string().get(value) != simdjson::SUCCESS) {
    ADD_FAILURE() << "no text field " << key;
    return "";
  }
  return std::string(value);
}

// What an event says, after checking the envelope around it.
struct SentEvent {
  std::string level;
  std::string message;
  std::string logger;
};

SentEvent check_envelope(const Received& received) {
  EXPECT_EQ(received.target, "/api/42/envelope/");
  EXPECT_EQ(received.auth,
            "Sentry sentry_version=7, sentry_client=tarnvik/2.0.1, "
            "sentry_key=pubkey");
  EXPECT_EQ(received.content_type, "application/x-sentry-envelope");
  Envelope envelope = split_envelope(received.body);
  simdjson::dom::parser header_parser;
  simdjson::dom::parser item_parser;
  simdjson::dom::parser payload_parser;
  simdjson::dom::element header;
  simdjson::dom::element item;
  simdjson::dom::element event;
  EXPECT_EQ(header_parser.parse(envelope.header).get(header),
            simdjson::SUCCESS);
  EXPECT_EQ(item_parser.parse(envelope.item).get(item), simdjson::SUCCESS);
  EXPECT_EQ(payload_parser.parse(envelope.payload).get(event),
            simdjson::SUCCESS)
      << envelope.payload;
  EXPECT_EQ(field(item, "type"), "event");
  std::uint64_t length = 0;
  EXPECT_EQ(item["length"].get_uint64().get(length), simdjson::SUCCESS);
  EXPECT_EQ(length, envelope.payload.size());

  std::string id = field(event, "event_id");
  EXPECT_EQ(field(header, "event_id"), id);
  // A version 4 UUID without dashes.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << id;
  EXPECT_TRUE(std::regex_match(
      field(event, "timestamp"),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(field(event, "platform"), "native");
  EXPECT_EQ(field(event, "release"), "tarnvik@2.0.1");
  simdjson::dom::element sdk;
  EXPECT_EQ(event["sdk"].get(sdk), simdjson::SUCCESS);
  EXPECT_EQ(field(sdk, "name"), "tarnvik");
  EXPECT_EQ(field(sdk, "version"), "2.0.1");
  return {field(event, "level"), field(event, "message"),
          field(event, "logger")};
}

log::Record record(log::Level level, std::string_view message,
                   std::string_view target) {
  return log::Record{level, target, message, "src/run.cpp", 7, 1};
}

TEST(ParseDsn, AcceptsKeyHostAndProjectOnly) {
  struct Case {
    const char* dsn;
    bool ok;
    const char* url;
    const char* auth_tail;  // After "sentry_client=tarnvik/2.0.1, ".
  };
  const Case cases[] = {
      {"https://key@o1.ingest.sentry.io/42",          true,
       "https://o1.ingest.sentry.io/api/42/envelope/",           "sentry_key=key"                      },
      {"http://key:secret@127.0.0.1:9000/sub/path/7", true,
       "http://127.0.0.1:9000/sub/path/api/7/envelope/",         "sentry_key=key, sentry_secret=secret"},
      {"HTTPS://key@Sentry.Example:443/5/",           true,
       "https://sentry.example/api/5/envelope/",                 "sentry_key=key"                      },
      {"http://key@[::1]:8080/3?x=1#f",               true,
       "http://[::1]:8080/api/3/envelope/",                      "sentry_key=key"                      },
      {"not a url",                                   false, "", ""                                    },
      {"ftp://key@host/1",                            false, "", ""                                    },
      {"https://host/1",                              false, "", ""                                    },
      {"https://:secret@host/1",                      false, "", ""                                    },
      {"https://key@host",                            false, "", ""                                    },
      {"https://key@host/",                           false, "", ""                                    },
      {"https://key@/1",                              false, "", ""                                    },
      {"https://key@host:99999/1",                    false, "", ""                                    },
      {"https://key@host:8x/1",                       false, "", ""                                    },
      {"https://key@ho st/1",                         false, "", ""                                    },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    Result<Dsn> dsn = parse_dsn(c.dsn);
    ASSERT_EQ(dsn.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(dsn->envelope_url(), c.url);
      EXPECT_EQ(dsn->auth_header(),
                std::string("Sentry sentry_version=7, "
                            "sentry_client=tarnvik/2.0.1, ") +
                    c.auth_tail);
    } else {
      EXPECT_FALSE(dsn.error().message().empty());
    }
  }
}

// The same failure groups as one issue: the numbers it names (timings,
// counts, ports) are left out, the texts around them kept.
TEST(Fingerprint, KeepsTheFixedTextsAndLeavesOutNumbers) {
  struct Case {
    const char* message;
    std::vector<std::string> fingerprint;
  };
  const Case cases[] = {
      {"Run failed: Failed to connect to 127.0.0.1 port 4711 after 0 ms",
       {"tarnvik",
        "Run failed: Failed to connect to <n>.<n>.<n>.<n> port <n> "
        "after <n> ms"}                                                                                        },
      {"Warning and error records that did not reach Sentry: 60",
       {"tarnvik", "Warning and error records that did not reach Sentry: <n>"}                                 },
      {"Run stopped by SIGTERM",                                          {"tarnvik", "Run stopped by SIGTERM"}},
      {"",                                                                {"tarnvik", ""}                      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(fingerprint("tarnvik", c.message), c.fingerprint);
  }
  EXPECT_EQ(fingerprint("tarnvik::docker", "after 0 ms"),
            fingerprint("tarnvik::docker", "after 1234 ms"));
  EXPECT_NE(fingerprint("tarnvik::docker", "after 0 ms"),
            fingerprint("tarnvik", "after 0 ms"));
}

// The client gives each event its host and tags unless the event has its
// own; a fingerprint goes out as given; empty fields are left out.
TEST(EventJson, CarriesServerNameTagsAndFingerprint) {
  SentryStub stub;
  stub.start();
  Result<Dsn> dsn = parse_dsn(stub.dsn());
  ASSERT_TRUE(dsn);
  ClientOptions options{*dsn, "tarnvik@2.0.1", std::chrono::milliseconds(2000),
                        "host-7", Tags{{"alert_dir", "/srv/rules"}}};
  Client client(options);
  Event plain = make_event("error", "failed after 3 ms", "tarnvik");
  plain.fingerprint = fingerprint("tarnvik", plain.message);
  client.capture_event(plain);
  Event own = make_event("warning", "w", "tarnvik");
  own.server_name = "elsewhere";
  client.capture_event(own);
  ASSERT_TRUE(client.flush(std::chrono::seconds(5)));
  std::vector<Received> received = stub.received();
  ASSERT_EQ(received.size(), 2u);
  simdjson::dom::parser parser;
  simdjson::dom::element first;
  ASSERT_EQ(parser.parse(split_envelope(received[0].body).payload).get(first),
            simdjson::SUCCESS);
  EXPECT_EQ(field(first, "server_name"), "host-7");
  EXPECT_EQ(field(first["tags"], "alert_dir"), "/srv/rules");
  simdjson::dom::array print;
  ASSERT_EQ(first["fingerprint"].get_array().get(print), simdjson::SUCCESS);
  std::vector<std::string> parts;
  for (simdjson::dom::element part : print) {
    parts.emplace_back(std::string_view(part.get_string()));
  }
  EXPECT_EQ(parts,
            (std::vector<std::string>{"tarnvik", "failed after <n> ms"}));
  simdjson::dom::parser second_parser;
  simdjson::dom::element second;
  ASSERT_EQ(
      second_parser.parse(split_envelope(received[1].body).payload).get(second),
      simdjson::SUCCESS);
  EXPECT_EQ(field(second, "server_name"), "elsewhere");
  EXPECT_EQ(second["fingerprint"].error(), simdjson::NO_SUCH_FIELD);
  // Without options or own fields, none of the three appears.
  std::string bare = event_json(make_event("error", "x", "tarnvik"), "r");
  EXPECT_EQ(bare.find("server_name"), std::string::npos);
  EXPECT_EQ(bare.find("tags"), std::string::npos);
  EXPECT_EQ(bare.find("fingerprint"), std::string::npos);
}

// The Sentry member alone, behind its threshold as a run has it.
std::unique_ptr<logger::CombinedLogger> sentry_only(std::string_view dsn) {
  std::vector<logger::Entry> members;
  members.push_back(logger::make_sentry_logger(dsn));
  return std::make_unique<logger::CombinedLogger>(std::move(members));
}

TEST(SentryLogger, SendsWarningsAndErrorsAsEnvelopes) {
  SentryStub stub;
  stub.start();
  // Two loggers, as two set-ups would build them: both carry the release.
  std::unique_ptr<logger::CombinedLogger> first = sentry_only(stub.dsn());
  std::unique_ptr<logger::CombinedLogger> second = sentry_only(stub.dsn());
  first->log(record(log::Level::info, "not sent", "tarnvik"));
  first->log(record(log::Level::trace, "not sent", "tarnvik"));
  first->log(
      record(log::Level::warn, "disk at 93%", "tarnvik::config_handler"));
  first->flush();
  second->log(record(log::Level::error, "a \"quoted\"\tt\xc3\xa9xt\nline \xff",
                     "tarnvik::docker"));
  second->flush();

  std::vector<Received> received = stub.received();
  ASSERT_EQ(received.size(), 2u);
  SentEvent warning = check_envelope(received[0]);
  EXPECT_EQ(warning.level, "warning");
  EXPECT_EQ(warning.message, "disk at 93%");
  EXPECT_EQ(warning.logger, "tarnvik::config_handler");
  SentEvent error = check_envelope(received[1]);
  EXPECT_EQ(error.level, "error");
  // A byte that is not UTF-8 is replaced; the JSON stays valid.
  EXPECT_EQ(error.message, "a \"quoted\"\tt\xc3\xa9xt\nline \xef\xbf\xbd");
  EXPECT_EQ(error.logger, "tarnvik::docker");
}

TEST(SentryClient, HoldsBackWhileTheServerAsksToWait) {
  SentryStub stub(429, "60");
  stub.start();
  Result<Dsn> dsn = parse_dsn(stub.dsn());
  ASSERT_TRUE(dsn);
  Client client(ClientOptions{
      *dsn, "tarnvik@2.0.1", std::chrono::milliseconds(2000), "", {}});
  client.capture_event(make_event("error", "first", "tarnvik"));
  EXPECT_TRUE(client.flush(std::chrono::seconds(10)));
  client.capture_event(make_event("error", "second", "tarnvik"));
  EXPECT_TRUE(client.flush(std::chrono::seconds(10)));
  ASSERT_EQ(stub.received().size(), 1u);
  EXPECT_NE(stub.received()[0].body.find("\"first\""), std::string::npos);
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(SentryClient, KeepsTransportFailuresInside) {
  Result<Dsn> dsn = parse_dsn(
      "http://pubkey@127.0.0.1:" + std::to_string(closed_port()) + "/42");
  ASSERT_TRUE(dsn);
  Client client(ClientOptions{
      *dsn, "tarnvik@2.0.1", std::chrono::milliseconds(2000), "", {}});
  // Each failed attempt is over well within the wait, and the sender is
  // still there for the next event.
  client.capture_event(make_event("error", "nobody listens", "tarnvik"));
  EXPECT_TRUE(client.flush(std::chrono::seconds(10)));
  client.capture_event(make_event("error", "still fine", "tarnvik"));
  EXPECT_TRUE(client.flush(std::chrono::seconds(10)));
}

// Sets the proxy variables libcurl reads for https to `proxy` (none when it
// is empty) while it lives, and clears the ones that would exempt a host;
// restores them all.
class HttpsProxyVariables {
 public:
  explicit HttpsProxyVariables(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr
                                    ? std::optional<std::string>(value)
                                    : std::nullopt);
      ::unsetenv(name);
    }
    if (!proxy.empty()) {
      ::setenv("https_proxy", proxy.c_str(), 1);
      ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    }
  }
  ~HttpsProxyVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  HttpsProxyVariables(const HttpsProxyVariables&) = delete;
  HttpsProxyVariables& operator=(const HttpsProxyVariables&) = delete;

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY",
                                           "all_proxy",   "ALL_PROXY",
                                           "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Straight to Sentry, and through the proxy the environment names for
// https, where the server is still verified at the far end of the tunnel.
TEST(SentryClient, VerifiesTheServerCertificate) {
  TempDir dir;
  test::TestPki pki = test::make_test_pki(dir);
  test::TrustOnly trust(pki.ca_cert);
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    std::size_t delivered;
  };
  const Case cases[] = {
      {"signed by the trusted CA", pki.server_cert,     pki.server_key,     1},
      {"signed by an unknown CA",  pki.untrusted_cert,  pki.untrusted_key,  0},
      {"for another host",         pki.other_host_cert, pki.other_host_key, 0},
  };
  for (const Case& c : cases) {
    for (bool proxied : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (proxied ? ", through a proxy" : ""));
      test::ConnectProxy proxy;
      HttpsProxyVariables variables(proxied ? proxy.url() : "");
      SentryStub stub(c.cert, c.key);
      stub.start();
      std::unique_ptr<logger::CombinedLogger> sentry = sentry_only(stub.dsn());
      sentry->log(record(log::Level::warn, "over TLS", "tarnvik"));
      sentry->flush();
      EXPECT_EQ(stub.received().size(), c.delivered);
      std::vector<std::string> tunnelled;
      if (proxied) {
        tunnelled.push_back("CONNECT 127.0.0.1:" + std::to_string(stub.port()) +
                            " HTTP/1.1");
      }
      EXPECT_EQ(proxy.requests(), tunnelled);
    }
  }
}

// The sender trusts what the service client trusts: the store as the
// trust-store reader reads it (broken blocks passed over), once, when the
// client is built, and nothing when it cannot be read.
TEST(SentryClient, TrustsTheStoreReadWhenItIsBuilt) {
  TempDir dir;
  test::TestPki pki = test::make_test_pki(dir);
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string bundle = dir / "bundle.pem";
  struct Case {
    const char* what;
    std::string store;
    bool emptied_after_build;
    std::size_t delivered;
  };
  const Case cases[] = {
      {"the CA between broken blocks",
       broken + test::read_file(pki.ca_cert) + broken,                           false, 1},
      {"a store emptied once the client is built", test::read_file(pki.ca_cert),
       true,                                                                            1},
      {"a store with no certificate",              "",                           false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(bundle, c.store);
    test::TrustOnly trust(bundle);
    SentryStub stub(pki.server_cert, pki.server_key);
    stub.start();
    Result<Dsn> dsn = parse_dsn(stub.dsn());
    ASSERT_TRUE(dsn);
    Client client(ClientOptions{
        *dsn, "tarnvik@2.0.1", std::chrono::milliseconds(2000), "", {}});
    if (c.emptied_after_build) {
      test::write_file(bundle, "");
    }
    client.capture_event(make_event("warning", "over TLS", "tarnvik"));
    EXPECT_TRUE(client.flush(std::chrono::seconds(10)));
    EXPECT_EQ(stub.received().size(), c.delivered);
    EXPECT_EQ(client.unsent(), 1 - c.delivered);
  }
}

// In a child: the settings of a run with this Sentry link (none if null)
// and every request through `proxy` (if not empty), set-up, then `body`.
// `in_parent` runs once the child does (a stub starts serving there).
ChildResult run_with_sentry(const TempDir& dir, const char* sentry_link,
                            const std::function<void()>& body,
                            const std::function<void()>& in_parent,
                            const std::string& proxy = "") {
  return run_in_child(
      [&] {
        if (!proxy.empty()) {
          ::setenv("all_proxy", proxy.c_str(), 1);
          ::setenv("http_proxy", proxy.c_str(), 1);
          ::unsetenv("no_proxy");
          ::unsetenv("NO_PROXY");
        }
        ::unsetenv("TERM");
        ::setenv("LOG_FILE_DIR", (dir / "logs").c_str(), 1);
        ::setenv("BACKUP_FILE_DIR", (dir / "backup").c_str(), 1);
        ::setenv("JWT_SIGNING_KEY", "k", 1);
        ::setenv("PUBLIC_TEAMSPACE_ID", "t", 1);
        ::setenv("PELLORAN_API_JRPC_URL", "http://127.0.0.1:1/rpc", 1);
        if (sentry_link != nullptr) {
          ::setenv("SENTRY_LINK", sentry_link, 1);
        } else {
          ::unsetenv("SENTRY_LINK");
        }
        // A hang at exit fails the test instead of stalling it.
        ::alarm(20);
        test::setup_logging_from_env();
        body();
      },
      in_parent);
}

TEST(SetupLogging, EventLeavesEvenWhenTheRunEndsAtOnce) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  struct Case {
    const char* what;
    std::function<void()> ending;
    int status;
  };
  const Case cases[] = {
      {"return from main", [] { std::exit(0); },                              0  },
      {"error report",     [] { std::exit(1); },                              1  },
      {"abort",            [] { fatal("Required ENV_VAR JWT_SIGNING_KEY"); }, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A slow answer keeps each event in the client for a while, as a
    // distant server would; without a flush at exit only the first leaves.
    SentryStub stub(200, "", std::chrono::milliseconds(50));
    std::string dsn = stub.dsn();
    ChildResult child = run_with_sentry(
        dir, dsn.c_str(),
        [&] {
          log::warn("tarnvik", "Generating New Config {}", 1);
          log::info("tarnvik", "not sent");
          log::error("tarnvik", "Failed {}", 2);
          log::warn("tarnvik::docker", "last {}", 3);
          c.ending();
        },
        [&] { stub.start(); });
    EXPECT_EQ(child.exit_status, c.status) << child.err;
    std::vector<Received> received = stub.received();
    // The info records ("Logger Initiated" too) stay at home.
    ASSERT_EQ(received.size(), 3u);
    const SentEvent expected[] = {
        {"warning", "Generating New Config 1", "tarnvik"        },
        {"error",   "Failed 2",                "tarnvik"        },
        {"warning", "last 3",                  "tarnvik::docker"},
    };
    for (std::size_t i = 0; i < received.size(); ++i) {
      SentEvent event = check_envelope(received[i]);
      EXPECT_EQ(event.level, expected[i].level);
      EXPECT_EQ(event.message, expected[i].message);
      EXPECT_EQ(event.logger, expected[i].logger);
    }
  }
}

TEST(SetupLogging, EmptySentryLinkSendsNothing) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  struct Case {
    const char* what;
    const char* sentry_link;
    std::size_t received;
  };
  // Every request goes through the stub as a proxy, so a request to any
  // address would show up there; the valid link shows that it does.
  const Case cases[] = {
      {"unset",               nullptr,                           0},
      {"empty",               "",                                0},
      {"valid, as a control", "http://pubkey@sentry.invalid/42", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    SentryStub stub;
    std::string proxy = "http://127.0.0.1:" + std::to_string(stub.port());
    ChildResult child = run_with_sentry(
        dir, c.sentry_link,
        [&] {
          log::warn("tarnvik", "careful");
          log::error("tarnvik", "broken");
        },
        [&] { stub.start(); }, proxy);
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_NE(child.err.find("[ERROR] broken"), std::string::npos);
    EXPECT_EQ(stub.received().size(), c.received * 2);
  }
}

// A crash inside a logging call (here a message too long to copy, on a
// worker thread) ends the run through the terminate hook and fatal(); the
// exit flush then runs on the thread that is still inside the Sentry member.
TEST(SetupLogging, ExitAfterACrashInsideALogCallStillFlushes) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "UBSan stops at the impossible length before it throws";
#endif

  TempDir dir;
  SentryStub stub;
  std::string dsn = stub.dsn();
  ChildResult child = run_with_sentry(
      dir, dsn.c_str(),
      [] {
        std::set_terminate([] { fatal("terminate called"); });
        log::warn("tarnvik", "before the crash");
        std::thread([] {
          static const char text[] = "x";
          std::string_view too_long(text, std::string().max_size() + 1);
          log::emit(log::Level::error, "tarnvik", too_long,
                    std::source_location::current());
        }).join();
      },
      [&] { stub.start(); });
  EXPECT_EQ(child.exit_status, 101) << child.err;
  EXPECT_NE(child.err.find("terminate called"), std::string::npos);
  std::vector<Received> received = stub.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(check_envelope(received[0]).message, "before the crash");
}

// The warning records of terminal output, without their time of day.
std::vector<std::string> warnings(const std::string& text) {
  std::vector<std::string> found;
  for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.size() > 9 && line.substr(9).starts_with("[WARN] ")) {
      found.push_back(line.substr(9));
    }
  }
  return found;
}

// An exception that escapes (from a worker thread, or through a frame that
// may not throw) is a crash report with status 101 once the run's hooks are
// in, and what was queued for Sentry still leaves at the exit.
TEST(InstallHooks, AnEscapingExceptionIsACrashThatStillSendsQueuedEvents) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  struct Case {
    const char* what;
    std::function<void()> escape;
    const char* message;
  };
  const Case cases[] = {
      {"from a worker thread",
       [] {
         std::thread([] { throw std::runtime_error("worker gave up"); }).join();
       },                                                                                  "worker gave up"},
      {"through a frame that may not throw",
       [] {
         void (*const volatile thrower)() = [] {
           throw std::logic_error("no way out");
         };
         [thrower]() noexcept { thrower(); }();
       },                                                                                  "no way out"    },
      {"not a std::exception",               [] { std::thread([] { throw 42; }).join(); },
       "unknown exception"                                                                                 },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A slow answer keeps the event queued until the exit.
    SentryStub stub(200, "", std::chrono::milliseconds(50));
    std::string dsn = stub.dsn();
    ChildResult child = run_with_sentry(
        dir, dsn.c_str(),
        [&] {
          run_start::install_hooks();
          log::warn("tarnvik", "before the crash");
          c.escape();
        },
        [&] { stub.start(); });
    EXPECT_EQ(child.exit_status, 101) << child.err;
    EXPECT_NE(child.err.find(std::string("The application panicked "
                                         "(crashed).\nMessage:  ") +
                             c.message + "\n"),
              std::string::npos)
        << child.err;
    std::vector<Received> received = stub.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(check_envelope(received[0]).message, "before the crash");
  }
}

// A listener that never answers: the event is mid-request when the run
// ends, and the exit neither waits for the transfer nor crashes under it;
// the last warning counts it as not sent.
TEST(SetupLogging, ExitDoesNotWaitForAnUnansweredRequest) {
  if (test::logger_installed()) {
    GTEST_SKIP() << "needs a process without a logger; run it under ctest";
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::string dsn =
      "http://pubkey@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
      "/42";

  TempDir dir;
  ChildResult child = run_with_sentry(
      dir, dsn.c_str(), [] { log::warn("tarnvik", "never answered"); }, [] {});
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(child.err.find("panicked"), std::string::npos) << child.err;
  EXPECT_THAT(warnings(child.out),
              testing::ElementsAre("[WARN] never answered",
                                   "[WARN] Warning and error records that did "
                                   "not reach Sentry: 1"));

  // The request did go out: it waits, unanswered, in the listener's queue.
  int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  ASSERT_GE(connection, 0);
  char buffer[64] = {};
  ssize_t got = ::read(connection, buffer, sizeof buffer - 1);
  EXPECT_THAT(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
              testing::StartsWith("POST /api/42/envelope/ "));
  ::close(connection);
  ::close(listener);
}

// What Sentry did not take is told to the other members, and not to Sentry
// itself; each loss once.
TEST(CombinedLogger, FlushReportsEventsThatDidNotReachSentry) {
  struct Case {
    int status;
    bool lost;
    std::size_t received;  // Requests Sentry saw.
  };
  const Case cases[] = {
      {200, false, 3},
      {500, true,  3}, // Refused, one by one.
      {429, true,  1}, // The first answer holds back the rest.
  };
  constexpr std::size_t kRecords = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SentryStub stub(c.status, c.status == 429 ? "60" : "");
    stub.start();
    TempDir dir;
    std::FILE* out = std::fopen((dir / "out").c_str(), "w+");
    ASSERT_NE(out, nullptr);
    std::vector<logger::Entry> members;
    members.push_back(logger::make_sentry_logger(stub.dsn()));
    members.push_back(
        {log::Level::info,
         std::make_unique<logger::TerminalLogger>(out, out, false)});
    logger::CombinedLogger combined(std::move(members));
    for (std::size_t i = 0; i < kRecords; ++i) {
      combined.log(
          log::Record{log::Level::error, "tarnvik", "failed", "f.cpp", 1, 1});
      // One at a time, so a 429 has come back before the next.
      combined.flush();
    }
    combined.flush();
    std::fclose(out);
    std::vector<std::string> lines = warnings(test::read_file(dir / "out"));
    std::size_t total = 0;
    for (const std::string& line : lines) {
      ASSERT_TRUE(
          line.starts_with("[WARN] Warning and error records that did "
                           "not reach Sentry: "))
          << line;
      total += std::stoul(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(total, c.lost ? kRecords : 0u);
    EXPECT_EQ(stub.received().size(), c.received);
  }
}

}  // namespace
}  // namespace tarnvik::sentry
