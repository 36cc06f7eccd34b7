// The request both operations send: body keys and values, the URL built
// from a configured base, and the headers in order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::llm::anthropic_test {
namespace {

// The keys come in the order in which the value iterates, and the caller compares whole lists. The
// expected lists therefore have to be written in that order, which is alphabetical, and a key too
// many fails as surely as one too few.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// The body as sent, read back for a look at its keys.
json::Value sent(const std::string& body) { return json::Value::parse(body); }

// The description is made from the name ("b" gives "b things"), while the parameters are the same
// for every name, so one tool's schema can be compared with another's.
ToolDefinition tool(const std::string& name) {
  return ToolDefinition{name, name + " things",
                        json::Value{{"type", "object"}, {"properties", json::Value::object()}}};
}

TEST(AnthropicRequest, OptionalKeysAppearOnlyWhenConfigured) {
  const std::vector<Message> messages = {Message::user("hi")};
  struct Case {
    const char* name;
    AnthropicClient client;
    std::optional<std::string> system;
    std::vector<ToolDefinition> tools;
    std::vector<std::string> keys;
    std::string temperature;  // the key's text in the compact body; "" when absent
  };
  // Returns a new client for every case, so a setter called in one cannot show in the next.
  const auto base = [] { return AnthropicClient("key", "m"); };
  // An empty system prompt still sends its key; only an absent one leaves it out. 0.5 is exact in
  // binary and prints as it is, while 0.7 is sent as its nearest single-precision value, written
  // out in double precision. A thinking budget sends 1.0 whether or not another temperature was
  // set, and `without_temperature` overrules both.
  Case cases[] = {
      {"bare", base(), std::nullopt, {}, {"max_tokens", "messages", "model"}, ""},
      {"empty system", base(), "", {}, {"max_tokens", "messages", "model", "system"}, ""},
      {"tools", base(), std::nullopt, {tool("a")}, {"max_tokens", "messages", "model", "tools"}, ""},
      {"temperature 0.5",
       base().with_temperature(0.5f),
       std::nullopt,
       {},
       {"max_tokens", "messages", "model", "temperature"},
       "0.5"},
      {"single precision widened",
       base().with_temperature(0.7f),
       std::nullopt,
       {},
       {"max_tokens", "messages", "model", "temperature"},
       "0.699999988079071"},
      {"not a number",
       base().with_temperature(std::numeric_limits<float>::quiet_NaN()),
       std::nullopt,
       {},
       {"max_tokens", "messages", "model", "temperature"},
       "null"},
      {"thinking forces 1.0",
       base().with_temperature(0.7f).with_thinking_budget(2048),
       std::nullopt,
       {},
       {"max_tokens", "messages", "model", "temperature", "thinking"},
       "1.0"},
      {"thinking alone",
       base().with_thinking_budget(1024),
       std::nullopt,
       {},
       {"max_tokens", "messages", "model", "temperature", "thinking"},
       "1.0"},
      {"temperature disabled",
       base().with_temperature(0.5f).without_temperature(),
       std::nullopt,
       {},
       {"max_tokens", "messages", "model"},
       ""},
      {"temperature disabled, thinking too",
       base().with_temperature(0.5f).with_thinking_budget(1024).without_temperature(),
       std::nullopt,
       {},
       {"max_tokens", "messages", "model", "thinking"},
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value body = sent(c.client.build_request(messages, c.system, c.tools));
    EXPECT_EQ(keys_of(body), c.keys);
    EXPECT_EQ(body["model"], "m");
    // No case sets a limit, so this is the default; a thinking budget of 1024 or 2048 does not
    // raise it.
    EXPECT_EQ(body["max_tokens"], 8192);
    // The temperature is looked for as text because 1 and 1.0 are equal as numbers, and the test
    // wants the fraction to be written out.
    const std::string text = json::dump(json::Ordered(body));
    if (c.temperature.empty())
      EXPECT_EQ(text.find("\"temperature\""), std::string::npos);
    else
      EXPECT_NE(text.find("\"temperature\":" + c.temperature), std::string::npos) << text;
  }
}

TEST(AnthropicRequest, SystemToolsThinkingAndMaxTokensTakeTheProtocolForm) {
  const auto client = AnthropicClient("key", "m").with_max_tokens(100).with_thinking_budget(2048);
  const json::Value body = sent(client.build_request({Message::user("hi")}, std::string("be brief"),
                                                     {tool("a"), tool("b"), tool("c")}));
  EXPECT_EQ(body["max_tokens"], 100);
  // The prompt given as plain text travels as a list of one text block, since a cache mark needs a
  // block to sit on.
  EXPECT_EQ(
      body["system"],
      json::Value::parse(R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_EQ(body["thinking"], json::Value::parse(R"({"type":"enabled","budget_tokens":2048})"));
  ASSERT_EQ(body["tools"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& t = body["tools"][i];
    // Only the last of the three tools has the mark. A cache mark covers everything before it in
    // the prompt, so one at the end of the list takes in all the tools, and adding a tool moves
    // the mark along.
    EXPECT_EQ(t.contains("cache_control"), i == 2) << "tool " << i;
    EXPECT_EQ(t["input_schema"], tool("a").parameters);
  }
  EXPECT_EQ(body["tools"][1]["name"], "b");
  EXPECT_EQ(body["tools"][1]["description"], "b things");
  EXPECT_EQ(body["tools"][2]["cache_control"], json::Value::parse(R"({"type":"ephemeral"})"));
  // A free-form value: the keys come out in byte order.
  EXPECT_TRUE(json::dump(json::Ordered(body)).starts_with(R"({"max_tokens":100,"messages":)"));
}

TEST(AnthropicRequest, MessagesTravelInTheirRecordFormWithoutReasoningText) {
  // Four bytes are enough, as nothing decodes the image. They also exercise the padding of base64:
  // the first three bytes give "iVBO" and the fourth gives "Rw==".
  const Attachment png{{0x89, 0x50, 0x4e, 0x47}, "image/png"};
  Message assistant;
  assistant.role = "assistant";
  assistant.content = {ContentBlock::Text{"reading"},
                       ContentBlock::ToolUse{"toolu_1", "read", json::Value{{"path", "a.txt"}}}};
  assistant.reasoning_content = "the file first";
  // The tool result is flagged as an error on purpose. A flag that is set appears both in the
  // record and in the request, so the two can be compared directly; an absent one is null in the
  // record and left out of the request.
  const std::vector<Message> messages = {
      Message::user_with_attachments("look", {png}),
      assistant,
      Message::tool_result_with_images("toolu_1", "shot", {png}, true),
  };
  const json::Value body = sent(AnthropicClient("key", "m").build_request(messages, std::nullopt, {}));
  ASSERT_EQ(body["messages"].size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The expected form is taken from the record's own serialization, so a change to the record
    // format changes the request as well. The reasoning text is the one key removed: it stays in
    // the record.
    json::Value expected = json::to_value(messages[i]);
    expected.erase("reasoning_content");
    EXPECT_EQ(body["messages"][i], expected) << "message " << i;
  }
  // The attachment comes before the words "look", although the call names the text first.
  EXPECT_EQ(body["messages"][0]["content"][0],
            json::Value::parse(
                R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="}})"));
  // With an image, a tool result's content is a list, and the image follows the text in it.
  // Without one it is a plain string, as the tests further down show.
  EXPECT_EQ(body["messages"][2]["content"][0]["content"][1]["type"], "image");
}

TEST(AnthropicRequest, ReasoningBlocksGoBackUnchangedBeforeTheOtherBlocks) {
  Message assistant;
  assistant.role = "assistant";
  assistant.content = {ContentBlock::Text{"reading"},
                       ContentBlock::ToolUse{"toolu_1", "read", json::Value{{"path", "a.txt"}}}};
  assistant.reasoning_content = "the file first";
  // The message keeps these blocks apart from its content, and the request has to put them back in
  // front, in their own order. The signature and the redacted data are passed through as they
  // came.
  assistant.thinking = {ThinkingBlock::Thinking{"the file first", "c2lnbmF0dXJl"},
                        ThinkingBlock::Redacted{"b3BhcXVl"}};
  const std::vector<Message> messages = {Message::user("read a.txt"), assistant,
                                         Message::tool_result("toolu_1", "contents", false)};
  const json::Value body =
      sent(AnthropicClient("key", "m").with_thinking_budget(1024).build_request(messages, std::nullopt, {}));
  // `reasoning_content` holds the same words as the first block but adds nothing of its own, so
  // the text is sent once, inside the block with its signature.
  EXPECT_EQ(body["messages"][1], json::Value::parse(R"({"role":"assistant","content":[
      {"type":"thinking","thinking":"the file first","signature":"c2lnbmF0dXJl"},
      {"type":"redacted_thinking","data":"b3BhcXVl"},
      {"type":"text","text":"reading"},
      {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a.txt"}}]})"));
}

// The records keep an absent error flag as null and may hold an assistant
// turn with nothing in it (a reply of no words); the provider takes neither.
TEST(AnthropicRequest, NoNullErrorFlagAndNoEmptyAssistantTurn) {
  Message calls;
  calls.role = "assistant";
  calls.content = {ContentBlock::ToolUse{"toolu_1", "read", json::Value::object()}};
  Message silent;
  silent.role = "assistant";
  Message result = Message::tool_result("toolu_1", "out", false);
  // `tool_result` was given a flag, so it is cleared by hand to get the absent state. `std::get`
  // throws if the first block is not a tool result.
  std::get<ContentBlock::ToolResult>(result.content[0].kind).is_error = std::nullopt;
  const std::vector<Message> messages = {Message::user("read"), calls, result, silent,
                                         Message::user("go on")};
  const json::Value body = sent(AnthropicClient("key", "m").build_request(messages, std::nullopt, {}));
  // Five messages become three. Once the silent turn is dropped, the tool result and "go on" would
  // be two user messages in a row, so they are joined into one, the result first.
  EXPECT_EQ(body["messages"], json::Value::parse(R"([
      {"role":"user","content":[{"type":"text","text":"read"}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"read","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"out"},
                                {"type":"text","text":"go on"}]}])"));
  // The counterpart: a flag that is true must still reach the provider.
  const json::Value flagged = sent(
      AnthropicClient("key", "m").build_request({Message::tool_result("t", "x", true)}, std::nullopt, {}));
  EXPECT_EQ(flagged["messages"][0]["content"][0]["is_error"], true);
}

TEST(AnthropicRequest, TheResultsOfOneTurnTravelInOneUserMessage) {
  const auto result = [](std::string id) { return Message::tool_result(std::move(id), "out", false); };
  Message calls;
  calls.role = "assistant";
  // One turn with three calls, reused by every case; some of the cases answer only part of them,
  // as only the grouping is under test.
  for (const char* id : {"a", "b", "c"}) calls.content.emplace_back(ContentBlock::ToolUse{id, "ls", {}});
  Message result_and_text = result("b");
  result_and_text.content.emplace_back(ContentBlock::Text{"and now?"});
  struct Case {
    const char* name;
    std::vector<Message> messages;
    // One line per message sent: its role and the types of its blocks.
    std::vector<std::string> sent;
  };
  // Consecutive results are gathered into one user message for as long as it holds nothing but
  // results. In the second case "b" brings a text with it, so the message ends up as "a b text"
  // and "c" starts a new one. An assistant turn also ends the gathering. A prompt of its own stays
  // separate on either side of the results, unlike the prompt in the test above, which met the
  // result only because a turn between them was dropped.
  const Case cases[] = {
      {"parallel results, in call order",
       {Message::user("go"), calls, result("a"), result("b"), result("c"), Message::user("more")},
       {"user: text", "assistant: tool_use tool_use tool_use", "user: a b c", "user: text"}},
      {"text after a result closes the message",
       {calls, result("a"), result_and_text, result("c")},
       {"assistant: tool_use tool_use tool_use", "user: a b text", "user: c"}},
      {"results of two turns stay apart",
       {calls, result("a"), calls, result("b")},
       {"assistant: tool_use tool_use tool_use", "user: a", "assistant: tool_use tool_use tool_use",
        "user: b"}},
      {"a prompt before a result is not joined",
       {Message::user("go"), result("a")},
       {"user: text", "user: a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value body = sent(AnthropicClient("key", "m").build_request(c.messages, std::nullopt, {}));
    // From here to the end of the loop body this list hides the function `sent`, so the body has
    // to be read back before it is declared.
    std::vector<std::string> sent;
    for (const json::Value& m : body["messages"]) {
      std::string line = m["role"].get<std::string>() + ":";
      for (const json::Value& b : m["content"]) {
        const std::string type = b["type"].get<std::string>();
        // A result is shown by the id of its call and any other block by its type, which makes the
        // order of the results visible in the line.
        line += " " + (type == "tool_result" ? b["tool_use_id"].get<std::string>() : type);
      }
      sent.push_back(line);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(AnthropicRequest, UrlAndHeadersOfBothOperations) {
  struct Case {
    const char* base;
    const char* url;
  };
  // A slash at the end is dropped and "/v1" is added only when the base does not already end in
  // it, so the first four forms lead to one address. A path in front of "/v1" is kept.
  const Case cases[] = {
      {"http://127.0.0.1:9", kUrl},
      {"http://127.0.0.1:9/", kUrl},
      {"http://127.0.0.1:9/v1", kUrl},
      {"http://127.0.0.1:9/v1/", kUrl},
      {"http://127.0.0.1:9/proxy/v1", "http://127.0.0.1:9/proxy/v1/messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Fixture f;
    const std::string reply =
        R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})";
    f.http->push_response(200, reply);
    // A stream with no chunks is enough: the test needs it to open so that the request is
    // recorded, and never reads it.
    f.http->push_streaming(testing::FakeStream::ok({}));
    // Replaces the base the fixture had already set; the later call wins.
    auto client = f.client().with_base_url(c.base);
    const std::vector<Message> messages = {Message::user("hi")};
    ASSERT_TRUE(rt::block_on(client.complete(messages, std::nullopt, {})));
    ASSERT_TRUE(rt::block_on(client.complete_streaming(messages, std::nullopt, {})));
    const auto requests = f.http->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.url, c.url);
      // The whole list is compared, so the order counts and an extra header fails. Both operations
      // must send the same three.
      EXPECT_EQ(r.headers, (transport::HeaderPairs{{"x-api-key", "key"},
                                                   {"anthropic-version", "2023-06-01"},
                                                   {"anthropic-beta", "prompt-caching-2024-07-31"}}));
      // The waiting call leaves the key out altogether instead of sending false.
      EXPECT_EQ(r.body.contains("stream"), r.streaming);
    }
    // The waiting call was finished before the stream was opened, so index 1 is the streaming
    // request.
    EXPECT_EQ(requests[1].body["stream"], true);
  }
}

TEST(AnthropicClient, DefaultsBeforeAnySetter) {
  const AnthropicClient client("key", "m");
  EXPECT_EQ(client.provider_name(), "anthropic");
  EXPECT_EQ(client.model(), "m");
  // The address itself is left open. What matters is that the default is encrypted and has no
  // slash at its end, like a base passed through the setter.
  EXPECT_TRUE(client.base_url().starts_with("https://"));
  EXPECT_FALSE(client.base_url().ends_with("/"));
  EXPECT_EQ(AnthropicClient("key", "m").with_provider_name("claude").provider_name(), "claude");
}

}  // namespace
}  // namespace qavo::llm::anthropic_test
