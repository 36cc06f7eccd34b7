/*
 * Pins the JSON text that the protocol records are written as, and what the readers accept,
 * default or refuse when JSON comes back in. Requests and notifications are compared byte for
 * byte. Responses go through two readers, one making free-form values and one keeping the result
 * as a node inside its message, and both are fed the same inputs and must agree. Result records
 * and notifications are then converted from parsed values, with missing, null and repeated fields
 * as the main edge cases.
 */
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include "platform/json/node.hpp"
#include "platform/json/write.hpp"

namespace qavo::mcp {
namespace {

// The result is dereferenced unchecked, so the text given here must be valid JSON; malformed input
// belongs in the reader tests, which take raw text.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(McpProtocol, WritesCompactRecordsWithSortedParams) {
  // The envelope keeps the order jsonrpc, id, method, params, and params is left out altogether
  // when none is given. Only the keys inside params are sorted.
  EXPECT_EQ(to_text(JsonRpcRequest(1, "tools/list")), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(to_text(JsonRpcNotification("notifications/initialized")),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  InitializeParams init{"2024-11-05", {}, {"qavo-code", "1.5.7"}};
  EXPECT_EQ(to_text(JsonRpcRequest(1, "initialize", to_value(init))),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"qavo-code","version":"1.5.7"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(json::dump(to_value(CallToolParams{"t", parse(R"({"b":1,"a":2})")})),
            R"({"arguments":{"a":2,"b":1},"name":"t"})");
  // A null value and no value differ: null arguments are written as null, while nullopt drops the
  // key.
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
  // An explicit null params value is written, unlike params that were never given.
  EXPECT_EQ(to_text(JsonRpcNotification("n", json::Value())),
            R"({"jsonrpc":"2.0","method":"n","params":null})");
  EXPECT_EQ(to_text(JsonRpcRequest(0, "")), R"({"jsonrpc":"2.0","id":0,"method":""})");
  // Converting from an rvalue must give the same text, with the nested keys sorted too: y, x goes
  // in and x, y comes out.
  CallToolParams moved{"t", parse(R"({"b":{"y":1,"x":2}})")};
  EXPECT_EQ(json::dump(to_value(std::move(moved))), R"({"arguments":{"b":{"x":2,"y":1}},"name":"t"})");
}

// A tool call's params are written straight as text: the same text as the
// free-form value's, keys sorted at every level, and a request carries that
// text in place of the value.
TEST(McpProtocol, WritesToolCallParamsAsTheirValueWould) {
  // Each case goes through both writers. Between them they cover null, absent and empty arguments,
  // arguments that are an array, an empty name, bytes that need escaping or replacing, keys nested
  // inside an array, and numbers whose format could differ, such as 1.5e300 and -0.0.
  const CallToolParams cases[] = {
      {"t", parse(R"({"b":1,"a":2})")},
      {"t", json::Value()},
      {"t", std::nullopt},
      {"", json::Value::object()},
      {"a\"b\\c\n\x01\xff é", parse(R"({"z":[{"y":1,"x":"\u0000"}],"k":1.5e300,"n":-0.0})")},
      {"t", json::Value::array({1, "two", nullptr})},
  };
  for (const auto& p : cases) EXPECT_EQ(to_text(p), json::dump(to_value(p))) << p.name;

  JsonRpcRequest call(3, "tools/call");
  // The request is built without params, so the params member in the output can come only from
  // this text.
  call.params_text = to_text(CallToolParams{"echo", parse(R"({"text":"hi"})")});
  EXPECT_EQ(
      to_text(call),
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"}})");
  // The text wins over a value given beside it; a long one fits as well.
  call.params = parse(R"({"ignored":true})");
  call.params_text = to_text(CallToolParams{"echo", json::Value{{"text", std::string(1000, 'x')}}});
  EXPECT_EQ(to_text(call),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)" + call.params_text + "}");
}

// Strict means the types and presence of known fields: a wrong version string, an unknown member
// such as method, or a result beside an error still reads.
TEST(McpProtocol, ReadsResponsesStrictly) {
  auto null_result = read_response(R"({"jsonrpc":"2.0","id":7,"result":null})");
  ASSERT_TRUE(null_result.has_value());
  EXPECT_EQ(null_result->id, 7u);
  // A null result reads as no result, so a reply may carry neither a result nor an error.
  EXPECT_FALSE(null_result->result.has_value());
  auto old = read_response(R"({"jsonrpc":"1.0","id":1,"result":{},"error":{"code":-1,"message":"m"}})");
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->result && old->error);
  auto note = read_response(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  ASSERT_TRUE(note.has_value());
  // A message without an id still reads as a response, with the id left empty.
  EXPECT_FALSE(note->id.has_value());

  // An empty second entry means only that reading must fail, whatever the message says. The id has
  // to be an unsigned integer, so "7", -1 and 7.0 are all refused. The error code 2147483648 is
  // one more than a signed 32-bit integer holds.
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
      // Only the start of the message is compared, so the reader may add details after it.
      EXPECT_TRUE(r.error().message().starts_with(message)) << text << ": " << r.error().message();
    }
  }
}

TEST(McpProtocol, ReadsResultRecords) {
  auto init = read_initialize_result(parse(
      R"({"protocolVersion":"v","capabilities":{"logging":{"level":"debug"}},"serverInfo":{"name":"n","version":"1"}})"));
  ASSERT_TRUE(init.has_value()) << init.error().message();
  // A capability counts as offered once its key is there; members it does not know, such as level,
  // do no harm.
  EXPECT_TRUE(init->capabilities.logging.has_value());
  EXPECT_FALSE(init->capabilities.tools.has_value());
  // Null does not stand for absent here: listChanged given as null fails the whole record.
  EXPECT_FALSE(
      read_initialize_result(
          parse(
              R"({"protocolVersion":"v","capabilities":{"tools":{"listChanged":null}},"serverInfo":{"name":"n","version":"1"}})"))
          .has_value());
  auto missing = read_initialize_result(parse(R"({"protocolVersion":"v"})"));
  ASSERT_FALSE(missing.has_value());
  // Both capabilities and serverInfo are missing, and the error names capabilities.
  EXPECT_EQ(missing.error().message(), "missing field `capabilities`");

  auto tools = read_list_tools_result(parse(
      R"({"tools":[{"name":"a","inputSchema":null},{"name":"b","description":"d","inputSchema":{}}],"nextCursor":"c"})"));
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  ASSERT_EQ(tools->tools.size(), 2u);
  // The key inputSchema is required but its value may be null, as the first tool shows; leaving
  // the key out fails below.
  EXPECT_TRUE(tools->tools[0].input_schema.is_null());
  EXPECT_FALSE(tools->tools[0].description.has_value());
  auto no_schema = read_list_tools_result(parse(R"({"tools":[{"name":"a"}]})"));
  ASSERT_FALSE(no_schema.has_value());
  EXPECT_EQ(no_schema.error().message(), "missing field `inputSchema`");

  auto call = read_call_tool_result(
      parse(R"({"content":[{"type":"text","text":"x"},{"type":"image","data":"d","mimeType":"image/png"},)"
            R"({"type":"resource","resource":{"uri":"u","text":"t"}}]})"));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  // A missing isError means the call succeeded.
  EXPECT_FALSE(call->is_error);
  ASSERT_EQ(call->content.size(), 3u);
  const auto& res = std::get<ToolContent::Resource>(call->content[2].kind).resource;
  EXPECT_EQ(res.text, "t");
  // The optional fields of a resource stay empty when not sent, rather than becoming empty
  // strings.
  EXPECT_FALSE(res.mime_type || res.blob);
  // The content field is required even when the result reports an error.
  EXPECT_EQ(read_call_tool_result(parse(R"({"isError":true})")).error().message(), "missing field `content`");
  // Kinds the client does not carry on are kept, for a note in their place.
  auto audio = read_call_tool_result(parse(R"({"content":[{"type":"audio","data":"d"},{"type":"what"}]})"));
  ASSERT_TRUE(audio.has_value()) << audio.error().message();
  EXPECT_TRUE(std::holds_alternative<ToolContent::Audio>(audio->content[0].kind));
  EXPECT_EQ(std::get<ToolContent::Other>(audio->content[1].kind).type, "what");
}

// A result read where it stands in the message must come out as it does from
// the free-form value: the same record or the same error. Repeated keys
// differ: the value keeps the last of them, the message's reader refuses
// one it reads.
TEST(McpProtocol, ReadsKeptResultsAsFreeFormOnes) {
  // Flattens a result or its error into one string, so a single comparison covers both outcomes
  // and a mismatch prints readably. Blocks other than text, image and resource add nothing to it,
  // and a resource without text shows as "-".
  auto describe = [](const Expected<CallToolResult>& r) {
    if (!r) return "error: " + r.error().message();
    std::string out = r->is_error ? "failed" : "ok";
    for (const ToolContent& block : r->content) {
      if (auto* t = std::get_if<ToolContent::Text>(&block.kind)) out += " text=" + t->text;
      if (auto* i = std::get_if<ToolContent::Image>(&block.kind))
        out += " image=" + i->data + "/" + i->mime_type;
      if (auto* x = std::get_if<ToolContent::Resource>(&block.kind))
        out += " resource=" + x->resource.uri + "/" + x->resource.text.value_or("-");
    }
    return out;
  };
  std::string many_keys;
  // Makes k0 to k19, each followed by a comma so that more members can be appended. One case below
  // then repeats k3, first 3 and later 0, in an object of over twenty members; the tool-result
  // reader does not read that key, so the repeat must not make it fail.
  for (int i = 0; i < 20; ++i) many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string results[] = {
      R"({"content":[{"type":"text","text":"x\u00e9\n"}],"structuredContent":{"result":"x"},"isError":false})",
      R"({"content":[{"type":"image","data":"d","mimeType":"image/png"},{"type":"resource","resource":{"uri":"u"}}],"isError":true})",
      R"({"content":[],"structuredContent":{"a":1,"a":2}})",
      "{" + many_keys + R"("k3":0,"content":[{"type":"text","text":"sorted"}]})",
      "{" + many_keys + R"("content":[{"type":"text","text":"no repeat"}]})",
      R"({"isError":true})",
      R"({"content":[{"type":"audio","data":"d"}]})",
      R"({"content":[{"type":"text"}],"isError":"yes"})",
      R"({"content":{"type":"text","text":"x"}})",
      R"([[{"type":"text","text":"as a sequence"}],true])",
      R"("text")",
  };
  for (const std::string& result : results) {
    const std::string text = R"({"jsonrpc":"2.0","id":3,"result":)" + result + "}";
    auto message = std::make_shared<RawMessage>();
    message->text = text;
    // The document is parsed from the message's own text, and the result node found in it is read
    // below while the message is still held.
    message->doc = std::move(*json::parse_node(message->text));
    auto kept = read_kept_response(message);
    ASSERT_TRUE(kept.has_value()) << text;
    // None of these results is null, so a node has to be there before it is dereferenced.
    ASSERT_NE(kept->result_node, nullptr) << text;
    EXPECT_EQ(kept->response.id, 3u);
    auto plain = read_response(text);
    ASSERT_TRUE(plain && plain->result) << text;
    // Malformed results belong in this comparison as well: for these the two readers must give the
    // same error message.
    EXPECT_EQ(describe(read_call_tool_result(*kept->result_node)),
              describe(read_call_tool_result(*plain->result)))
        << text;
    // This comes last because it moves out of the kept response. The value made from the node must
    // equal the plain one, including the last value of a repeated key: {"a":1,"a":2} gives a = 2.
    EXPECT_EQ(to_response(std::move(*kept)).result, plain->result) << text;
  }
  // Here the repeated keys are ones the tool-result reader does read, at the top level and inside
  // a block, so each must be refused by name.
  const std::pair<std::string, std::string> repeated[] = {
      {R"({"content":[{"type":"text","text":"first"}],"content":[{"type":"text","text":"last"}]})",
       "content"},
      {R"({"content":[{"type":"text","type":"image","data":"d","mimeType":"m","text":"t"}]})", "type"},
      {R"({"content":[{"type":"text","text":"a","text":"b"}]})", "text"},
  };
  for (const auto& [result, key] : repeated) {
    auto message = std::make_shared<RawMessage>();
    message->text = R"({"jsonrpc":"2.0","id":3,"result":)" + result + "}";
    message->doc = std::move(*json::parse_node(message->text));
    auto kept = read_kept_response(message);
    ASSERT_TRUE(kept && kept->result_node) << result;
    EXPECT_EQ(describe(read_call_tool_result(*kept->result_node)), "error: duplicate field `" + key + "`");
  }

  // The envelope reads as read_response reads it: a null result is none, an
  // error and its place are the same.
  const char* envelopes[] = {
      R"({"jsonrpc":"2.0","id":7,"result":null})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})",
      R"({"jsonrpc":"2.0","id":1,"result":{},"result":{}})",
      R"({"id":1,"result":{"content":[]}})",
  };
  for (const char* text : envelopes) {
    auto message = std::make_shared<RawMessage>();
    message->text = text;
    message->doc = std::move(*json::parse_node(message->text));
    auto kept = read_kept_response(message);
    auto plain = read_response(text);
    // The readers must also agree on failing: the third envelope repeats id and the last has no
    // jsonrpc, so neither gives a response.
    ASSERT_EQ(kept.has_value(), plain.has_value()) << text;
    if (!plain) {
      EXPECT_EQ(kept.error().message(), plain.error().message()) << text;
      continue;
    }
    // A missing node is how the kept form says there is no result, which covers a null result as
    // well as an error reply.
    EXPECT_EQ(kept->result_node == nullptr, !plain->result.has_value()) << text;
    JsonRpcResponse back = to_response(std::move(*kept));
    EXPECT_EQ(back.id, plain->id) << text;
    EXPECT_EQ(back.error.has_value(), plain->error.has_value()) << text;
  }
}

TEST(McpProtocol, ConvertsNotifications) {
  // Returns just the converted kind, so each case below is a method, its params and the
  // alternative expected.
  auto from = [](const char* method, std::optional<json::Value> params) {
    return McpNotification::from_json_rpc(JsonRpcNotification(method, std::move(params))).kind;
  };
  auto progress = from("notifications/progress", parse(R"({"progressToken":5,"progress":2,"total":10})"));
  ASSERT_TRUE(std::holds_alternative<McpNotification::Progress>(progress));
  // The token 5 is a number, and only its place is kept: it reads as an empty string and does not
  // fail the notification.
  EXPECT_EQ(std::get<McpNotification::Progress>(progress).progress_token, "");
  EXPECT_EQ(std::get<McpNotification::Progress>(progress).progress, 2.0);
  EXPECT_EQ(std::get<McpNotification::Progress>(progress).total, 10.0);
  // With an empty object every field falls back: progress to 0 and total to none.
  auto empty = std::get<McpNotification::Progress>(from("notifications/progress", parse("{}")));
  EXPECT_EQ(empty.progress, 0.0);
  EXPECT_FALSE(empty.total.has_value());
  auto log = from("notifications/message", parse(R"({"data":{"a":1}})"));
  ASSERT_TRUE(std::holds_alternative<McpNotification::LogMessage>(log));
  // A log message that names no level counts as info.
  EXPECT_EQ(std::get<McpNotification::LogMessage>(log).level, "info");
  EXPECT_EQ(std::get<McpNotification::LogMessage>(log).data, parse(R"({"a":1})"));
  // Without params there is nothing to log, so a known method still becomes Unknown.
  EXPECT_TRUE(std::holds_alternative<McpNotification::Unknown>(from("notifications/message", std::nullopt)));
  // A list change needs nothing from its params, so even a bare number there is ignored. Method
  // names are matched by case, which makes the next one Unknown.
  EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(
      from("notifications/tools/list_changed", parse("1"))));
  EXPECT_TRUE(std::holds_alternative<McpNotification::Unknown>(from("notifications/TOOLS/list_changed", {})));
}

}  // namespace
}  // namespace qavo::mcp
