/*
 * Checks how rules served by vmalert are parsed, compared with the rules expected, and polled for
 * until they match or time runs out. The parsing and comparison are tested on their own with
 * tables of bodies and rule lists. The wait that uses them is then run against a scripted HTTP
 * server, which fixes status, body and delay, and against real vmalert processes that read rule
 * files from a temporary directory. Failures are compared as message chains: the outer message
 * first, then the last miss, then any deeper cause.
 */
#include "verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/e2e.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/rpc_server.hpp"
#include "support/rules.hpp"
#include "support/tls.hpp"
#include "support/vmalert.hpp"
#include "util/json_quote.hpp"
#include "util/signals.hpp"

namespace tarnvik::verify {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;

using test::make_rule;

// The expressions hold double quotes, so a rule matches only if its text survives quoting into
// JSON or YAML and parsing back.
const types::Rule kCpu = make_rule("CpuHigh", R"(cpu{_realm=~"a|b"} > 90)");
const types::Rule kMem = make_rule("MemHigh", R"(mem{_realm=~"b"} > 90)");
const types::Rule kDisk = make_rule("DiskFull", R"(disk{_realm=~"c"} > 95)");

// An /api/v1/rules answer with the group agent-metrics holding `rules`,
// beside a group of another name.
std::string answer_with(const std::vector<types::Rule>& rules) {
  // Stays empty for no rules, which makes the group's "rules" an empty array rather than null.
  std::string list;
  for (const types::Rule& r : rules) {
    if (!list.empty()) {
      list += ",";
    }
    // The name goes in between literal quotes as it is, so it must hold nothing that JSON escapes.
    // The expression has quotes of its own and goes through quoted(), which also supplies the
    // outer pair.
    list += R"({"state":"inactive","name":")" + r.alert + R"(","query":)" +
            json_quote::quoted(r.expr, json_quote::Form::json) +
            R"(,"duration":0})";
  }
  // The other group comes first and also has a CpuHigh, with the query "x". A reader that took the
  // first group, or merged all groups, would return that rule and fail the tests.
  return R"({"status":"success","data":{"groups":[)"
         R"({"name":"other","rules":[{"name":"CpuHigh","query":"x"}]},)"
         R"({"name":"agent-metrics","file":"/a/alerts.yml","rules":[)" +
         list + "]}]}}";
}

TEST(ServedRules, ReadsTheNamedGroupOnly) {
  // The result has three outcomes: an error for a body that can't be read, an empty optional when
  // the group is absent, and a list, possibly empty, when it is present.
  Result<std::optional<std::vector<ServedRule>>> got =
      served_rules(answer_with({kCpu, kMem}), "agent-metrics");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  // ElementsAre also fixes the order: rules come back as the answer lists them.
  EXPECT_THAT(**got, ElementsAre(ServedRule{"CpuHigh", kCpu.expr},
                                 ServedRule{"MemHigh", kMem.expr}));

  struct Case {
    const char* body;
    bool ok;
    // Looked at only when ok is true; the rows that fail to parse hold false as a filler.
    bool group;
  };
  // Missing and null "rules" both count as a present group, while an object in their place is an
  // error. The rule {} in group "x" does no harm because that group isn't the one asked for, but a
  // numeric name inside agent-metrics fails the whole answer.
  const Case cases[] = {
      {R"({"data":{"groups":[]}})",                                              true,  false},
      {R"({"data":{"groups":[{"name":"agent-metrics"}]}})",                      true,  true },
      {R"({"data":{"groups":[{"name":"agent-metrics","rules":null}]}})",         true,
       true                                                                                  },
      {R"({"data":{"groups":[{"name":"agent-metrics","rules":{}}]}})",           false,
       false                                                                                 },
      {R"({"data":{"groups":[{"name":"x","rules":[{}]}]}})",                     true,  false},
 // Only the whole name counts.
      {R"({"data":{"groups":[{"name":"agent-metrics-old","rules":[]}]}})",       true,
       false                                                                                 },
      {R"({"data":{"groups":[{"name":"agent-metric","rules":[]}]}})",            true,
       false                                                                                 },
      {R"({"data":{}})",                                                         false, false},
 // A vmalert without any group.
      {R"({"data":{"groups":null}})",                                            true,  false},
      {R"({"data":{"groups":[{"name":"agent-metrics","rules":[{"name":1}]}]}})",
       false,                                                                           false},
      {"<html>",                                                                 false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    got = served_rules(c.body, "agent-metrics");
    // Must be an ASSERT: it leaves the test when an error comes where a value was expected, before
    // got is dereferenced below.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->has_value(), c.group);
    }
  }
}

TEST(Mismatch, NamesTheFirstRuleThatDiffers) {
  using Served = std::optional<std::vector<ServedRule>>;
  // Wraps a list in a filled optional, so served({}) means a group without rules, which differs
  // from std::nullopt, no group at all.
  auto served = [](std::vector<ServedRule> rules) {
    return Served(std::move(rules));
  };
  const ServedRule cpu{"CpuHigh", kCpu.expr};
  const ServedRule mem{"MemHigh", kMem.expr};
  const std::string at = "vmalert at http://h:1 serves ";
  struct Case {
    const char* name;
    std::vector<types::Rule> expected;
    Served served;
    // An empty optional means that the served rules match.
    std::optional<std::string> cause;
  };
  // clang-format off
  const Case cases[] = {
      {"same, other order",          {kCpu, kMem}, served({mem, cpu}), std::nullopt},
      {"none expected, no group",    {},           std::nullopt,       std::nullopt},
      {"none expected, empty group", {},           served({}),         std::nullopt},
      {"one missing",
       {kCpu, kMem, kDisk},
       served({cpu, mem}),
       at + "2 rules of group agent-metrics, expected 3 (first missing: "
            "DiskFull)"},
      {"no group",
       {kCpu},
       std::nullopt,
       at + "0 rules of group agent-metrics, expected 1 (first missing: "
            "CpuHigh)"},
      {"old expression",
       {kCpu},
       served({{"CpuHigh", "cpu > 1"}}),
       at + "1 rule of group agent-metrics, expected 1 (CpuHigh has another "
            "expression)"},
      {"one too many",
       {kCpu},
       served({cpu, mem}),
       at + "2 rules of group agent-metrics, expected 1 (first unexpected: "
            "MemHigh)"},
      {"a duplicate counts",
       {kCpu, kCpu},
       served({cpu}),
       at + "1 rule of group agent-metrics, expected 2 (CpuHigh has another "
            "expression)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, the grammar of the count included: "1 rule" but "0 rules" and "2
    // rules". The address appears in it just as it was passed in.
    EXPECT_EQ(mismatch("http://h:1", c.expected, c.served), c.cause);
  }
}

// Misses keep it polling, every request goes to /api/v1/rules, and a
// trailing slash of the address is not doubled.
TEST(WaitForRules, PollsUntilTheRulesAreServed) {
  test::RpcServer server;
  // Atomic because the handler runs on the server's threads.
  std::atomic<int> seen{0};
  server.answer([&](const test::RecordedRequest&) {
    // n is the number of earlier requests. Requests 0 and 1 get a 503, 2 and 3 a good answer that
    // lacks MemHigh, and 4 the full set, so both kinds of miss are met twice before the match.
    int n = seen++;
    if (n < 2) {
      return test::ScriptedAnswer{503, "", milliseconds(0)};
    }
    if (n < 4) {
      return test::ScriptedAnswer{200, answer_with({kCpu}), milliseconds(0)};
    }
    // Listed in the reverse of the expected order, which must not matter.
    return test::ScriptedAnswer{200, answer_with({kMem, kCpu}),
                                milliseconds(0)};
  });
  // Four pauses of 50 ms come to about 200 ms, far inside the 20 s, so a slow machine doesn't turn
  // this into a time-out.
  Options options{server.url("/"), seconds(20), milliseconds(50)};
  Result<void> verified = wait_for_rules(options, {kCpu, kMem});
  ASSERT_TRUE(verified) << verified.error().chain().back();
  std::vector<test::RecordedRequest> requests = server.requests();
  // Exactly five: the two kinds of miss take four polls, and the first match ends the wait without
  // another.
  ASSERT_EQ(requests.size(), 5u);
  for (const test::RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/rules");
  }
}

TEST(WaitForRules, GivesUpAfterTheTimeoutWithTheLastMiss) {
  test::RpcServer wrong;
  wrong.answer(test::ScriptedAnswer{200, answer_with({kCpu}), milliseconds(0)});
  test::RpcServer broken;
  broken.answer(test::ScriptedAnswer{404, "no", milliseconds(0)});
  // A redirect is no answer, even with the right rules in its body.
  test::RpcServer moved;
  moved.answer(
      test::ScriptedAnswer{302, answer_with({kCpu, kMem}), milliseconds(0)});
  // Has to outlive the loop below, which polls its port expecting the connection to be refused.
  test::e2e::ClosedPort closed;
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string url;
    // The first two entries of the chain. What follows them, such as the reason a connection
    // failed, is left unchecked.
    std::vector<std::string> chain_start;
  };
  const Case cases[] = {
      {wrong.url(""),
       {"Failed to verify the reload of vmalert",
        "vmalert at " + wrong.url("") +
            " serves 1 rule of group agent-metrics, expected 2 (first "
            "missing: MemHigh)"}                                          },
      {broken.url(""),
       {"Failed to verify the reload of vmalert",
        "vmalert at " + broken.url("") + " answered with HTTP status 404"}},
      {moved.url(""),
       {"Failed to verify the reload of vmalert",
        "vmalert at " + moved.url("") + " answered with HTTP status 302"} },
      {refused,
       {"Failed to verify the reload of vmalert",
        "vmalert at " + refused + " did not answer"}                      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto start = std::chrono::steady_clock::now();
    Result<void> verified =
        wait_for_rules({c.url, seconds(1), milliseconds(100)}, {kCpu, kMem});
    // A loose upper bound: the time-out is 1 s, and the rest is room for the last poll and a busy
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(15));
    ASSERT_FALSE(verified);
    const std::vector<std::string>& chain = verified.error().chain();
    // Guards begin() + 2 below, which would run past the end of a shorter chain.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + 2),
              c.chain_start);
  }
  EXPECT_GE(wrong.requests().size(), 2u);  // It polled, not just looked.
}

// A poll gets at least a second, however little time is left: with 100 ms
// left it still hears an answer that takes 300 ms, and one started at the
// deadline (0 ms, which libcurl reads as no limit at all) still ends after
// that second instead of waiting for an answer 8 s away. Each makes one
// poll: the next would start past the deadline.
TEST(WaitForRules, APollNearTheDeadlineStillHearsTheAnswer) {
  struct Case {
    const char* what;
    // How long the server holds back its answer; the time-out beside it is what the wait is given.
    milliseconds delay;
    milliseconds timeout;
    const char* cause;
  };
  const Case cases[] = {
      {"100 ms left", milliseconds(300),  milliseconds(100),
       " answered with HTTP status 404"                                       },
      {"none left",   milliseconds(8000), milliseconds(0),   " did not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RpcServer slow;
    // A 404 makes the wait fail in both rows, so the cause tells them apart: a status if the
    // answer was heard, "did not answer" if the poll was cut off first.
    slow.answer(test::ScriptedAnswer{404, "no", c.delay});
    auto start = std::chrono::steady_clock::now();
    // With 10 s between polls and at most 100 ms to wait, a second poll can't start before the
    // deadline.
    Result<void> verified =
        wait_for_rules({slow.url(""), c.timeout, seconds(10)}, {kCpu});
    // Lies between the one second a poll is granted and the 8 s of the slow answer. It also fails
    // a wait that sleeps out the 10 s interval after its last poll.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    ASSERT_FALSE(verified);
    const std::vector<std::string>& chain = verified.error().chain();
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(
        std::vector<std::string>(chain.begin(), chain.begin() + 2),
        (std::vector<std::string>{"Failed to verify the reload of vmalert",
                                  "vmalert at " + slow.url("") + c.cause}));
    EXPECT_EQ(slow.requests().size(), 1u);
  }
}

// An answer is read up to 64 MiB; one byte more is refused as it arrives.
TEST(WaitForRules, RefusesAnAnswerPastTheSizeCap) {
  // 64 << 20 is 67108864, the number in the message expected below.
  constexpr std::size_t kCap = std::size_t{64} << 20;
  struct Case {
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {
      {kCap,     true },
      {kCap + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The rules expected, then white space up to the size.
    std::string body = answer_with({kCpu});
    // White space after the closing brace keeps the JSON valid, so both bodies hold the same rules
    // and differ by a single byte of length.
    body.resize(c.size, ' ');
    test::RpcServer server;
    server.answer(test::ScriptedAnswer{200, std::move(body), milliseconds(0)});
    // The 10 s interval is longer than the 5 s time-out, which keeps it to one transfer of the
    // large body.
    Result<void> verified =
        wait_for_rules({server.url(""), seconds(5), seconds(10)}, {kCpu});
    ASSERT_EQ(verified.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(verified.error().chain(),
                (std::vector<std::string>{
                    "Failed to verify the reload of vmalert",
                    "vmalert at " + server.url("") + " did not answer",
                    "answer larger than 67108864 bytes"}));
    }
  }
}

// One server and one answer serve both halves; only the trusted certificate changes, so a
// different outcome comes from the TLS check.
TEST(WaitForRules, VerifiesTheServerAgainstTheTrustStore) {
  test::TempDir dir;
  test::TestPki pki = test::make_test_pki(dir);
  test::RpcServer server(pki.server_cert, pki.server_key);
  server.answer(
      test::ScriptedAnswer{200, answer_with({kCpu}), milliseconds(0)});
  {
    // The inner scope ends this object before trust_other is made, so the two settings don't
    // overlap.
    test::TrustOnly trust(pki.ca_cert);
    Result<void> verified =
        wait_for_rules({server.url(""), seconds(5), milliseconds(100)}, {kCpu});
    EXPECT_TRUE(verified) << verified.error().chain().back();
  }
  test::TrustOnly trust_other(pki.untrusted_cert);
  // A time-out of 0 still makes one poll, which is enough to see the certificate refused.
  Result<void> verified =
      wait_for_rules({server.url(""), seconds(0), milliseconds(100)}, {kCpu});
  ASSERT_FALSE(verified);
  // causes() leaves out the outer message, so its entry 0 is what chain() holds at index 1.
  EXPECT_EQ(verified.error().causes()[0],
            "vmalert at " + server.url("") + " did not answer");
}

// Writes the rules as the single group agent-metrics, the name that the waits look for. The ASSERT
// leaves just this helper, and a calling test goes on after it.
void write_rules(const std::string& path,
                 const std::vector<types::Rule>& rules) {
  Result<std::string> yaml =
      types::to_yaml(types::AlertsYaml{{types::Alert{"agent-metrics", rules}}});
  ASSERT_TRUE(yaml);
  test::write_file(path, *yaml);
}

// The real vmalert: a reload by SIGHUP is seen, and so is a restart whose
// port refuses connections for a while.
TEST(WaitForRules, SeesARealVmalertReloadAndRestart) {
  test::TempDir dir;
  write_rules(dir / "alerts.yml", {kCpu, kMem});
  // Held by pointer so that the restart below can put a new process in its place.
  auto vmalert =
      std::make_unique<test::LiveVmalert>(dir / "*.yml", dir / "vmalert.log");
  ASSERT_GT(vmalert->port(), 0);
  const std::string url = vmalert->url();
  Options options{url, seconds(20), milliseconds(500)};
  // Confirms that the first rules are loaded before the file changes, so the next wait is about
  // the reload alone.
  ASSERT_TRUE(wait_for_rules(options, {kCpu, kMem}));

  // Again two rules, with DiskFull in place of MemHigh: the count stays the same, and only names
  // and expressions show that the reload happened. The file has to be in place before the signal
  // that makes vmalert read it.
  write_rules(dir / "alerts.yml", {kCpu, kDisk});
  ASSERT_EQ(::kill(vmalert->pid(), SIGHUP), 0);
  Result<void> reloaded = wait_for_rules(options, {kDisk, kCpu});
  EXPECT_TRUE(reloaded) << reloaded.error().chain().back();

  // Kept for the new process, since options still holds the URL with this port.
  const int port = vmalert->port();
  vmalert->stop();
  // Written after the stop, so the old process can't serve these rules and a match must come from
  // the new one.
  write_rules(dir / "alerts.yml", {kMem});
  // Sleeps a second while the main thread already polls, which gives the wait refused connections
  // to get through. It captures dir, vmalert and port by reference, so it must be joined before
  // they are used again or destroyed.
  std::thread restart([&] {
    std::this_thread::sleep_for(seconds(1));
    vmalert = std::make_unique<test::LiveVmalert>(dir / "*.yml",
                                                  dir / "vmalert.log", port);
  });
  Result<void> restarted = wait_for_rules(options, {kMem});
  // Comes before the check: leaving the test with the thread still joinable would end the whole
  // program.
  restart.join();
  EXPECT_TRUE(restarted) << restarted.error().chain().back();
}

TEST(WaitForRules, FailsWhenVmalertReadsAnotherDirectory) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "served");
  write_rules(dir / "served/alerts.yml", {kCpu, kMem});
  test::LiveVmalert vmalert(dir / "served/*.yml", dir / "vmalert.log");
  // The reload does take place, but it reads the same two rules again, so the wait has to fail on
  // what is served and not for want of a reload.
  ASSERT_EQ(::kill(vmalert.pid(), SIGHUP), 0);
  // The run deployed three rules elsewhere; vmalert keeps serving two.
  Result<void> verified = wait_for_rules(
      {vmalert.url(), seconds(3), milliseconds(500)}, {kCpu, kMem, kDisk});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain(),
            (std::vector<std::string>{
                "Failed to verify the reload of vmalert",
                "vmalert at " + vmalert.url() +
                    " serves 2 rules of group agent-metrics, expected 3 "
                    "(first missing: DiskFull)"}));
}

// The real vmalert serves an empty group's rules as null: an empty rule set
// is served as such.
TEST(WaitForRules, SeesARealVmalertServeAnEmptyGroup) {
  test::TempDir dir;
  write_rules(dir / "alerts.yml", {});
  test::LiveVmalert vmalert(dir / "*.yml", dir / "vmalert.log");
  ASSERT_GT(vmalert.port(), 0);
  // Nothing is expected here, so the empty group is a match and the wait succeeds.
  Result<void> verified =
      wait_for_rules({vmalert.url(), seconds(10), milliseconds(200)}, {});
  EXPECT_TRUE(verified) << verified.error().chain().back();
  // The same server with one rule expected: the null list is counted as 0 rules and reported as a
  // miss, not as an unreadable answer.
  verified =
      wait_for_rules({vmalert.url(), seconds(1), milliseconds(200)}, {kCpu});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().causes()[0],
            "vmalert at " + vmalert.url() +
                " serves 0 rules of group agent-metrics, expected 1 (first "
                "missing: CpuHigh)");
}

// User information in the address is sent as basic authentication, and
// every record and message shows the password as "***".
TEST(WaitForRules, SendsTheAddressCredentialsAndMasksThePassword) {
  test::TempDir dir;
  write_rules(dir / "alerts.yml", {kCpu});
  // Port 0 leaves the choice of port to the helper; the URLs below are built from the one it
  // reports.
  test::LiveVmalert vmalert(
      dir / "*.yml", dir / "vmalert.log", 0,
      {"-httpAuth.username=admin", "-httpAuth.password=S3cret-pw"});
  ASSERT_GT(vmalert.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(vmalert.port());
  // The user name stays readable and just the password is replaced, so both rows share this text
  // though their passwords differ.
  const std::string masked = "http://admin:***@" + host;
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> chain;  // Empty: verified.
  };
  const Case cases[] = {
      {"right password", "http://admin:S3cret-pw@" + host, {}     },
      {"wrong password",
       "http://admin:Wr0ng-pw@" + host,
       {"Failed to verify the reload of vmalert",
        "vmalert at " + masked + " answered with HTTP status 401"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, so that lines[0] below is the first record of this row's wait.
    test::LogCapture log;
    Result<void> verified =
        wait_for_rules({c.url, seconds(2), milliseconds(200)}, {kCpu});
    if (c.chain.empty()) {
      EXPECT_TRUE(verified) << verified.error().chain().back();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().chain(), c.chain);
    }
    std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "INFO tarnvik::verify: Waiting for vmalert at " +
                            masked + " to serve the new rules");
  }
}

// What the address holds of user information goes out as basic
// authentication, a user name alone too ("user:"); percent-escapes stand
// for their bytes. Without any, no authorization is sent.
TEST(WaitForRules, SendsWhatUserInformationTheAddressHolds) {
  test::RpcServer server;
  // Answers alike with or without credentials, so every row verifies on its first poll and what
  // was sent can be read from the recorded request.
  server.answer(
      test::ScriptedAnswer{200, answer_with({kCpu}), milliseconds(0)});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* what;
    std::string url;
    std::string authorization;  // base64 of "user:password"; "" for none.
  };
  // The escaped row shows the decoding: "ad%40min" becomes "ad@min" before encoding, so the header
  // carries "ad@min:pw". A user alone is sent with the colon and an empty password.
  const Case cases[] = {
      {"user and password", "http://admin:pw@" + host,    "Basic YWRtaW46cHc="},
      {"user alone",        "http://admin@" + host,       "Basic YWRtaW46"    },
      {"escaped user",      "http://ad%40min:pw@" + host, "Basic YWRAbWluOnB3"},
      {"none",              "http://" + host,             ""                  },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server is shared and its record grows from row to row, so the count is taken relative to
    // this one.
    std::size_t before = server.requests().size();
    Result<void> verified =
        wait_for_rules({c.url, seconds(2), milliseconds(50)}, {kCpu});
    ASSERT_TRUE(verified) << verified.error().chain().back();
    std::vector<test::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    // An absent header has to read as an empty string for the last row to match.
    EXPECT_EQ(requests.back().header("authorization"), c.authorization);
  }
}

// Once a stop is asked the wait ends after the poll under way, well before
// its time-out, with the last miss as its cause.
TEST(WaitForRules, EndsAtOnceWhenAStopIsAsked) {
  // Runs in a child process because the signal handling and the stop request hold for a whole
  // process and would otherwise reach the tests that follow.
  test::ChildResult child = test::run_in_child([] {
    // The server's threads are the child's own.
    test::RpcServer server;
    // Serves MemHigh while CpuHigh is expected, so no poll can succeed and just the stop or the 30
    // s can end the wait.
    server.answer(
        test::ScriptedAnswer{200, answer_with({kMem}), milliseconds(0)});
    // The handler must be in place before the raise, since SIGTERM by default ends the process.
    // The stop is thus already asked for when the wait begins. Exit status 10 tells a failed
    // set-up from a failed wait.
    if (!signals::install() || ::raise(SIGTERM) != 0) {
      std::exit(10);
    }
    auto start = std::chrono::steady_clock::now();
    Result<void> verified = wait_for_rules(
        {server.url("/"), seconds(30), milliseconds(50)}, {kCpu});
    auto took = std::chrono::steady_clock::now() - start;
    // The child reports through its output, which the parent compares: the outer message, then
    // "soon" for anything under 5 s, a wide margin below the 30 s time-out.
    std::printf("%s %s",
                verified ? "verified" : verified.error().message().c_str(),
                took < seconds(5) ? "soon" : "late");
    // Needed because _Exit below doesn't flush stdio buffers, and the text could be lost. _Exit
    // also skips destructors and exit handlers, those of the server included.
    std::fflush(stdout);
    std::_Exit(0);
  });
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(child.out, "Failed to verify the reload of vmalert soon");
}

}  // namespace
}  // namespace tarnvik::verify
