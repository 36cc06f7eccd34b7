#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include "platform/json/node.hpp"
#include "platform/json/write.hpp"

namespace qavo::mcp {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(McpProtocol, WritesCompactRecordsWithSortedParams) {
  EXPECT_EQ(to_text(JsonRpcRequest(1, "tools/list")), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(to_text(JsonRpcNotification("notifications/initialized")),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  InitializeParams init{"2024-11-05", {}, {"qavo-code", "1.5.7"}};
  EXPECT_EQ(to_text(JsonRpcRequest(1, "initialize", to_value(init))),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"qavo-code","version":"1.5.7"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(json::dump(to_value(CallToolParams{"t", parse(R"({"b":1,"a":2})")})),
            R"({"arguments":{"a":2,"b":1},"name":"t"})");
  EXPECT_EQ(json::dump(to_value(CallToolParams{"t", json::Value()})), R"({"arguments":null,"name":"t"})");
  EXPECT_EQ(json::dump(to_value(CallToolParams{"t", std::nullopt})), R"({"name":"t"})");
}

// The envelope is written by hand: what a record writer would escape or
// widen must come out the same.
TEST(McpProtocol, WritesEnvelopeEdges) {
  JsonRpcRequest odd(18446744073709551615u, "a\"b\\c\n\x01\xff", parse(R"({"k":[1.5,-2,"\u00e9"]})"));
  EXPECT_EQ(
      to_text(odd),
      "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551615,\"method\":\"a\\\"b\\\\c\\n\\u0001\xef\xbf\xbd\","
      "\"params\":{\"k\":[1.5,-2,\"\xc3\xa9\"]}}");
  EXPECT_EQ(to_text(JsonRpcNotification("n", json::Value())),
            R"({"jsonrpc":"2.0","method":"n","params":null})");
  EXPECT_EQ(to_text(JsonRpcRequest(0, "")), R"({"jsonrpc":"2.0","id":0,"method":""})");
  CallToolParams moved{"t", parse(R"({"b":{"y":1,"x":2}})")};
  EXPECT_EQ(json::dump(to_value(std::move(moved))), R"({"arguments":{"b":{"x":2,"y":1}},"name":"t"})");
}

TEST(McpProtocol, ReadsResponsesStrictly) {
  auto null_result = read_response(R"({"jsonrpc":"2.0","id":7,"result":null})");
  ASSERT_TRUE(null_result.has_value());
  EXPECT_EQ(null_result->id, 7u);
  EXPECT_FALSE(null_result->result.has_value());
  auto old = read_response(R"({"jsonrpc":"1.0","id":1,"result":{},"error":{"code":-1,"message":"m"}})");
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->result && old->error);
  auto note = read_response(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  ASSERT_TRUE(note.has_value());
  EXPECT_FALSE(note->id.has_value());

  const std::pair<const char*, const char*> failures[] = {
      {R"({"jsonrpc":"2.0","id":"7"})", ""},
      {R"({"jsonrpc":"2.0","id":-1})", ""},
      {R"({"jsonrpc":"2.0","id":7.0})", ""},
      {R"({"id":1})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1,"id":2})", "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "missing field `message`"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":2147483648,"message":"m"}})", ""},
      {"not json", ""},
  };
  for (auto [text, message] : failures) {
    auto r = read_response(text);
    ASSERT_FALSE(r.has_value()) << text;
    if (*message) {
      EXPECT_TRUE(r.error().message().starts_with(message)) << text << ": " << r.error().message();
    }
  }
}

TEST(McpProtocol, ReadsResultRecords) {
  auto init = read_initialize_result(parse(
      R"({"protocolVersion":"v","capabilities":{"logging":{"level":"debug"}},"serverInfo":{"name":"n","version":"1"}})"));
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_TRUE(init->capabilities.logging.has_value());
  EXPECT_FALSE(init->capabilities.tools.has_value());
  EXPECT_FALSE(
      read_initialize_result(
          parse(
              R"({"protocolVersion":"v","capabilities":{"tools":{"listChanged":null}},"serverInfo":{"name":"n","version":"1"}})"))
          .has_value());
  auto missing = read_initialize_result(parse(R"({"protocolVersion":"v"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `capabilities`");

  auto tools = read_list_tools_result(parse(
      R"({"tools":[{"name":"a","inputSchema":null},{"name":"b","description":"d","inputSchema":{}}],"nextCursor":"c"})"));
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  ASSERT_EQ(tools->tools.size(), 2u);
  EXPECT_TRUE(tools->tools[0].input_schema.is_null());
  EXPECT_FALSE(tools->tools[0].description.has_value());
  auto no_schema = read_list_tools_result(parse(R"({"tools":[{"name":"a"}]})"));
  ASSERT_FALSE(no_schema.has_value());
  EXPECT_EQ(no_schema.error().message(), "missing field `inputSchema`");

  auto call = read_call_tool_result(
      parse(R"({"content":[{"type":"text","text":"x"},{"type":"image","data":"d","mimeType":"image/png"},)"
            R"({"type":"resource","resource":{"uri":"u","text":"t"}}]})"));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_FALSE(call->is_error);
  ASSERT_EQ(call->content.size(), 3u);
  const auto& res = std::get<ToolContent::Resource>(call->content[2].kind).resource;
  EXPECT_EQ(res.text, "t");
  EXPECT_FALSE(res.mime_type || res.blob);
  EXPECT_EQ(read_call_tool_result(parse(R"({"isError":true})")).error().message(), "missing field `content`");
  auto audio = read_call_tool_result(parse(R"({"content":[{"type":"audio","data":"d"}]})"));
  ASSERT_FALSE(audio.has_value());
  EXPECT_NE(audio.error().message().find("unknown variant `audio`"), std::string::npos)
      << audio.error().message();
}

TEST(McpProtocol, ConvertsNotifications) {
  auto from = [](const char* method, std::optional<json::Value> params) {
    return McpNotification::from_json_rpc(JsonRpcNotification(method, std::move(params))).kind;
  };
  auto progress = from("notifications/progress", parse(R"({"progressToken":5,"progress":2,"total":10})"));
  ASSERT_TRUE(std::holds_alternative<McpNotification::Progress>(progress));
  EXPECT_EQ(std::get<McpNotification::Progress>(progress).progress_token, "");
  EXPECT_EQ(std::get<McpNotification::Progress>(progress).progress, 2.0);
  EXPECT_EQ(std::get<McpNotification::Progress>(progress).total, 10.0);
  auto empty = std::get<McpNotification::Progress>(from("notifications/progress", parse("{}")));
  EXPECT_EQ(empty.progress, 0.0);
  EXPECT_FALSE(empty.total.has_value());
  auto log = from("notifications/message", parse(R"({"data":{"a":1}})"));
  ASSERT_TRUE(std::holds_alternative<McpNotification::LogMessage>(log));
  EXPECT_EQ(std::get<McpNotification::LogMessage>(log).level, "info");
  EXPECT_EQ(std::get<McpNotification::LogMessage>(log).data, parse(R"({"a":1})"));
  EXPECT_TRUE(std::holds_alternative<McpNotification::Unknown>(from("notifications/message", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(
      from("notifications/tools/list_changed", parse("1"))));
  EXPECT_TRUE(std::holds_alternative<McpNotification::Unknown>(from("notifications/TOOLS/list_changed", {})));
}

}  // namespace
}  // namespace qavo::mcp
