// Conversation records as the chat-completions protocol carries them.
#include "llm/openai/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/write.hpp"

namespace qavo::llm::openai {
namespace {

// Block builders for the conversations below. Each takes its strings by value and moves them into
// the block, and the nested block type converts to `ContentBlock` on return.
ContentBlock text(std::string t) { return ContentBlock::Text{std::move(t)}; }
// `data` is the base64 text itself, not raw bytes: it turns up unchanged after
// `data:image/png;base64,` in the expected URL.
ContentBlock png(std::string data) {
  return ContentBlock::Image{ImageSource{"base64", "image/png", std::move(data)}};
}
// `input` stays a JSON value here. The conversion writes it out as text, so the expected
// `arguments` is a string holding escaped JSON, and an empty object becomes `"{}"`.
ContentBlock tool_use(std::string id, std::string name, json::Value input) {
  return ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input)};
}
// `content` may be a plain string or a list of parts, and the tests use both. `is_error` never
// shows in the expected output, whatever its value.
ContentBlock tool_result(std::string id, ToolResultContentField content,
                         std::optional<bool> is_error = false) {
  return ContentBlock::ToolResult{std::move(id), std::move(content), is_error};
}

// One `Message` can turn into several chat messages, so the results are gathered in an array even
// when there is just one. The comparison is on the dumped text, which makes key order count: the
// expected strings list their keys alphabetically.
std::string converted(const Message& m) {
  json::Value list = json::Value::array();
  for (auto& v : convert_message(m)) list.push_back(std::move(v));
  return json::dump(list);
}

// Each row goes through two routes, `convert_message` and `request_body`, so a change to one that
// is not made to the other fails here.
TEST(ConvertMessage, EachKindOfMessage) {
  struct Case {
    const char* name;
    Message message;
    std::string json;
  };
  // An image between two texts shows both halves of the split: the texts are joined with a newline
  // into the tool message, and the image moves to a user message behind it.
  const ToolResultContentField::Parts parts = {
      ToolResultContent::Text{"line one"},
      ToolResultContent::Image{ImageSource{"base64", "image/jpeg", "SlBH"}},
      ToolResultContent::Text{"line two"}};
  // Content is a plain string when the blocks are text only, and an array once an image is present
  // or there are no blocks. Assistant texts are joined with nothing between them ("Let me " and
  // "look." give "Let me look."), unlike the texts of a tool result. An assistant message with
  // only tool calls still carries an empty `content` string.
  const std::vector<Case> cases = {
      {"user text is a plain string", Message::user("hi"), R"([{"content":"hi","role":"user"}])"},
      {"image then text is an array of parts",
       Message{"user", {png("iVBO"), text("what is it?")}, std::nullopt},
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"},)"
       R"({"text":"what is it?","type":"text"}],"role":"user"}])"},
      {"a lone image is still sent", Message{"user", {png("iVBO")}, std::nullopt},
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"}],"role":"user"}])"},
      {"no blocks is an empty array", Message{"user", {}, std::nullopt}, R"([{"content":[],"role":"user"}])"},
      {"other roles as they stand", Message{"system", {text("be brief")}, std::nullopt},
       R"([{"content":"be brief","role":"system"}])"},
      {"assistant text with its reasoning", Message{"assistant", {text("done")}, "I thought"},
       R"([{"content":"done","reasoning_content":"I thought","role":"assistant"}])"},
      {"assistant text and a tool call",
       Message{"assistant",
               {text("Let me "), text("look."), tool_use("call_1", "read", {{"path", "a.txt"}})},
               std::nullopt},
       R"([{"content":"Let me look.","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read"},"id":"call_1","type":"function"}]}])"},
      {"an empty reasoning text is not sent", Message{"assistant", {text("done")}, ""},
       R"([{"content":"done","role":"assistant"}])"},
      {"reasoning blocks stay with the provider that made them",
       Message{"assistant",
               {tool_use("c", "ls", json::Value::object())},
               "why",
               {ThinkingBlock::Thinking{"why", "sig"}, ThinkingBlock::Redacted{"data"}}},
       R"([{"content":"","reasoning_content":"why","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"ls"},"id":"c","type":"function"}]}])"},
      {"assistant tool call alone has empty content",
       Message{"assistant", {tool_use("c", "ls", json::Value::object())}, "why"},
       R"([{"content":"","reasoning_content":"why","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"ls"},"id":"c","type":"function"}]}])"},
      {"a tool result is a tool message, without is_error", Message::tool_result("call_1", "file body", true),
       R"([{"content":"file body","role":"tool","tool_call_id":"call_1"}])"},
      {"list results join their texts; their images follow in a user message",
       Message{"user", {tool_result("call_2", parts)}, std::nullopt},
       R"([{"content":"line one\nline two","role":"tool","tool_call_id":"call_2"},)"
       R"({"content":[{"image_url":{"url":"data:image/jpeg;base64,SlBH"},"type":"image_url"}],"role":"user"}])"},
      {"two results in one message are two tool messages, in order",
       Message{"user",
               {tool_result("a", std::string("first")), tool_result("b", std::string("second"))},
               std::nullopt},
       R"([{"content":"first","role":"tool","tool_call_id":"a"},)"
       R"({"content":"second","role":"tool","tool_call_id":"b"}])"},
      {"text beside a result follows as a message of its own",
       Message{"user", {tool_result("a", std::string("out")), text("and now?")}, std::nullopt},
       R"([{"content":"out","role":"tool","tool_call_id":"a"},{"content":"and now?","role":"user"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(converted(c.message), c.json) << c.name;
    // The request document is built on its own; its text must be the same.
    const std::string body =
        request_body({"m", std::nullopt, std::nullopt, false}, {c.message}, std::nullopt, {});
    // `c.json` is the whole array with its brackets, so it fits straight in as the value of
    // `messages`. The unset options, the missing system text and the empty tool list must add no
    // keys of their own.
    EXPECT_EQ(body, R"({"messages":)" + c.json + R"(,"model":"m"})") << c.name;
  }
}

// One line per chat message: its role, and for a tool message its call id.
std::vector<std::string> shape(const std::vector<Message>& conversation) {
  std::vector<std::string> out;
  for (const auto& m : convert_messages(conversation)) {
    std::string line = m["role"].get<std::string>();
    if (m.contains("tool_call_id")) line += " " + m["tool_call_id"].get<std::string>();
    // String content gets no suffix, so "user" means plain text and "user (2 parts)" a list of
    // two. That is how the cases tell a text message from one made of images.
    if (m["content"].is_array()) line += " (" + std::to_string(m["content"].size()) + " parts)";
    out.push_back(line);
  }
  return out;
}

// Images can't be placed right after their own result when more results follow, as a user message
// would then split the tool messages. They are held until the run of results ends.
TEST(ConvertMessages, TheToolMessagesOfATurnStayTogether) {
  const ToolResultContentField::Parts shot = {
      ToolResultContent::Text{"shot"}, ToolResultContent::Image{ImageSource{"base64", "image/png", "AA=="}}};
  // Three calls are on offer, but a case need not answer them all: the conversion goes by the
  // results present.
  const Message calls{
      "assistant",
      {tool_use("a", "ls", json::Value::object()), tool_use("b", "shot", json::Value::object()),
       tool_use("c", "ls", json::Value::object())},
      std::nullopt};
  // Each result sits in a user message of its own, so the grouping has to work across messages.
  // Converting them one at a time could not give these shapes.
  const auto result = [](std::string id, ToolResultContentField content) {
    return Message{"user", {tool_result(std::move(id), std::move(content))}, std::nullopt};
  };
  struct Case {
    const char* name;
    std::vector<Message> conversation;
    std::vector<std::string> sent;
  };
  // In the second case the images of "a" and "b" wait until "c" is out, then go as one message of
  // two parts, and "next" stays separate. In the third, "and now?" shares a message with result
  // "a" yet still comes after tool "b". In the last, the second assistant message ends the run, so
  // the first image goes out before it.
  const std::vector<Case> cases = {
      {"an image in the middle follows the last tool message",
       {calls, result("a", std::string("x")), result("b", shot), result("c", std::string("y"))},
       {"assistant", "tool a", "tool b", "tool c", "user (1 parts)"}},
      {"the images of several results share one user message",
       {calls, result("a", shot), result("b", shot), result("c", std::string("y")), Message::user("next")},
       {"assistant", "tool a", "tool b", "tool c", "user (2 parts)", "user"}},
      {"text beside a result follows the images",
       {calls, Message{"user", {tool_result("a", shot), text("and now?")}, std::nullopt},
        result("b", std::string("y"))},
       {"assistant", "tool a", "tool b", "user (1 parts)", "user"}},
      {"the results of two turns stay apart",
       {calls, result("a", shot), calls, result("b", std::string("y"))},
       {"assistant", "tool a", "user (1 parts)", "assistant", "tool b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(c.conversation), c.sent) << c.name;
}

// Four messages give five roles, because the third holds two results. Result "2" answers no call
// in the conversation and is sent all the same.
TEST(ConvertMessages, KeepsTheConversationOrder) {
  const std::vector<Message> conversation = {
      Message::user("q"),
      Message{"assistant", {tool_use("1", "ls", json::Value::object())}, std::nullopt},
      Message{"user", {tool_result("1", std::string("a")), tool_result("2", std::string("b"))}, std::nullopt},
      Message{"assistant", {text("ok")}, std::nullopt},
  };
  std::vector<std::string> roles;
  for (const auto& m : convert_messages(conversation)) roles.push_back(m["role"].get<std::string>());
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
}

TEST(ConvertMessages, AnEmptyAssistantTurnStaysHome) {
  // A reply of no words would go out as an empty content list.
  const std::vector<Message> conversation = {
      Message::user("q"),
      Message{"assistant", {}, std::nullopt},
      Message::user("go on"),
  };
  // The user messages on either side of the dropped turn are not merged into one.
  std::vector<std::string> roles;
  for (const auto& m : convert_messages(conversation)) roles.push_back(m["role"].get<std::string>());
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "user"}));
}

TEST(RequestBody, OptionalKeysOnlyWhenSet) {
  const std::vector<Message> messages = {Message::user("hi")};
  // The third field is the parameter schema, built from nested initializer lists. It is expected
  // unchanged under `parameters`, inside the `function` wrapper.
  const std::vector<ToolDefinition> tools = {
      {"read", "Read a file", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};

  // Both an unset option and an empty tool list leave their key out, and `stream` is left out when
  // false rather than written as `false`.
  EXPECT_EQ(request_body({"m", std::nullopt, std::nullopt, false}, messages, std::nullopt, {}),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})");
  // An empty system text still opens the list; a float is sent widened.
  EXPECT_EQ(
      request_body({"m", 0.7f, 256, false}, messages, std::string(), tools),
      R"({"max_tokens":256,"messages":[{"content":"","role":"system"},{"content":"hi","role":"user"}],)"
      R"("model":"m","temperature":0.699999988079071,"tools":[{"function":{"description":"Read a file",)"
      R"("name":"read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},)"
      R"("type":"function"}]})");
  // Turning streaming on adds two keys, since `stream_options` asks for the token usage to be sent
  // with the stream. The system text becomes the first message, ahead of the conversation.
  EXPECT_EQ(request_body({"m", std::nullopt, std::nullopt, true}, messages, "sys", {}),
            R"({"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],"model":"m",)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
}

}  // namespace
}  // namespace qavo::llm::openai
