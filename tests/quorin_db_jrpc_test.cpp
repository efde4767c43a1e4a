/*
 * Checks how alert records get from a JSON-RPC answer into AlertGroups values, and which error
 * text comes out when they can't. Some tests call through a client to a scripted RpcServer; others
 * hand JSON text straight to the decoders, and the last test holds both routes to the same
 * outcome. record() builds the expected value and record_json() the matching JSON, so the fixed
 * texts in the two must stay equal. A record may arrive as an object with named members or as an
 * array of seven values in field order, and the cases use both forms. TextStore and dump() are
 * tested on their own, without a server.
 */
#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pelloran_api_jrpc/answer.hpp"
#include "support/files.hpp"
#include "support/rpc_server.hpp"
#include "util/json_quote.hpp"

namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {
namespace {

using test::RecordedRequest;
using test::RpcServer;

// Every text kept stays as it was while more are kept, across blocks and
// past a block's size, and when the store moves.
TEST(TextStore, KeptTextsStayWhileMoreAreKept) {
  std::vector<std::string> texts;
  // Room for the 20,000 short texts and the three added after the loop.
  texts.reserve(20003);
  for (int i = 0; i < 20000; ++i) {
    texts.push_back("text \"" + std::to_string(i) + "\"");
  }
  // One text far larger than its neighbours, then an empty one, then a short one: the store has to
  // carry on with ordinary texts after both special sizes.
  texts.emplace_back(100000, 'x');
  texts.emplace_back();
  texts.emplace_back("after the large one");
  quorin_db::data::TextStore store;
  // Holds what keep() returned for each text, in the same order as `texts`, so that equal indexes
  // belong together below.
  std::vector<std::string_view> kept;
  kept.reserve(texts.size());
  for (const std::string& text : texts) {
    kept.push_back(store.keep(text));
  }
  // The move comes before any comparison, so every view is read after its store has changed hands.
  // This passes only if the kept characters stay at their addresses; texts held inside the store
  // object itself would leave views into the moved-from one.
  quorin_db::data::TextStore moved = std::move(store);
  ASSERT_EQ(kept.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // ASSERT rather than EXPECT: one broken block could spoil thousands of texts, and the first
    // bad index is enough to go on.
    ASSERT_EQ(kept[i], texts[i]) << i;
  }
}

// The four fixed texts are the same as in record_json() and in the JSON written out by hand in
// these tests. Changing one here without the others makes the comparisons fail. Callers choose
// just the id, the name and the realms.
AlertGroups record(std::int64_t id, std::string name,
                   std::vector<std::string> realms) {
  return AlertGroups{.alert_id = id,
                     .name = std::move(name),
                     .title = "t",
                     .expr = "e",
                     .summary = "s",
                     .description = "d",
                     .realms = std::move(realms)};
}

// The expected content of alerts_result.json, in the file's order; edit the two together. The
// records cover a negative id, the largest signed 64-bit id, no realms, a realm containing `|`, a
// line break with quotes, and a name outside ASCII. In that name the hex escape ends at the `s`,
// which is no hex digit; a letter from a to f there would be read as part of the escape.
const std::vector<AlertGroups>& fixture_records() {
  static const std::vector<AlertGroups> records = {
      AlertGroups{.alert_id = 17,
                  .name = "_AgentKilled",
                  .title = "Agent killed",
                  .expr = "up{__FILTER__} == 0",
                  .summary = "Agent {{ $labels.host }} down",
                  .description = "No samples for 2m",
                  .realms = {"eu-1", "us-2"}},
      AlertGroups{.alert_id = -5,
                  .name = "DiskLow",
                  .title = "Disk low",
                  .expr = "disk_free{__FILTER__} < 0.1",
                  .summary = "Disk",
                  .description = "Line one\nline \"two\"",
                  .realms = {}              },
      AlertGroups{.alert_id = 9223372036854775807,
                  .name = "R\xC3\xA9seau",
                  .title = "t",
                  .expr = "e",
                  .summary = "s",
                  .description = "d",
                  .realms = {"a|b", "c"}    },
  };
  return records;
}

// A client for the server's address. ASSERT macros can't be used here, as they return without a
// value, so a failed create is recorded and the program aborted: going on would dereference an
// expected that holds an error.
PelloranApiRpcClient client_for(const RpcServer& server) {
  std::expected<PelloranApiRpcClient, Error> client =
      PelloranApiRpcClient::create("k", "team", server.url());
  if (!client) {
    ADD_FAILURE() << debug_text(client.error());
    std::abort();
  }
  return std::move(*client);
}

TEST(GetAlertsAndGroups, ReturnsTheRecordsInOrder) {
  RpcServer server;
  std::string fixture =
      test::read_file(test::data_path("pelloran_api_jrpc/alerts_result.json"));
  // The fixture is captured by reference, so it has to be alive whenever a request is answered;
  // here the one call below is finished well before it goes out of scope.
  server.answer([&fixture](const RecordedRequest& request) {
    return test::rpc_result(request, fixture);
  });
  PelloranApiRpcClient client = client_for(server);
  Result<std::vector<AlertGroups>> answer = get_alerts_and_groups(client);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, fixture_records());
  // Exactly one request: the call neither retries nor asks twice. It also has to hold before the
  // first request is indexed.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(test::request_method(server.requests()[0]),
            "get_alerts_and_groups");
}

// The result is a pair of lists told apart by position alone: the first becomes `first`
// (additions), the second `second` (removals). The addition is written as an object and the
// removal as an array, so both record forms are read within one answer.
TEST(GetUpdatedAlertsAndGroups, ReturnsAdditionsThenRemovals) {
  RpcServer server;
  server.answer([](const RecordedRequest& request) {
    return test::rpc_result(
        request, R"({"Ok":[[{"alert_id":1,"name":"A","title":"t","expr":"e",)"
                 R"("summary":"s","description":"d","realms":["x"]}],)"
                 R"([[2,"B","t","e","s","d",["y","z"]]]]})");
  });
  PelloranApiRpcClient client = client_for(server);
  // Only the date is set; the time of day is left at its default and shows up as 00:00:00 in the
  // request.
  update_stamp::Stamp stamp{.date =
                                std::chrono::sys_days(std::chrono::year(2024) /
                                                      std::chrono::May / 1)};
  Result<AlertChanges> answer = get_updated_alerts_and_groups(client, stamp);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->first, std::vector{record(1, "A", {"x"})});
  EXPECT_EQ(answer->second, std::vector{record(2, "B", {"y", "z"})});
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The leading `","` closes the parameter before the stamp and opens the stamp itself, so this
  // pins the stamp as the last parameter, and the parameters as the last member of the request
  // body.
  EXPECT_TRUE(requests[0].body.ends_with(R"(","2024-05-01T00:00:00"]})"));
  EXPECT_EQ(test::request_method(requests[0]), "get_updated_alerts_and_groups");
}

// Two kinds of failure, one in decoding and one in transport, have to come out in the same shape:
// the chain starts with the prefixed message and is followed by the bare cause, whose text the
// message repeats in full.
TEST(GetAlertsAndGroups, PassesFailuresOnAsJsonRpcErrors) {
  RpcServer server;
  server.answer([](const RecordedRequest& request) {
    return test::rpc_result(
        request, R"({"Ok":[[1,"A","t","e","s","d",["x"]],[2,"B"]]})");
  });
  PelloranApiRpcClient client = client_for(server);
  Result<std::vector<AlertGroups>> answer = get_alerts_and_groups(client);
  ASSERT_FALSE(answer.has_value());
  // Ok[0] is well formed and Ok[1] has two elements instead of seven. One bad record fails the
  // whole answer; the good one isn't returned by itself.
  const std::string decode_fault =
      "Failed to decode result at Ok[1]: invalid length 2, expected struct "
      "AlertGroups with 7 elements";
  EXPECT_EQ(answer.error().chain(),
            (std::vector<std::string>{"JsonRpc failure: " + decode_fault,
                                      decode_fault}));
  // Takes the place of the first answer on the same server, and the same client is used again: an
  // earlier failure doesn't stop later calls. The stamp's content plays no part, as the reply is
  // 503 whatever was sent.
  server.answer(test::ScriptedAnswer{.status = 503, .body = ""});
  Result<AlertChanges> changes =
      get_updated_alerts_and_groups(client, update_stamp::Stamp{});
  ASSERT_FALSE(changes.has_value());
  EXPECT_EQ(changes.error().chain(),
            (std::vector<std::string>{
                "JsonRpc failure: Rejected by the server: HTTP status 503",
                "Rejected by the server: HTTP status 503"}));
}

// A record with one member replaced or added.
std::string record_json(std::string_view extra_or_replacement = "",
                        std::string_view dropped = "") {
  // The texts are ready-made JSON, so strings carry their own quotes. Dropping `alert_id` and
  // passing `"alert_id":-5` yields {"name":"n", ... ,"realms":["r"],"alert_id":-5}: a replacement
  // moves to the end, which also shows that member order doesn't matter.
  std::vector<std::pair<std::string, std::string>> members = {
      {"alert_id",    "1"       },
      {"name",        R"("n")"  },
      {"title",       R"("t")"  },
      {"expr",        R"("e")"  },
      {"summary",     R"("s")"  },
      {"description", R"("d")"  },
      {"realms",      R"(["r"])"},
  };
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // The default empty `dropped` matches no name, so all seven members stay. Passing a known
    // member without dropping the old one gives a duplicate, which the "duplicated member" case
    // relies on.
    if (name == dropped) {
      continue;
    }
    out += "\"" + name + "\":" + value + ",";
  }
  out += extra_or_replacement;
  // Each member above leaves a comma behind. With nothing appended the last one has to go, or the
  // record would be invalid JSON and hide the fault a case is about.
  if (out.back() == ',') {
    out.pop_back();
  }
  return out + "}";
}

TEST(DecodeAlertsResult, AcceptsTheForgivingCases) {
  // No records is a success with an empty list, not a failure, with or without white space around
  // the tokens.
  for (const char* empty : {R"({"Ok":[]})", " { \"Ok\" : [ ] } \n"}) {
    SCOPED_TRACE(empty);
    Result<std::vector<AlertGroups>> answer = decode_alerts_result(empty);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_TRUE(answer->empty());
  }
  struct Case {
    const char* name;
    std::string record;
    AlertGroups expected;
  };
  const Case cases[] = {
      {"extra members of any kind",
       record_json(R"("x":null,"y":{"alert_id":"no"},"z":[[]],"w":1.5)"),
       record(1,                                                               "n",    {"r"})},
      {                     "alert_id -5",                  record_json(R"("alert_id":-5)",     "alert_id"),
       record(-5,                                                                 "n", {"r"})},
      {                     "lowest alert_id",
       record_json(R"("alert_id":-9223372036854775808)",     "alert_id"),
       record(INT64_MIN,                                                          "n", {"r"})},
      {                     "empty realms",                    record_json(R"("realms":[])",       "realms"),
       record(1,                                                                  "n",    {})},
      {                     "array form",              R"([1,"n","t","e","s","d",["r"]])",        record(1, "n", {"r"})      },
      { "escaped member name",                                         record_json(R"("na\u006de":"n")",                                                          "name"),
       record(1,                                                          "n",       {"r"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<AlertGroups>> answer =
        decode_alerts_result(R"({"Ok":[)" + c.record + "]}");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, std::vector{c.expected});
  }
}

TEST(DecodeAlertsResult, ReadsEscapesSpacingAndNestingAsWritten) {
  // A hundred arrays inside one another, opened and closed in balance. The member holding them is
  // unknown, so its value is skipped, yet the skipping must cope with the depth.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    const char* name;
    std::string json;
    AlertGroups expected;
  };
  const Case cases[] = {
      {"escapes in values",
       R"({"Ok":[[1,"a\"b\\c\u00e9\n","t","e","s","d",["x\/y","\ud83d\ude00"]]]})",
       record(1,                                                                                     "a\"b\\c\xC3\xA9\n", {"x/y", "\xF0\x9F\x98\x80"})},
      {"white space around every token",
       " {\n \"Ok\" : [ [ 1 , \"n\" , \"t\" , \"e\" , \"s\" , \"d\" , [ "
       "\"r\" ] ] ]\t}\r\n",                                                               record(1, "n",                 {"r"})                      },
      {"escaped variant name",           R"({"\u004fk":[[1,"n","t","e","s","d",["r"]]]})",
       record(1,                                                                                     "n",                 {"r"})                      },
      {"deeply nested unknown member",
       R"({"Ok":[)" + record_json(R"("x":)" + deep) + "]}",
       record(1,                                                                                     "n",                 {"r"})                      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<AlertGroups>> answer = decode_alerts_result(c.json);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, std::vector{c.expected});
  }
}

// Unlike a decoding fault, an Err is a well-formed answer, so its text gets no "JsonRpc failure"
// in front. Both decoders must treat it alike, and an empty text is still a failure.
TEST(DecodeResult, ErrCarriesTheServiceTextUnchanged) {
  for (std::string text :
       {"", "no such teamspace", "quote \" and \\ \xC3\xA9"}) {
    SCOPED_TRACE(text);
    // Quoting escapes the quote and the backslash in the last text; pasted in raw, they would
    // break the JSON and test the syntax error instead.
    std::string json =
        R"({"Err":)" + json_quote::quoted(text, json_quote::Form::json) + "}";
    // The text is the whole error: no prefix, no cause.
    Result<std::vector<AlertGroups>> alerts = decode_alerts_result(json);
    ASSERT_FALSE(alerts.has_value());
    EXPECT_EQ(alerts.error().chain(), std::vector<std::string>{text});
    Result<AlertChanges> changes = decode_changes_result(json);
    ASSERT_FALSE(changes.has_value());
    EXPECT_EQ(changes.error().chain(), std::vector<std::string>{text});
  }
}

// Each message gives the path to the fault, such as Ok[2].summary, and then what was found there.
// The last cases fix which fault wins when there are two: broken JSON later in the text beats a
// bad record before it, a second member beside `Ok` beats a bad record inside it, and a wrong
// array length beats a wrong element type. A decoder that reported the first fault it met would
// fail these.
TEST(DecodeAlertsResult, RejectsEveryFault) {
  struct Case {
    const char* name;
    std::string json;
    std::string message;  // After "JsonRpc failure: Failed to decode result".
  };
  // Makes the record the only one in the list, which is why the expected paths start at Ok[0].
  // Cases that need several records or another outer shape write the whole text themselves.
  auto one = [](std::string record) { return R"({"Ok":[)" + record + "]}"; };
  // clang-format off
  const Case cases[] = {
      {"no realms", one(record_json("", "realms")),
       " at Ok[0]: missing field `realms`"},
      {"realms null", one(record_json(R"("realms":null)", "realms")),
       " at Ok[0].realms: invalid type: null, expected an array of strings"},
      {"realm not a string", one(record_json(R"("realms":["a",1])", "realms")),
       " at Ok[0].realms: invalid type: integer, expected an array of "
       "strings"},
      {"name null", one(record_json(R"("name":null)", "name")),
       " at Ok[0].name: invalid type: null, expected a string"},
      {"alert_id 1.0", one(record_json(R"("alert_id":1.0)", "alert_id")),
       " at Ok[0].alert_id: invalid type: floating-point number, expected a "
       "signed 64-bit integer"},
      {"alert_id 1e3", one(record_json(R"("alert_id":1e3)", "alert_id")),
       " at Ok[0].alert_id: invalid type: floating-point number, expected a "
       "signed 64-bit integer"},
      {"alert_id 2^63",
       one(record_json(R"("alert_id":9223372036854775808)", "alert_id")),
       " at Ok[0].alert_id: invalid type: integer, expected a signed 64-bit "
       "integer"},
      {"alert_id string", one(record_json(R"("alert_id":"1")", "alert_id")),
       " at Ok[0].alert_id: invalid type: string, expected a signed 64-bit "
       "integer"},
      {"duplicated member", one(record_json(R"("title":"again")")),
       " at Ok[0]: duplicate field `title`"},
      {"six elements", one(R"([1,"n","t","e","s","d"])"),
       " at Ok[0]: invalid length 6, expected struct AlertGroups with 7 "
       "elements"},
      {"eight elements", one(R"([1,"n","t","e","s","d",[],"x"])"),
       " at Ok[0]: invalid length 8, expected struct AlertGroups with 7 "
       "elements"},
      {"record not an object", one("42"),
       " at Ok[0]: invalid type: integer, expected struct AlertGroups"},
      {"one bad record among good ones",
       R"({"Ok":[)" + record_json() + "," + record_json() + "," +
           record_json(R"("summary":7)", "summary") + "]}",
       " at Ok[2].summary: invalid type: integer, expected a string"},
      {"Ok not a list", R"({"Ok":{}})",
       " at Ok: invalid type: object, expected a list of AlertGroups"},
      {"Err not a string", R"({"Err":null})",
       " at Err: invalid type: null, expected a string"},
      {"unknown variant", R"({"Maybe":[]})",
       ": unknown variant `Maybe`, expected `Ok` or `Err`"},
      {"bare string", R"("Ok")",
       ": expected an object with the one member `Ok` or `Err`"},
      {"no member", "{}",
       ": expected an object with the one member `Ok` or `Err`"},
      {"two members", R"({"Ok":[],"Err":"x"})",
       ": expected an object with the one member `Ok` or `Err`"},
      {"undecodable", R"({"Ok":[)", ": invalid JSON ("},
      {"trailing text", R"({"Ok":[]} x)", ": invalid JSON ("},
      {"trailing object", R"({"Ok":[]} {})", ": invalid JSON ("},
      {"bad atom in a skipped member", one(record_json(R"("x":[1,{"y":tru}])")),
       ": invalid JSON ("},
      {"bad escape in a skipped member", one(record_json(R"("x":"\q")")),
       ": invalid JSON ("},
      {"bad escape in a skipped name", one(record_json(R"("\q":1)")),
       ": invalid JSON ("},
      {"bad number in a skipped member", one(record_json(R"("x":01)")),
       ": invalid JSON ("},
      {"raw control character in a string",
       one(record_json("\"title\":\"a\tb\"", "title")), ": invalid JSON ("},
      {"bad record after a good one, then broken JSON",
       R"({"Ok":[)" + record_json() + R"(,42,[})", ": invalid JSON ("},
      {"bad record and a second member", R"({"Ok":[42],"Err":"x"})",
       ": expected an object with the one member `Ok` or `Err`"},
      {"wrong type in a short array form", one(R"(["1","n"])"),
       " at Ok[0]: invalid length 2, expected struct AlertGroups with 7 "
       "elements"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<AlertGroups>> answer = decode_alerts_result(c.json);
    ASSERT_FALSE(answer.has_value());
    // A JsonRpc failure: the client's prefix, the decoder's text as cause.
    ASSERT_EQ(answer.error().causes().size(), 1u);
    // The message must be the prefix plus its one cause, with nothing in between, so the two can't
    // drift apart.
    EXPECT_EQ("JsonRpc failure: " + answer.error().causes()[0],
              answer.error().message());
    std::string expected =
        "JsonRpc failure: Failed to decode result" + c.message;
    std::string got = answer.error().message();
    // An expected text ending in an open parenthesis marks a syntax error. What follows is the
    // parser's own detail, so just the start is compared; every other message must match to the
    // last character.
    if (c.message.ends_with("(")) {
      EXPECT_TRUE(got.starts_with(expected)) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(DecodeChangesResult, WantsExactlyTwoLists) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Position gives the lists their meaning, so one list, three lists or an object with named lists
  // all fail, even where each list is valid in itself. The last case has two faults, a bad record
  // and a third list; either may be reported, as both lie under `Ok`.
  const Case cases[] = {
      {R"({"Ok":[[],[]]})",                              true },
      {R"({"Ok":[[[1,"n","t","e","s","d",["r"]]],[]]})", true },
      {R"({"Ok":[]})",                                   false},
      {R"({"Ok":[[]]})",                                 false},
      {R"({"Ok":[[],[],[]]})",                           false},
      {R"({"Ok":[[],{}]})",                              false},
      {R"({"Ok":[[],null]})",                            false},
      {R"({"Ok":{"additions":[],"removals":[]}})",       false},
      {R"({"Ok":[[],[[1,"n"]]]})",                       false},
      {R"({"Ok":[[42],[],[]]})",                         false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<AlertChanges> answer = decode_changes_result(c.json);
    ASSERT_EQ(answer.has_value(), c.ok);
    if (!c.ok) {
      // Checks the common start, which fits a fault in the pair itself as well as one deeper down,
      // such as in its second list.
      EXPECT_TRUE(answer.error().message().starts_with(
          "JsonRpc failure: Failed to decode result at Ok"))
          << answer.error().message();
    }
  }
}

TEST(Dump, RendersTheRecordsBlockByBlock) {
  // An empty list stays on one line, and so do the empty realms of the second record below;
  // otherwise each element has a line of its own and a comma after it, the last included.
  EXPECT_EQ(quorin_db::data::dump({}), "[]");
  std::vector<AlertGroups> records = {
      record(1, "A \"quoted\"\n", {"x", "y"}),
      record(-2, "B", {}),
  };
  // Quotes and line breaks inside a value are written as escapes, so a value can't spread over
  // several lines. Nothing follows the closing bracket, not even a line break.
  EXPECT_EQ(quorin_db::data::dump(records),
            "[\n"
            "    AlertGroups {\n"
            "        alert_id: 1,\n"
            "        name: \"A \\\"quoted\\\"\\n\",\n"
            "        title: \"t\",\n"
            "        expr: \"e\",\n"
            "        summary: \"s\",\n"
            "        description: \"d\",\n"
            "        realms: [\n"
            "            \"x\",\n"
            "            \"y\",\n"
            "        ],\n"
            "    },\n"
            "    AlertGroups {\n"
            "        alert_id: -2,\n"
            "        name: \"B\",\n"
            "        title: \"t\",\n"
            "        expr: \"e\",\n"
            "        summary: \"s\",\n"
            "        description: \"d\",\n"
            "        realms: [],\n"
            "    },\n"
            "]");
}

// A call reads the answer in one pass where it can; whatever the body, the
// outcome is the one of checking the answer and then decoding its result.
TEST(GetAlertsAndGroups, OnePassAgreesWithCheckThenDecode) {
  const std::string rec = record_json();
  // A valid result shared by most bodies, so that in those cases the fault lies in the envelope
  // around it.
  const std::string ok = R"({"Ok":[)" + rec + "]}";
  // In several failing bodies the fault comes after a complete, valid result: a repeated id, a
  // wrong version, an error member, trailing text or broken JSON. A single pass has already read
  // the records by then and must still give them up. The bodies with the result first also show
  // that it can't wait for the id or version before reading on.
  const struct {
    const char* name;
    std::string body;
    bool succeeds;
  } cases[] = {
      {"plain",            R"({"jsonrpc":"2.0","id":0,"result":)" + ok + "}",       true },
      {"result first",     R"({"result":)" + ok + R"(,"id":0,"jsonrpc":"2.0"})",
       true                                                                              },
      {"spacing",
       " {\n \"jsonrpc\" : \"2.0\" , \"id\" : 0 , \"result\" : " + ok + " }\n",
       true                                                                              },
      {"escapes, extras",
       R"({"jsonrpc":"2.0","id":0,"result":{"Ok":[)" +
           record_json(R"("extra":{"deep":[1,{"x":null}]})") +
           R"(,[2,"a\"b","t","e\u00e9","s","d",[]]]}})",                            true },
      {"duplicate after",
       R"({"jsonrpc":"2.0","result":)" + ok + R"(,"id":0,"id":0})",                 false},
      {"result and error",
       R"({"jsonrpc":"2.0","id":0,"result":)" + ok +
           R"(,"error":{"code":1,"message":"m"}})",                                 false},
      {"wrong id",         R"({"jsonrpc":"2.0","id":7,"result":)" + ok + "}",       false},
      {"version after",    R"({"id":0,"result":)" + ok + R"(,"jsonrpc":"1.0"})",
       false                                                                             },
      {"trailing",         R"({"jsonrpc":"2.0","id":0,"result":)" + ok + "} x",     false},
      {"broken after",
       R"({"jsonrpc":"2.0","id":0,"result":)" + ok + R"(,"x":[1,})",                false},
      {"service error",
       R"({"jsonrpc":"2.0","id":0,"result":{"Err":"no such teamspace"}})",          false},
      {"short record",     R"({"jsonrpc":"2.0","id":0,"result":{"Ok":[[1,"A"]]}})",
       false                                                                             },
      {"not an object",    R"({"jsonrpc":"2.0","id":0,"result":[1]})",              false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case make the call the client's first, whose id is 0. That
    // is the id in the bodies that succeed and the one given to check_answer below; the "wrong id"
    // case answers with 7.
    RpcServer server;
    server.answer(test::ScriptedAnswer{.status = 200, .body = c.body});
    PelloranApiRpcClient client = client_for(server);
    Result<std::vector<AlertGroups>> got = get_alerts_and_groups(client);
    // The slower route in two steps. If the check fails, its error is the expected outcome and
    // nothing is decoded; otherwise the result text it returns goes to the decoder.
    Result<std::string> checked = check_answer(c.body, 0);
    Result<std::vector<AlertGroups>> expected =
        checked ? decode_alerts_result(*checked)
                : std::unexpected(checked.error());
    ASSERT_EQ(got.has_value(), c.succeeds)
        << (got ? std::string("decoded") : got.error().message());
    // Both routes are held to the outcome written in the case, not just to each other, so they
    // can't agree on the same wrong answer unnoticed.
    ASSERT_EQ(expected.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(*got, *expected);
      // Every succeeding body carries at least one record; two empty lists would be equal too and
      // prove nothing.
      EXPECT_FALSE(got->empty());
    } else {
      // Comparing chains covers the message and its causes, so the single pass must also word each
      // failure as the two steps do.
      EXPECT_EQ(got.error().chain(), expected.error().chain());
    }
  }
}

}  // namespace
}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
