// The service's answers, end to end: errors, a service that is down, slow,
// hostile or behind a wrong certificate, and texts that must neither forge
// records nor lose their meaning on the way into vmalert.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rules/types.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/rpc_server.hpp"
#include "support/run_fixture.hpp"
#include "support/tls.hpp"
#include "support/vmalert.hpp"
#include "util/json_quote.hpp"

namespace tarnvik::test::e2e {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Nothing on the command line picks the kind of run. An alerts.yml already in the directory makes
// it an update, which asks for changes, and without one the run asks for the full set. The wrapper
// text in the report shows which way it went.
TEST_F(Run, ServiceErrorTextEndsTheRunWithNothingWritten) {
  struct Case {
    const char* name;
    bool update;
    const char* wrapper;
  };
  const Case cases[] = {
      {"update run", true,  "Failed to Update Config"      },
      {"full run",   false, "Failed to Generate New Config"},
  };
  // Both answers carry the same error, so a run fails alike whichever one it asks for, and only
  // the wrapper differs between the cases.
  serve_full(R"({"Err":"Teamspace ts-e2e-0042 is suspended"})");
  serve_changes(R"({"Err":"Teamspace ts-e2e-0042 is suspended"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The update case leaves its alerts.yml behind. Without this reset the full run would find it
    // and become an update too.
    std::filesystem::remove_all(alert_dir_);
    std::filesystem::create_directories(alert_dir_);
    if (c.update) {
      old_rules();
    }
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_THAT(o.err, testing::EndsWith(
                           std::string("\nError: ") + c.wrapper +
                           "\n\nCaused by:\n"
                           "    0: Teamspace ts-e2e-0042 is suspended\n"));
    // The whole listing is compared, so a leftover new_alerts.yml or .reload-pending fails the
    // case as well as a lost alerts.yml.
    EXPECT_EQ(entries(alert_dir_), c.update
                                       ? std::vector<std::string>{"alerts.yml"}
                                       : std::vector<std::string>{});
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  }
}

// No old rules are put in place, so both cases are full runs and share one wrapper text. They
// differ in how far the request gets: in the first it never arrives, in the second it arrives and
// is answered with status 500.
TEST_F(Run, UnreachableOrFailingServiceEndsTheRunWithItsCause) {
  test::e2e::ClosedPort closed;
  struct Case {
    const char* name;
    std::string url;
    const char* http_status;
  };
  const Case cases[] = {
      {"service down",
       "http://127.0.0.1:" + std::to_string(closed.port()) + "/rpc", nullptr},
      {"HTTP 500",     service_.url(),                               "500"  },
  };
  serve_full();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_["PELLORAN_API_JRPC_URL"] = c.url;
    // A null status leaves the service's settings untouched. The file written for the second case
    // is not removed, which is harmless to the first only because that case comes earlier and asks
    // another port.
    if (c.http_status != nullptr) {
      test::write_file(root_ / "service/http_status", c.http_status);
    }
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_THAT(o.err, HasSubstr("\nError: Failed to Generate New Config\n"));
    // The client's own description follows as the cause.
    EXPECT_THAT(o.err, HasSubstr("Caused by:"));
    EXPECT_THAT(entries(alert_dir_), IsEmpty());
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  }
  // Counted over both cases. Two or more would mean that the failed request was repeated, or that
  // the first case reached the fixture's service after all.
  EXPECT_THAT(requests(), testing::SizeIs(1));  // Only the HTTP 500 one.
}

TEST_F(Run, WaitsForASlowService) {
  serve_full();
  // The answer is held back for 1.5 s. A client that gave up sooner would fail the run, so the
  // full rule set below shows that it waited.
  test::write_file(root_ / "service/delay_ms", "1500");
  Outcome o = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(rules_of(live()),
              ElementsAre(kCpuAlphaBeta, kMemBeta, kAgentKilled));
}

// A URL that cannot be used ends the run with status 101, unlike a request that fails, which ends
// it with 1. The report then names the client that could not be created and not the update or the
// full run.
TEST_F(Run, BadServiceUrlAbortsBeforeAnyRequest) {
  // The first two URLs carry the live service's port, so if one of them were accepted after all,
  // its request could show up in requests() at the end.
  const std::string port = std::to_string(service_.port());
  struct Case {
    std::string url;
    const char* reason;
  };
  // clang-format off
  const Case cases[] = {
      {"ftp://127.0.0.1:" + port + "/rpc",
       "URL scheme not supported, expects 'http' or 'https'"},
      {"localhost:" + port + "/rpc",       "Invalid host"               },
      {"localhost/rpc",                    "relative URL without a base"},
  };
  // clang-format on
  serve_full();
  // No reset is needed between the cases: each one checks that the alert directory is still empty,
  // and the request and docker logs are checked once for all of them after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    env_["PELLORAN_API_JRPC_URL"] = c.url;
    Outcome o = run({"--alert-dir", alert_dir_});
    EXPECT_EQ(o.exit_code(), 101);
    EXPECT_THAT(o.err, HasSubstr("Failed to create PelloranAPI RPC Client: "
                                 "JsonRpc"));
    EXPECT_THAT(o.err, HasSubstr(c.reason));
    EXPECT_THAT(entries(alert_dir_), IsEmpty());
  }
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
}

// Service texts with control characters reach records and the report only
// in escaped form; the rule file keeps the real text.
TEST_F(Run, ServiceTextsCannotForgeRecordsOrDriveTheTerminal) {
  // The name as it is after JSON decoding, with a real line break. What follows the break copies a
  // record the run itself writes, time included, so printed unescaped it would pass for a second
  // reload.
  const std::string forged = "X\n09:00:00 [INFO] vmalert Container reloaded";
  old_rules();
  serve_changes(
      R"({"Ok":[[{"alert_id":1,"name":"X\n09:00:00 [INFO] vmalert Container )"
      R"(reloaded","title":"t","expr":"up{__FILTER__} == 0","summary":"s",)"
      R"("description":"d","realms":["alpha"]},)"
      R"({"alert_id":2,"name":"Y\r\u001b[2J","title":"t",)"
      R"("expr":"up{__FILTER__}","summary":"s","description":"d",)"
      R"("realms":["alpha"]}],[]]})");
  Outcome o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  const std::string file = test::read_file(log_file());
  for (const std::string& text : {o.out, file}) {
    std::vector<std::string> records = log_lines(text);
    EXPECT_THAT(records, testing::Contains("[INFO] Added alert X\\n09:00:00 "
                                           "[INFO] vmalert Container "
                                           "reloaded"));
    EXPECT_THAT(records, testing::Contains("[INFO] Added alert Y\\r\\x1b[2J"));
    // One is the run's own record of its reload. A forged line taken for a record would make it
    // two.
    EXPECT_EQ(std::count(records.begin(), records.end(),
                         "[INFO] vmalert Container reloaded"),
              1);
    EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  }
  // Every line of the log file is a record of its own.
  EXPECT_EQ(log_lines(file).size(), test::e2e::file_lines(log_file()).size());
  std::vector<std::string> names;
  for (const types::Rule& r : rules_of(live())) {
    names.push_back(r.alert);
  }
  // A superset, because the update merges into the old rules and their names may stay in the file.
  // The two new names must be there with their real line break, carriage return and escape
  // character.
  EXPECT_THAT(names,
              testing::IsSupersetOf({forged, std::string("Y\r\x1b[2J")}));

  serve_changes(
      R"({"Err":"suspended\u001b[2J\n09:00:00 [INFO] Replaced config"})");
  // The first run has deployed its own rules, so the old ones are put back and the second run
  // starts as an update from the known file.
  old_rules();
  o = run({"--alert-dir", alert_dir_});
  EXPECT_EQ(o.exit_code(), 1);
  // Matching the end of the report shows that the service's text stayed on one line: a real line
  // break in it would start a line of its own that looks like a record.
  EXPECT_THAT(o.err,
              testing::EndsWith(
                  "Error: Failed to Update Config\n\nCaused by:\n    0: "
                  "suspended\\x1b[2J\\n09:00:00 [INFO] Replaced config\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("\x1b")));
}

// Hostile realm names go through the container's real vmalert, a line break
// keeps its alert out, and the next run merges into the escaped list.
TEST_F(Run, HostileRealmsDeployAndMergeAcrossRuns) {
  // Decoded, the first realm is a"} or vector(1) > 0 or up{x=" and, put into the matcher as it is,
  // would close it and add a condition that is true at all times. The realms .* and c|d would
  // match more than their own names.
  serve_full(
      R"({"Ok":[{"alert_id":1,"name":"Inject","title":"t",)"
      R"("expr":"up{__FILTER__} == 0","summary":"s","description":"d",)"
      R"("realms":["a\"} or vector(1) > 0 or up{x=\"",".*","c|d"]},)"
      R"({"alert_id":2,"name":"Broken","title":"t","expr":"up{__FILTER__}",)"
      R"("summary":"s","description":"d","realms":["ok","two\nlines"]}]})");
  Outcome o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  // One bad realm drops the whole alert, its good realm "ok" included, yet the run goes on and
  // succeeds. The name is quoted in the record, so its line break cannot split the line.
  EXPECT_THAT(log_lines(o.err),
              testing::Contains("[ERROR] Left out alert Broken: realm name "
                                "\"two\\nlines\" holds a line break"));
  // Each realm is escaped twice, first for the regular expression and then for the quoted string
  // around it: c|d becomes c\|d and then c\\|d. Only the bars that join the realms stay bare, so
  // the list can be taken apart again.
  const std::string first =
      R"(up{_realm=~"a\"\\} or vector\\(1\\) > 0 or up\\{x=\"|\\.\\*|c\\|d"} == 0)";
  EXPECT_THAT(rules_of(live()), ElementsAre(rule("Inject", first, "s", "d")));
  EXPECT_EQ(in_container(), live());

  // The second run adds e|f and removes c|d and .*, all given unescaped. To find them the merge
  // has to undo the escaping of the deployed list; splitting it at every bar would cut c\\|d in
  // two.
  serve_changes(
      R"({"Ok":[[{"alert_id":1,"name":"Inject","title":"t",)"
      R"("expr":"up{__FILTER__} == 0","summary":"s","description":"d",)"
      R"("realms":["e|f"]}],[{"alert_id":1,"name":"Inject","title":"t",)"
      R"("expr":"up{__FILTER__} == 0","summary":"s","description":"d",)"
      R"("realms":["c|d",".*"]}]]})");
  o = run({"--alert-dir", alert_dir_});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_THAT(log_lines(o.out),
              testing::Contains("[INFO] Removed groups from alert Inject"));
  // Of the three realms deployed first, the one with the quotes is kept unchanged and e|f follows
  // it as e\\|f. A realm escaped a second time on the way through would show more backslashes
  // here.
  EXPECT_THAT(
      rules_of(live()),
      ElementsAre(rule(
          "Inject",
          R"(up{_realm=~"a\"\\} or vector\\(1\\) > 0 or up\\{x=\"|e\\|f"} == 0)",
          "s", "d")));
  EXPECT_EQ(in_container(), live());
}

// Answers no client may take: each ends the run with its cause, before
// anything is written.
TEST_F(Run, HostileServiceAnswersEndTheRunAndTouchNothing) {
  // The record lacks its closing brace on purpose: one case below appends a further member to it
  // and closes it there.
  const std::string record =
      R"({"alert_id":1,"name":"N","title":"t","expr":"up{__FILTER__}",)"
      R"("summary":"s","description":"d","realms":["a"])";
  // The brackets are balanced, so the JSON is well formed and its depth is the only reason to
  // refuse it. Both halves make about 200 kB, far below the 10485760 bytes at which a body counts
  // as too large.
  const std::string deep(100000, '[');
  const std::string deep_end(100000, ']');
  struct Case {
    const char* name;
    const char* misbehave;  // Or the answer below.
    std::string answer;
    const char* cause;  // Part of the report's cause.
  };
  const Case cases[] = {
      {"connection closed mid-body",             "cut",      "",              "transfer closed with"          },
      {"a body that never ends",                 "endless",  "",
       "Response body larger than 10485760 bytes"                                                             },
      {"a redirect",                             "redirect", "",              "HTTP status 302"               },
      {"deeply nested JSON in a skipped member", nullptr,
       R"({"Ok":[[)" + record + R"(,"extra":)" + deep + deep_end + "}],[]]}",
       "too deep"                                                                                             },
      {"deeply nested JSON as the answer",       nullptr,
       R"({"Ok":)" + deep + deep_end + "}",                                   "too deep"                      },
      {"invalid UTF-8 inside a string",          nullptr,
       R"({"Ok":[[{"alert_id":1,"name":"N)" + std::string("\xff\xfe") +
           R"(","title":"t","expr":"up{__FILTER__}","summary":"s",)"
           R"("description":"d","realms":["a"]}],[]]})",                      "not valid UTF-8"               },
      {"a lone surrogate escape",                nullptr,
       R"({"Ok":[[{"alert_id":1,"name":"N\ud800","title":"t",)"
       R"("expr":"up{__FILTER__}","summary":"s","description":"d",)"
       R"("realms":["a"]}],[]]})",                                            "Problem while parsing a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    old_rules();
    // Both files outlast a case. An old request log would spoil the count of one below, and an old
    // misbehave file would break the transfer in cases that are about the answer's content.
    std::filesystem::remove(root_ / "requests.log");
    std::filesystem::remove(root_ / "service/misbehave");
    // A misbehaving service is given a good answer, so the failure can come only from the way it
    // is sent.
    serve_changes(c.misbehave != nullptr ? fixture("changes.json") : c.answer);
    if (c.misbehave != nullptr) {
      test::write_file(root_ / "service/misbehave", c.misbehave);
    }
    auto start = std::chrono::steady_clock::now();
    Outcome o = run({"--alert-dir", alert_dir_});
    // The body that never ends would hold the run forever if the client waited for its end. The
    // bound is loose because it only has to tell a refusal from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(30));
    EXPECT_EQ(o.exit_code(), 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("\nError: Failed to Update Config\n\nCaused "
                                 "by:\n    0: "));
    EXPECT_THAT(plain_text(o.err), HasSubstr(c.cause));
    // Printed for passing cases too, since the check above matches only part of the cause.
    std::cout << "[ answer  ] " << c.name << ": "
              << o.err.substr(o.err.find("Caused by:")) << std::flush;
    // Asked once: a redirect is not followed.
    EXPECT_THAT(requests(), testing::SizeIs(1));
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
  }
  std::filesystem::remove(root_ / "service/misbehave");
}

// The service over TLS: only a certificate for this host, current and from
// a trusted CA, lets the run go on.
TEST_F(Run, ServiceCertificatesAreCheckedForHostAndTime) {
  test::TestPki pki = test::make_test_pki(root_);
  // Both variables are set so that the run trusts the test CA alone: the file names its
  // certificate, and the directory keeps the system's own certificates out.
  env_["SSL_CERT_FILE"] = pki.ca_cert;
  env_["SSL_CERT_DIR"] = root_ / "no-cert-dir";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    bool deploys;
    const char* reason;  // In the transport's words.
  };
  // Each refused certificate has its own expected reason, so a case that fails for another cause,
  // such as an expired certificate refused over its host name, does not pass.
  const Case cases[] = {
      {"certificate for this host",      pki.server_cert,     pki.server_key,     true,  ""                                               },
      {"certificate for another host",   pki.other_host_cert, pki.other_host_key,
       false,                                                                            "no alternative certificate subject name matches"},
      {"expired certificate",            pki.expired_cert,    pki.expired_key,    false,
       "certificate has expired"                                                                                                          },
      {"certificate of an untrusted CA", pki.untrusted_cert,  pki.untrusted_key,
       false,                                                                            "unable to get local issuer certificate"         },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    old_rules();
    // The first case deploys and leaves its docker calls and new rules behind. The refused cases
    // expect no docker log and the old alerts.yml, so both are reset every time.
    std::filesystem::remove(root_ / "docker.log");
    // A server takes its certificate when it is made, so each case starts its own and the run is
    // pointed at that server's URL.
    test::RpcServer server(c.cert, c.key);
    const std::string changes = fixture("changes.json");
    server.answer([&changes](const test::RecordedRequest& request) {
      return test::rpc_result(request, changes);
    });
    env_["PELLORAN_API_JRPC_URL"] = server.url();
    // A fresh process for the reload to signal. stop() tells how it ended: SIGHUP when a reload
    // reached it, SIGKILL when none did and stop() had to end it.
    test::e2e::ReloadTarget target(root_ / "vmalert.pid");
    Outcome o = run({"--alert-dir", alert_dir_});
    if (c.deploys) {
      ASSERT_EQ(o.exit_code(), 0) << o.err;
      EXPECT_THAT(rules_of(live()),
                  ElementsAre(kCpuAlphaBeta, kDiskGamma, kAgentKilled));
      EXPECT_EQ(target.stop(), SIGHUP);
      continue;
    }
    EXPECT_EQ(o.exit_code(), 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("\nError: Failed to Update Config\n\nCaused "
                                 "by:\n    0: JsonRpc failure: "));
    EXPECT_THAT(o.err, HasSubstr(c.reason));
    std::cout << "[ tls     ] " << c.name << ": "
              << o.err.substr(o.err.find("Caused by:")) << std::flush;
    // The client gives up during the handshake, before it sends a request, so the server has
    // recorded none.
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_EQ(live(), fixture("alerts.yml"));
    EXPECT_THAT(entries(alert_dir_), ElementsAre("alerts.yml"));
    EXPECT_FALSE(test::file_exists(root_ / "docker.log"));
    EXPECT_EQ(target.stop(), SIGKILL);
  }
}

// One rule as a live vmalert serves it.
struct Served {
  std::string name;
  std::string query;
  std::string summary;
  std::string description;
  // Compares all four fields, which is what lets ElementsAre match a whole rule at once.
  bool operator==(const Served&) const = default;
};

// GoogleTest prints a mismatch through this operator. PrintToString quotes and escapes the texts,
// so a differing line break or control character shows up in the message.
std::ostream& operator<<(std::ostream& out, const Served& s) {
  return out << "{" << testing::PrintToString(s.name) << ", "
             << testing::PrintToString(s.query) << ", "
             << testing::PrintToString(s.summary) << ", "
             << testing::PrintToString(s.description) << "}";
}

// The rules of group agent-metrics that `vmalert` serves, once it serves
// any (within 20 s).
std::vector<Served> served_rules(const test::LiveVmalert& vmalert) {
  // Asks again every 100 ms until an answer holds at least one rule. A refused connection, another
  // status, an unreadable body and an empty list all count as not ready yet, as vmalert may still
  // be starting.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The parser owns the memory its elements point into, and the next parse overwrites it. It
  // therefore lives outside the loop, and the texts are copied into strings before the function
  // returns.
  simdjson::dom::parser parser;
  while (std::chrono::steady_clock::now() < give_up) {
    httplib::Client client("127.0.0.1", vmalert.port());
    httplib::Result got = client.Get("/api/v1/rules");
    simdjson::dom::element answer;
    simdjson::dom::array groups;
    // The order matters: the result may be read only once it is known to hold a response. A
    // missing member comes back from get() as an error code, so such an answer just leads to
    // another try.
    if (got && got->status == 200 &&
        parser.parse(got->body).get(answer) == simdjson::SUCCESS &&
        answer["data"]["groups"].get(groups) == simdjson::SUCCESS) {
      std::vector<Served> rules;
      // Rules of all groups go into one list in the order served; the group's name is not looked
      // at.
      for (simdjson::dom::element group : groups) {
        for (simdjson::dom::element r : group["rules"].get_array()) {
          Served s;
          // value() throws when the member is missing or no string, so a rule without one of the
          // four texts fails the test and does not pass as an empty field.
          s.name = std::string(r["name"].get_string().value());
          s.query = std::string(r["query"].get_string().value());
          s.summary =
              std::string(r["annotations"]["summary"].get_string().value());
          s.description =
              std::string(r["annotations"]["description"].get_string().value());
          rules.push_back(std::move(s));
        }
      }
      if (!rules.empty()) {
        return rules;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The empty list returned after this also fails the caller's match, so a timeout shows up twice:
  // here with its reason and there as a mismatch.
  ADD_FAILURE() << "vmalert served no rules";
  return {};
}

// Texts a definition may hold, quotes, line breaks, "|", YAML indicators,
// vmalert's "%{NAME}" references and realms that try to close the matcher:
// the deployed rule, as our reader and as a live vmalert (whose environment
// holds the referenced variable) read it, is exactly the definition.
TEST_F(Run, HostileTextsDeployWithTheirExactMeaning) {
  struct Case {
    const char* what;
    std::string name;
    std::string expr;  // The template.
    std::string summary;
    std::string description;
    std::vector<std::string> realms;
    std::string query;  // The rule's expression, as written by hand.
  };
  const std::string huge = huge_text();
  // The queries are written out by hand so that they do not repeat the code under test. For the
  // realms a|b and c, the bar inside the first becomes \\| and the joining one stays bare, giving
  // a\\|b|c. A lone backslash is doubled for the regular expression and again for the string,
  // which makes four.
  const Case cases[] = {
      {"quotes",
       R"(Quote "double" and 'single')", R"(up{job="it's", __FILTER__} == 0)",
       R"(He said "hi" and 'bye')", R"('leading quote)",
       {"it's", R"(say "x")"},
       R"(up{job="it's", _realm=~"it's|say \"x\""} == 0)"                             },
      {"line breaks",
       "Two\nLines",                     "up{__FILTER__}\n  == 0",
       "first\nsecond",             "para\n\nbreak\n",
       {"lb"},
       "up{_realm=~\"lb\"}\n  == 0"                                                   },
      {"bars",
       "Pipe | name",                    "up{__FILTER__} == 0",
       "| starts with a pipe",      "ends with a pipe |",
       {"a|b", "c"},
       R"(up{_realm=~"a\\|b|c"} == 0)"                                                },
      {"YAML indicators",
       "&anchor *alias !tag",            "up{__FILTER__} > 0",
       ": colon first",             "key: value # hash",
       {"? question", "[x]", "{y}", "%z", "@at", "`tick`", "> fold", "- dash"},
       R"(up{_realm=~"\\? question|\\[x\\]|\\{y\\}|%z|@at|`tick`|> fold|- dash"} > 0)"},
      {"vmalert references",
       "Env %{TARNVIK_E2E_LEAK}",        R"(up{job="%{TARNVIK_E2E_LEAK}", __FILTER__} == 0)",
       "%{TARNVIK_E2E_LEAK}",       "100%{TARNVIK_E2E_LEAK}% and %{ spaced }\nnext",
       {"%{TARNVIK_E2E_LEAK}"},
       R"(up{job="%{TARNVIK_E2E_LEAK}", _realm=~"%\\{TARNVIK_E2E_LEAK\\}"} == 0)"     },
      {"a huge single string",
       "Huge",                           "up{__FILTER__}",
       "s",                         huge,
       {"h"},
       R"(up{_realm=~"h"})"                                                           },
      {"realms closing the matcher",
       "Closing",                        "up{__FILTER__} == 0",
       "s",                         "d",
       {R"(x"} or vector(1))", R"(\)", R"(")", ".*"},
       R"(up{_realm=~"x\"\\} or vector\\(1\\)|\\\\|\"|\\.\\*"} == 0)"                 },
  };
  // vmalert would put this in place of an unescaped reference.
  ::setenv("TARNVIK_E2E_LEAK", "leaked", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Quotes each text as a JSON string, so that the line breaks, quotes and backslashes of a case
    // reach the client as they stand in the table.
    auto q = [](const std::string& text) {
      return json_quote::quoted(text, json_quote::Form::json);
    };
    std::string realms;
    for (const std::string& realm : c.realms) {
      realms += (realms.empty() ? "" : ",") + q(realm);
    }
    serve_full(R"({"Ok":[{"alert_id":1,"name":)" + q(c.name) +
               R"(,"title":"t","expr":)" + q(c.expr) + R"(,"summary":)" +
               q(c.summary) + R"(,"description":)" + q(c.description) +
               R"(,"realms":[)" + realms + "]}]}");
    // Without this the previous case's alerts.yml would turn the run into an update, which does
    // not ask for the full answer set above.
    std::filesystem::remove_all(alert_dir_);
    Outcome o = run({"--alert-dir", alert_dir_});
    // The container's real vmalert accepted it.
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_THAT(rules_of(live()),
                ElementsAre(rule(c.name, c.query, c.summary, c.description)));
    // The reader above still finds the references in the rules, so the file must hold them in
    // another spelling. Written plainly, the name Env %{TARNVIK_E2E_LEAK} would be served as Env
    // leaked.
    EXPECT_THAT(live(), Not(HasSubstr("%{")));
    // A second vmalert, apart from the process the reload signals. It starts after the deployment
    // and reads the finished file, so it needs no reload of its own.
    test::LiveVmalert vmalert(alert_dir_ + "/alerts.yml",
                              root_ / "vmalert.log");
    EXPECT_THAT(served_rules(vmalert),
                ElementsAre(Served{c.name, c.query, c.summary, c.description}));
  }
  ::unsetenv("TARNVIK_E2E_LEAK");
  // SIGHUP and not SIGKILL: the runs above did signal the fixture's own process.
  EXPECT_EQ(vmalert_.stop(), SIGHUP);
}

}  // namespace
}  // namespace tarnvik::test::e2e
