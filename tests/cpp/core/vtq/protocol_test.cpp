// The protocol's messages: the texts the agent writes (key orders, the time
// format), the reading of what the supervisor sends, and the evaluation of a
// response.
#include "vtq/protocol.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace qavo::vtq {
namespace {

// Covers two layers with different key orders. The envelope is written as jsonrpc, id, method,
// params, while the members of a JSON object come out sorted by key. The params are therefore
// built with b before a and expected back as a, b.
TEST(VtqMessages, EnvelopesAndParamsAreWrittenInTheirFixedOrder) {
  auto request = VtqRequest::make("vtq/event", json::Value{{"b", 1}, {"a", "é\"\n"}});
  // make() has filled in a random id, so it is overwritten here; the exact comparison below would
  // otherwise differ on each run.
  request.id = "id-1";
  EXPECT_EQ(to_text(request),
            R"({"jsonrpc":"2.0","id":"id-1","method":"vtq/event","params":{"a":"é\"\n","b":1}})");
  // A null params value is still written as "params":null rather than left out, and a notification
  // has no id key.
  EXPECT_EQ(to_text(VtqNotification::make("vtq/event", json::Value())),
            R"({"jsonrpc":"2.0","method":"vtq/event","params":null})");

  // Just the two ids are set; the protocol version, framework, version and capabilities in the
  // expected text come from the struct's defaults. Keys are sorted at both levels, but the
  // capabilities array keeps its own order, so reordering that default changes what the supervisor
  // receives.
  HandshakeRequest hello;
  hello.session_id = "s";
  hello.agent_id = "a";
  EXPECT_EQ(
      json::dump(to_value(hello)),
      R"({"agent_id":"a","agent_info":{"capabilities":["pre_action","post_action","pre_prompt","query","batch"],)"
      R"("framework":"qavo-vtq","version":"2.0.2"},"protocol_version":"2.0","session_id":"s"})");

  // The members are filled by position, so a new or moved field in VtqEvent has to be matched
  // here. The last one, left empty, gets no key in the text, whereas a depth of 0 is written out.
  VtqEvent event{EventType::PostResponse,  "s", "a", "2024-01-15T10:30:00+00:00", 0,
                 json::Value{{"k", true}}, {}};
  EXPECT_EQ(json::dump(to_value(event)),
            R"({"agent_id":"a","depth":0,"event_type":"post_response","payload":{"k":true},"session_id":"s",)"
            R"("timestamp":"2024-01-15T10:30:00+00:00"})");
}

TEST(VtqMessages, RequestIdsAreFreshVersion4Uuids) {
  const auto a = VtqRequest::make("m", {}).id;
  const auto b = VtqRequest::make("m", {}).id;
  // The literal 4 opening the third group is the UUID version and [89ab] opening the fourth is its
  // variant. regex_match has to cover the whole id, so capitals, braces or surrounding text fail
  // too.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
}

// The error is a fragment looked for anywhere in the message, so a case can pin the full wording
// with its position or just the class of failure.
struct ResponseCase {
  const char* name;
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(VtqMessages, ResponsesAreReadStrictly) {
  // Strict about types, lenient about content: jsonrpc must be present, yet "1.0" reads, and
  // unknown members are skipped at both levels. Columns count from 1: the missing field is
  // reported at the closing brace, character 21, and the numeric id at the 7 itself, character 23.
  // The code 2147483648 is one above the 32-bit signed maximum, so it is an invalid value, while
  // 1.5 is an invalid type.
  const ResponseCase cases[] = {
      {"other jsonrpc", R"({"jsonrpc":"1.0","id":"x","result":1})", nullptr},
      {"unknown members",
       R"({"jsonrpc":"2.0","id":"x","extra":{"deep":[1]},"error":{"code":1,"message":"m","z":0}})", nullptr},
      {"no jsonrpc", R"({"id":"x","result":1})", "missing field `jsonrpc` at line 1 column 21"},
      {"numeric id", R"({"jsonrpc":"2.0","id":7})",
       "invalid type: integer `7`, expected a string at line 1 column 23"},
      {"fractional code", R"({"jsonrpc":"2.0","id":"x","error":{"code":1.5,"message":"m"}})", "invalid type"},
      {"code beyond i32", R"({"jsonrpc":"2.0","id":"x","error":{"code":2147483648,"message":"m"}})",
       "invalid value"},
      {"trailing text", R"({"jsonrpc":"2.0","id":"x"} x)", "trailing characters"},
      {"array form", R"(["2.0","x",null,null])", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_response(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      // ASSERT ends the whole test here, leaving the later cases unrun, because error() on the
      // next line needs a failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos)
          << c.name << ": " << r.error().to_string();
    }
  }
}

// Whether a case should read or fail is not stored. A wrong outcome still shows, since a log text
// and a failure message never match each other in this table.
struct DecisionCase {
  const char* name;
  const char* result;
  const char* expect;  // the log text, or the start of the reading failure
};

TEST(VtqMessages, DecisionsAreReadByTheirTag) {
  // Null is treated per variant: allow takes a null modified_payload as none, while modify keeps
  // null as its payload and fails just when the key is absent. In array form the first element is
  // the tag and the rest are the variant's fields, so ["block"] leaves 0 of the 2 that Block
  // needs. For retry_after_ms, -1 is an integer out of range (invalid value), but 1.5 and "500"
  // are the wrong type.
  const DecisionCase cases[] = {
      {"bare allow", R"({"decision":"allow"})", "Allow { modified_payload: None, metadata: None }"},
      {"allow null payload", R"({"decision":"allow","modified_payload":null,"reason":"ignored"})",
       "Allow { modified_payload: None, metadata: None }"},
      {"tag after fields", R"({"reason":"no","decision":"block"})",
       R"(Block { reason: "no", metadata: None })"},
      {"block without reason", R"({"decision":"block"})", "missing field `reason`"},
      {"modify null", R"({"decision":"modify","modified_payload":null})",
       "Modify { modified_payload: null, metadata: None }"},
      {"modify without payload", R"({"decision":"modify"})", "missing field `modified_payload`"},
      {"defer", R"({"decision":"defer","retry_after_ms":500})",
       "Defer { retry_after_ms: 500, reason: None }"},
      {"defer negative", R"({"decision":"defer","retry_after_ms":-1})", "invalid value"},
      {"defer fraction", R"({"decision":"defer","retry_after_ms":1.5})", "invalid type"},
      {"defer string", R"({"decision":"defer","retry_after_ms":"500"})", "invalid type"},
      {"escalate", R"({"decision":"escalate","reason":"r"})",
       R"(Escalate { reason: "r", escalation_target: None })"},
      {"capitalised tag", R"({"decision":"Allow"})",
       "unknown variant `Allow`, expected one of `allow`, `block`, `modify`, `defer`, `escalate`"},
      {"two tags", R"({"decision":"allow","decision":"block"})", "duplicate field `decision`"},
      {"no tag", R"({"reason":"r"})", "missing field `decision`"},
      {"bare string", R"("allow")",
       "invalid type: string \"allow\", expected internally tagged enum Decision"},
      {"array form", R"(["block","r",null])", R"(Block { reason: "r", metadata: None })"},
      {"short array", R"(["block"])",
       "invalid length 0, expected struct variant Decision::Block with 2 elements"},
  };
  for (const auto& c : cases) {
    auto d = json::from_text<Decision>(c.result);
    if (d) {
      // A decision that reads is compared in full, a failure just by its start, so wording after
      // the given prefix is left open.
      EXPECT_EQ(log_text(*d), c.expect) << c.name;
    } else {
      EXPECT_TRUE(d.error().to_string().starts_with(c.expect)) << c.name << ": " << d.error().to_string();
    }
  }
}

TEST(VtqMessages, HandshakeResultsAreReadStrictly) {
  // Goes through a parsed json::Value instead of straight from text, so the failures carry no line
  // and column and can be compared whole below.
  auto read = [](const char* text) { return json::from_value<HandshakeResponse>(json::Value::parse(text)); };
  auto ok = read(R"({"protocol_version":"9","harness_info":{"name":"h","version":"1","capabilities":[]},)"
                 R"("config":{"max_depth":4294967295,"timeout_ms":null},"x":1})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  // 4294967295 is the largest unsigned 32-bit number; the next one up, 4294967296, must fail the
  // whole reading rather than wrap to 0.
  EXPECT_EQ(ok->config->max_depth, 4294967295u);
  EXPECT_FALSE(ok->config->timeout_ms);
  EXPECT_FALSE(read(R"({"protocol_version":"2","harness_info":{"name":"h","version":"1","capabilities":[]},)"
                    R"("config":{"max_depth":4294967296}})"));
  EXPECT_EQ(read(R"({"protocol_version":"2"})").error().to_string(), "missing field `harness_info`");
  // The message names the inner field alone, without the harness_info it is missing from.
  EXPECT_EQ(read(R"({"protocol_version":"2","harness_info":{"name":"h","version":"1"}})").error().to_string(),
            "missing field `capabilities`");
}

TEST(VtqMessages, EvaluationPrefersTheErrorThenNeedsAResult) {
  // Dereferenced without a check, so the texts passed in must be readable responses; the failures
  // wanted here arise later, in the evaluation.
  auto response = [](const char* text) { return *read_response(text); };
  // The result alone would evaluate to allow. With an error beside it the error wins, and its
  // message, not its code, goes into the text.
  auto both = evaluate_event(response(
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-1,"message":"nope"},"result":{"decision":"allow"}})"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), VtqError::Kind::Protocol);
  EXPECT_EQ(both.error().text(), "Protocol error: Event failed: nope");
  EXPECT_EQ(evaluate_handshake(response(R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m"}})"))
                .error()
                .text(),
            "Protocol error: Handshake failed: m");
  // A null result counts as no result, so it is a protocol error and is never tried as a decision.
  EXPECT_EQ(evaluate_event(response(R"({"jsonrpc":"2.0","id":"x","result":null})")).error().text(),
            "Protocol error: Missing result");
  // Here a result is present but does not read as a decision, which gives the Serialization kind
  // with the reader's own message after the prefix. Callers can thus tell it from a refusal by the
  // peer.
  auto unreadable = evaluate_event(response(R"({"jsonrpc":"2.0","id":"x","result":{"decision":"maybe"}})"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), VtqError::Kind::Serialization);
  EXPECT_TRUE(unreadable.error().text().starts_with("Serialization error: unknown variant `maybe`"));
}

TEST(VtqMessages, ErrorTextsFillTheirTemplates) {
  // The number stays in milliseconds, with no shortening to 10s; other() adds no prefix to its
  // text.
  EXPECT_EQ(VtqError::timeout(10000).text(), "Timeout after 10000ms");
  EXPECT_EQ(VtqError::connection_closed().text(), "Connection closed");
  EXPECT_EQ(VtqError::capability_not_supported("x").text(), "Capability not supported: x");
  EXPECT_EQ(VtqError::authentication("Invalid API key").text(), "Authentication failed: Invalid API key");
  EXPECT_EQ(VtqError::other("plain").text(), "plain");
}

}  // namespace
}  // namespace qavo::vtq
