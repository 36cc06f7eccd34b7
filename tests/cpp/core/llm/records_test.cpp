// Conversation records: the constructors and accessors, and the JSON forms
// of messages, content blocks and token usage read, written and rejected.
#include "llm/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qavo::llm {
namespace {

// Turns each character into one byte, so the length of the string is the size of the attachment:
// "abc" gives 3 bytes and "" gives none.
Attachment attachment(std::string bytes, std::string media_type) {
  return Attachment{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(media_type)};
}

TEST(ConversationRecords, ConstructorsWriteTheirDocumentedShape) {
  // The second attachment has no bytes and a made-up media type: building a message checks
  // neither.
  const std::vector<Attachment> two = {attachment("abc", "image/png"), attachment("", "image/x-unchecked")};
  struct Case {
    Message message;
    const char* json;
  };
  // The base64 texts cover the three padding cases: "abc" fills a group of three bytes and gives
  // YWJj, "ab" gives YWI= and "a" gives YQ==. Tool results travel in messages of role "user", and
  // these constructors write is_error even when it is false.
  const Case cases[] = {
      {Message::user("hi"), R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      // Images first, in order (3 bytes, then none), the text last.
      {Message::user_with_attachments("look", two),
       R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWJj"}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/x-unchecked","data":""}},)"
       R"({"type":"text","text":"look"}]})"},
      {Message::user_with_attachments("", {}), R"({"role":"user","content":[{"type":"text","text":""}]})"},
      {Message::tool_result("t1", "out", false),
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out","is_error":false}]})"},
      // Always the list form, even without images; text part first; 1 and 2 bytes padded.
      {Message::tool_result_with_images("t1", "out", {}, true),
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"out"}],)"
       R"("is_error":true}]})"},
      {Message::tool_result_with_images("t2", "",
                                        {attachment("a", "image/gif"), attachment("ab", "image/png")}, false),
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":""},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"YQ=="}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWI="}}],"is_error":false}]})"},
  };
  for (const auto& c : cases) {
    // Compares the text and not parsed JSON, so the order of the keys is checked as well.
    EXPECT_EQ(json::dump(c.message), c.json);
    // The JSON leaves out an absent reasoning text; this checks the field itself.
    EXPECT_FALSE(c.message.reasoning_content.has_value());
  }
  // Binary bytes use the whole standard alphabet.
  const auto block = Attachment{{0xfb, 0xff, 0xbf, 0x00}, "image/png"}.to_content_block();
  // The bytes fb ff bf split into the six-bit groups 62, 63, 62, 63, which are "+/+/", the two
  // characters that differ in the URL-safe alphabet. The last byte 00 stands alone and gives
  // "AA==".
  EXPECT_EQ(block.get<ContentBlock::Image>()->source.data, "+/+/AA==");
}

TEST(ConversationRecords, TextAndToolCallAccessors) {
  // One input is a string and the other an array, so the accessor is seen to pass on inputs that
  // are not objects.
  const ContentBlock::ToolUse a{"a", "read", json::Value("raw string input")};
  const ContentBlock::ToolUse b{"b", "ls", json::Value::array({1, 2})};
  // Its text must not show up in reply.text(), although it stands between two text blocks.
  const ContentBlock::ToolResult result{"x", std::string("hidden"), true};
  const ContentBlock image = attachment("x", "image/png").to_content_block();

  LlmResponse reply;
  reply.message =
      Message{"assistant",
              {ContentBlock::Text{"A"}, image, a, ContentBlock::Text{""}, result, ContentBlock::Text{"B"}, b},
              std::nullopt};
  // Text blocks are joined in order with no separator, and the other kinds are passed over: "A",
  // "" and "B" give "AB".
  EXPECT_EQ(reply.text(), "AB");
  // The calls keep the order of their blocks, whatever stands between them, and the inputs are
  // carried over unchanged.
  EXPECT_EQ(reply.tool_calls(), (std::vector<ToolCall>{{"a", "read", a.input}, {"b", "ls", b.input}}));

  // text() does not look inside a tool result, so a message that holds nothing else gives an empty
  // string.
  EXPECT_EQ(Message::tool_result("t", "text inside a result", false).text(), "");
  EXPECT_EQ((Message{"assistant", {}, std::nullopt}.text()), "");
  EXPECT_TRUE(LlmResponse{}.tool_calls().empty());
}

// Each case is read, written, and the written text read again gives itself.
template <class T>
void expect_round_trips(std::initializer_list<std::pair<const char*, const char*>> cases) {
  // The first text of a pair is the input, the second the form the writer must give. They differ
  // where reading normalises something, such as key order or unknown keys.
  for (const auto& [text, written] : cases) {
    auto record = json::from_text<T>(text);
    // A failed ASSERT leaves just this helper: the remaining pairs of the call are skipped, but
    // the calling test goes on. The helper has to return void for that macro to compile.
    ASSERT_TRUE(record) << text << "\n" << record.error().to_string();
    EXPECT_EQ(json::dump(*record), written) << text;
    auto again = json::from_text<T>(written);
    ASSERT_TRUE(again) << written << "\n" << again.error().to_string();
    // Compares records, not texts: the written form must hold whatever the first reading kept,
    // even where the input looked different.
    EXPECT_EQ(*again, *record) << written;
  }
}

TEST(ConversationRecords, MessagesRoundTrip) {
  // Beyond the notes on the rows: a source type of "url" with an empty media type is read and
  // written as it stands, so neither is held to a fixed set, and the role is free text too. In the
  // last row the message is an array read by position as role, content and reasoning text; the
  // thinking list is missing from its end and reads as none.
  expect_round_trips<Message>({
      // An empty reasoning text is kept; null reads as absent and is left out.
      {R"({"role":"assistant","content":[],"reasoning_content":""})",
       R"({"role":"assistant","content":[],"reasoning_content":""})"},
      {R"({"reasoning_content":null,"content":[],"role":"free text role"})",
       R"({"role":"free text role","content":[]})"},
      // Unknown keys skipped at every level; the tag need not come first.
      {R"({"role":"user","id":7,"content":[{"text":"x","type":"text","extra":1}]})",
       R"({"role":"user","content":[{"type":"text","text":"x"}]})"},
      // Tool inputs of any JSON type, objects in byte order.
      {R"({"role":"assistant","content":[{"type":"tool_use","id":"1","name":"a","input":"s"},)"
       R"({"type":"tool_use","id":"2","name":"b","input":[1,{"z":1,"a":2}]},)"
       R"({"type":"tool_use","id":"3","name":"c","input":null}]})",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"1","name":"a","input":"s"},)"
       R"({"type":"tool_use","id":"2","name":"b","input":[1,{"a":2,"z":1}]},)"
       R"({"type":"tool_use","id":"3","name":"c","input":null}]})"},
      // A missing or null is_error is written back as null; both content forms.
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"},)"
       R"({"type":"tool_result","tool_use_id":"u","content":[],"is_error":null},)"
       R"({"type":"tool_result","tool_use_id":"v","content":[{"type":"image","source":)"
       R"({"data":"AA==","media_type":"image/png","type":"base64"}},{"type":"text","text":"t"}],"is_error":true}]})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok","is_error":null},)"
       R"({"type":"tool_result","tool_use_id":"u","content":[],"is_error":null},)"
       R"({"type":"tool_result","tool_use_id":"v","content":[{"type":"image","source":)"
       R"({"type":"base64","media_type":"image/png","data":"AA=="}},{"type":"text","text":"t"}],"is_error":true}]})"},
      {R"({"role":"user","content":[{"type":"image","source":{"type":"url","media_type":"","data":"x"}}]})",
       R"({"role":"user","content":[{"type":"image","source":{"type":"url","media_type":"","data":"x"}}]})"},
      // Reasoning blocks kept in order after the other keys; a thinking block
      // read without its signature is written with an empty one.
      {R"({"thinking":[{"signature":"sig","thinking":"hm","type":"thinking"},{"type":"redacted_thinking","data":"x"},)"
       R"({"type":"thinking","thinking":""}],"role":"assistant","content":[],"reasoning_content":"hm"})",
       R"({"role":"assistant","content":[],"reasoning_content":"hm","thinking":[)"
       R"({"type":"thinking","thinking":"hm","signature":"sig"},{"type":"redacted_thinking","data":"x"},)"
       R"({"type":"thinking","thinking":"","signature":""}]})"},
      // None, null or empty: no key, as in the files written before it existed.
      {R"({"role":"assistant","content":[],"thinking":null})", R"({"role":"assistant","content":[]})"},
      {R"({"role":"assistant","content":[],"thinking":[]})", R"({"role":"assistant","content":[]})"},
      {R"(["user",[],null])", R"({"role":"user","content":[]})"},
  });
}

TEST(ConversationRecords, TokenUsageRoundTripsAndMetaIsWrittenSparse) {
  // An absent cache counter is written as null while 0 stays 0, so "not reported" and "none"
  // remain distinct. 18446744073709551615 is the largest 64-bit unsigned value; passing through a
  // double would round it, so this row shows that it is kept as an integer.
  expect_round_trips<TokenUsage>({
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})",
       R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":null,"cache_write_tokens":null})"},
      {R"({"cache_write_tokens":0,"total_tokens":18446744073709551615,"cache_read_tokens":5,)"
       R"("completion_tokens":0,"prompt_tokens":0})",
       R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":18446744073709551615,"cache_read_tokens":5,)"
       R"("cache_write_tokens":0})"},
  });

  LlmResponseMeta meta;
  // Unlike the token usage above, absent fields are left out here instead of being written as
  // null, so an empty record is "{}".
  EXPECT_EQ(json::dump(meta), "{}");
  meta.provider = "p";
  EXPECT_EQ(json::dump(meta), R"({"provider":"p"})");
  // The first_token_ms of 0 must still be written: a field is dropped for being absent, not for
  // being zero.
  meta = LlmResponseMeta{"p", "m", "https://h/v1", "id", "m2", "chat.completion", 0, 12, "end_turn"};
  EXPECT_EQ(
      json::dump(meta),
      R"({"provider":"p","request_model":"m","request_url":"https://h/v1","response_id":"id",)"
      R"("response_model":"m2","response_object":"chat.completion","first_token_ms":0,"duration_ms":12,)"
      R"("stop_reason":"end_turn"})");
}

TEST(ConversationRecords, RejectsMalformedInputWithTheReaderMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each row has a single defect, so the expected message belongs to it alone. Tool-result content
  // may be a string or a list of parts; when neither form fits, the reader gives one general
  // message and the reason inside is lost. So the last row, whose part has the tag "tool_use",
  // does not name that tag, while the same part read by itself further down does.
  const Case messages[] = {
      {R"({"content":[]})", "missing field `role`"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"user","role":"user","content":[]})", "duplicate field `role`"},
      {R"({"role":"user","content":"hi"})", R"(invalid type: string "hi", expected a sequence)"},
      {R"({"role":"user","content":[],"reasoning_content":1})",
       "invalid type: integer `1`, expected a string"},
      // Tags: case-sensitive, required, repeated, of the wrong type.
      {R"({"role":"user","content":[{"type":"Text","text":"x"}]})",
       "unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result`"},
      {R"({"role":"user","content":[{"text":"x"}]})", "missing field `type`"},
      {R"({"role":"user","content":[{"type":"text","type":"text","text":"x"}]})", "duplicate field `type`"},
      // A block that is no object.
      {R"({"role":"user","content":["x"]})",
       R"(invalid type: string "x", expected internally tagged enum ContentBlock)"},
      {R"({"role":"user","content":[3]})",
       "invalid type: integer `3`, expected internally tagged enum ContentBlock"},
      {R"({"role":"user","content":[true]})",
       "invalid type: boolean `true`, expected internally tagged enum ContentBlock"},
      {R"({"role":"user","content":[null]})",
       "invalid type: null, expected internally tagged enum ContentBlock"},
      // The kinds' required fields.
      {R"({"role":"user","content":[{"type":"text"}]})", "missing field `text`"},
      {R"({"role":"user","content":[{"type":"image"}]})", "missing field `source`"},
      {R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png"}}]})",
       "missing field `data`"},
      {R"({"role":"user","content":[{"type":"tool_use","id":"1","name":"a"}]})", "missing field `input`"},
      {R"({"role":"user","content":[{"type":"tool_result","content":"x"}]})", "missing field `tool_use_id`"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]})", "missing field `content`"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x","is_error":"no"}]})",
       R"(invalid type: string "no", expected a boolean)"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x","is_error":true,)"
       R"("is_error":false}]})",
       "duplicate field `is_error`"},
      // Reasoning blocks: their tags and required fields.
      {R"({"role":"assistant","content":[],"thinking":[{"type":"text","text":"x"}]})",
       "unknown variant `text`, expected `thinking` or `redacted_thinking`"},
      {R"({"role":"assistant","content":[],"thinking":[{"type":"thinking","signature":"s"}]})",
       "missing field `thinking`"},
      {R"({"role":"assistant","content":[],"thinking":[{"type":"redacted_thinking"}]})",
       "missing field `data`"},
      {R"({"role":"assistant","content":[],"thinking":{}})", "invalid type: map, expected a sequence"},
      // Tool-result content: neither a string nor a list of parts.
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":5}]})",
       "data did not match any variant of untagged enum ToolResultContentField"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":null}]})",
       "data did not match any variant of untagged enum ToolResultContentField"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_use"}]}]})",
       "data did not match any variant of untagged enum ToolResultContentField"},
  };
  for (const auto& c : messages) {
    auto r = json::from_text<Message>(c.text);
    // Reading must have failed before error() is used: asking a result that holds a value for its
    // error is not allowed.
    ASSERT_FALSE(r) << c.text;
    // The whole message has to match. It is the bare text, without the line and column that the
    // display form of a json::Error adds.
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }

  // Read directly as a ToolResultContent, a part reports its exact defect. It knows two tags, text
  // and image, so "tool_use" is refused here although it is a valid tag for a block of a message.
  const Case parts[] = {
      {R"({"type":"tool_use"})", "unknown variant `tool_use`, expected `text` or `image`"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"("x")", R"(invalid type: string "x", expected internally tagged enum ToolResultContent)"},
  };
  for (const auto& c : parts) {
    auto r = json::from_text<ToolResultContent>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }

  // The wording depends on how the number was read. -1 is an integer out of range and so an
  // invalid value, while 1.5 is a floating-point number and so an invalid type.
  // 18446744073709551616 is one more than a u64 can hold; it is read as floating point and
  // therefore refused for its type, not cut down or wrapped to 0. The string "7" is not converted,
  // even for an optional counter.
  const Case usages[] = {
      {R"({"prompt_tokens":1,"completion_tokens":2})", "missing field `total_tokens`"},
      {R"({"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"prompt_tokens":1.5,"completion_tokens":2,"total_tokens":3})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"prompt_tokens":18446744073709551616,"completion_tokens":2,"total_tokens":3})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},  // beyond a u64
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":"7"})",
       R"(invalid type: string "7", expected u64)"},
  };
  for (const auto& c : usages) {
    auto r = json::from_text<TokenUsage>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace qavo::llm
