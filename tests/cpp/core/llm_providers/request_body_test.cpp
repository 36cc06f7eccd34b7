// The request bodies of both protocols, byte for byte: a table of requests
// (texts, images, tool calls and results, reasoning, system text, tools with
// schemas, empty cases, text that needs escaping or is not UTF-8) against
// golden files, one body per line in case order. The provider's prompt cache
// matches on these bytes, so any change to them is a change of behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "llm/anthropic/request.hpp"
#include "llm/front_texts.hpp"
#include "llm/openai/request.hpp"
#include "support/golden.hpp"

namespace qavo::llm {
namespace {

struct RequestCase {
  const char* name;
  std::vector<Message> messages;
  std::optional<std::string> system;
  std::vector<ToolDefinition> tools;
  anthropic::BodySettings anthropic = {"m", anthropic::kDefaultMaxTokens, std::nullopt, std::nullopt, false};
  openai::RequestSettings openai = {"m", std::nullopt, std::nullopt, false};
  bool anthropic_stream = false;
};

Message assistant(std::vector<ContentBlock> content, std::optional<std::string> reasoning = std::nullopt,
                  std::vector<ThinkingBlock> thinking = {}) {
  return Message{"assistant", std::move(content), std::move(reasoning), std::move(thinking)};
}

ContentBlock use(std::string id, std::string name, json::Value input) {
  return ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input)};
}

Message result(std::string id, ToolResultContentField content, std::optional<bool> is_error) {
  Message m{"user", {}, std::nullopt};
  m.content.emplace_back(ContentBlock::ToolResult{std::move(id), std::move(content), is_error});
  return m;
}

// Every byte class a writer must get right: quotes and backslashes, the
// named escapes, other control characters, DEL, multi-byte UTF-8 (two to
// four bytes, U+2028 included), and bytes that are not UTF-8 at all.
const std::string kAwkward =
    "q\"b\\s/ \b\f\n\r\t \x01\x1f\x7f é 日本 \xF0\x9F\x99\x82 \xE2\x80\xA8 \xFF\xFE\xC3 end";

std::vector<RequestCase> cases() {
  const Attachment png{{0x89, 0x50, 0x4e, 0x47}, "image/png"};
  const Attachment jpeg{{0xff, 0xd8, 0xff}, "image/jpeg"};
  const json::Value schema = json::Value::parse(R"({"type":"object","properties":{
      "path":{"type":"string","description":"Where"},"limit":{"type":"integer","minimum":-1,"default":2000},
      "ratio":{"type":"number","default":0.5},"mode":{"enum":["a","b"]},"deep":{"type":"boolean","default":false},
      "opt":{"default":null},"tags":{"type":"array","items":{"type":"string"}}},"required":["path"],
      "additionalProperties":false})");
  const ToolResultContentField::Parts shot = {
      ToolResultContent::Text{"line one"},
      ToolResultContent::Image{ImageSource{"base64", "image/png", "AA=="}},
      ToolResultContent::Text{"line two"}};
  std::vector<RequestCase> out;
  out.push_back({"one prompt", {Message::user("hi")}, std::nullopt, {}});
  out.push_back({"empty cases",
                 {Message{"user", {}, std::nullopt}, assistant({}), Message::user(""),
                  assistant({use("c0", "ls", json::Value::object())}), Message::tool_result("c0", "", false),
                  assistant({}), Message::user("again")},
                 std::string(),
                 {ToolDefinition{"ls", "", json::Value::object()}}});
  out.push_back({"images",
                 {Message::user_with_attachments("look", {png, jpeg}),
                  Message{"user", {png.to_content_block()}, std::nullopt},
                  assistant({use("c1", "shot", json::Value::object())}),
                  Message::tool_result_with_images("c1", "screen", {png}, true), result("c1b", shot, false)},
                 std::nullopt,
                 {}});
  out.push_back(
      {"tool calls and results",
       {Message::user("read both"),
        assistant({ContentBlock::Text{"Reading "}, ContentBlock::Text{"them."},
                   use("a", "read", json::Value{{"path", "a.txt"}}),
                   use("b", "read", json::Value{{"path", "b.txt"}, {"limit", 5}, {"x", 1.5}})}),
        result("a", std::string("alpha"), std::nullopt), result("b", std::string("beta"), true),
        Message{"user",
                {ContentBlock::ToolResult{"c", std::string("gamma"), false}, ContentBlock::Text{"and?"}},
                std::nullopt},
        result("d", std::string("late"), false), assistant({ContentBlock::Text{"done"}})},
       std::nullopt,
       {}});
  RequestCase thinking{
      "reasoning",
      {Message::user("think"),
       assistant({ContentBlock::Text{"so"}, use("t", "ls", json::Value{{"dir", "."}})}, "first this",
                 {ThinkingBlock::Thinking{"first this", "c2ln"}, ThinkingBlock::Redacted{"b3Bh"}}),
       Message::tool_result("t", "files", false), assistant({ContentBlock::Text{"ok"}}, "")},
      std::nullopt,
      {}};
  thinking.anthropic.thinking_budget = 2048;
  thinking.anthropic.temperature = 0.3f;
  thinking.anthropic.max_tokens = 16000;
  out.push_back(thinking);
  RequestCase tools{
      "system and tools",
      {Message::user("go")},
      std::string("You are terse.\nUse the tools."),
      {ToolDefinition{"read", "Read a file", schema}, ToolDefinition{"write", "Write it", schema},
       ToolDefinition{"noop", "Nothing", json::Value::parse(R"({"type":"object"})")}}};
  tools.anthropic.temperature = 0.7f;
  tools.anthropic_stream = true;
  tools.openai = {"m", 0.7f, 256, true};
  out.push_back(tools);
  RequestCase awkward{
      "text that needs escaping",
      {Message::user(kAwkward),
       assistant({use("w" + kAwkward, "t" + kAwkward, json::Value{{kAwkward, kAwkward}})}, kAwkward),
       Message::tool_result("w" + kAwkward, kAwkward, false)},
      kAwkward,
      {ToolDefinition{"t" + kAwkward, kAwkward, json::Value{{"description", kAwkward}}}}};
  awkward.anthropic.model = "m" + kAwkward;
  out.push_back(awkward);
  RequestCase odd{"odd settings", {Message::user("x")}, std::nullopt, {}};
  odd.anthropic.temperature = std::numeric_limits<float>::quiet_NaN();
  odd.anthropic.max_tokens = 0;
  odd.openai = {"m", std::numeric_limits<float>::infinity(), 0, false};
  out.push_back(odd);
  RequestCase no_temperature{"no temperature, thinking on", {Message::user("x")}, std::nullopt, {}};
  no_temperature.anthropic.temperature = 0.5f;
  no_temperature.anthropic.thinking_budget = 1024;
  no_temperature.anthropic.temperature_disabled = true;
  no_temperature.openai.temperature = 1.0f;
  out.push_back(no_temperature);
  return out;
}

std::string anthropic_body(const RequestCase& c, MessageList messages) {
  return anthropic::build_request(c.anthropic, messages, c.system, c.tools, c.anthropic_stream);
}
std::string anthropic_body(const RequestCase& c) { return anthropic_body(c, c.messages); }

std::string openai_body(const RequestCase& c, MessageList messages) {
  return openai::request_body(c.openai, messages, c.system, c.tools);
}
std::string openai_body(const RequestCase& c) { return openai_body(c, c.messages); }

std::vector<std::string> golden(const char* name) {
  return testing::golden_lines(std::string(QAVO_REQUEST_GOLDEN_DIR) + "/" + name);
}

TEST(RequestBody, BothProtocolsWriteThePinnedBytes) {
  const std::vector<RequestCase> all = cases();
  const std::vector<std::string> anthropic = golden("anthropic.jsonl");
  const std::vector<std::string> openai = golden("openai.jsonl");
  ASSERT_EQ(anthropic.size(), all.size());
  ASSERT_EQ(openai.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_EQ(anthropic_body(all[i]), anthropic[i]);
    EXPECT_EQ(openai_body(all[i]), openai[i]);
    // A buffer a client hands back holds an old body: none of it is sent.
    const RequestCase& c = all[i];
    EXPECT_EQ(anthropic::build_request(c.anthropic, c.messages, c.system, c.tools, c.anthropic_stream,
                                       std::string(5000, 'x')),
              anthropic[i]);
    EXPECT_EQ(openai::request_body(c.openai, c.messages, c.system, c.tools, std::string(5000, 'x')),
              openai[i]);
  }
}

// One small change to `m` in place (a text of the same length, a tool's
// input, an error flag, an image's type, a reasoning text); false when it
// has nothing to change.
bool change(Message& m) {
  for (ContentBlock& b : m.content) {
    if (auto* t = std::get_if<ContentBlock::Text>(&b.kind); t && !t->text.empty()) {
      t->text.back() = t->text.back() == 'x' ? 'y' : 'x';
      return true;
    }
    if (auto* u = std::get_if<ContentBlock::ToolUse>(&b.kind)) {
      u->input["edited"] = true;
      return true;
    }
    if (auto* r = std::get_if<ContentBlock::ToolResult>(&b.kind)) {
      r->is_error = !r->is_error.value_or(false);
      return true;
    }
    if (auto* i = std::get_if<ContentBlock::Image>(&b.kind)) {
      i->source.media_type = "image/gif";
      return true;
    }
  }
  if (m.reasoning_content) {
    *m.reasoning_content += "!";
    return true;
  }
  return false;
}

// Messages keep the text a body was written with and their copies share it:
// the bodies after the first, in either format and in turns, are the same
// bytes; a message changed in place after it was sent is written anew, as
// if it had never been sent.
TEST(RequestBody, KeptMessageTextsGiveTheSameBytesUntilAMessageChanges) {
  const std::vector<RequestCase> all = cases();
  const std::vector<std::string> anthropic = golden("anthropic.jsonl");
  const std::vector<std::string> openai = golden("openai.jsonl");
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    RequestCase turns = all[i];
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(openai_body(turns), openai[i]);
      EXPECT_EQ(anthropic_body(turns), anthropic[i]);
    }
    const struct {
      std::string (*body)(const RequestCase&);
      const std::string& pinned;
    } formats[] = {{anthropic_body, anthropic[i]}, {openai_body, openai[i]}};
    for (const auto& format : formats) {
      RequestCase c = all[i];
      EXPECT_EQ(format.body(c), format.pinned);
      const RequestCase copy = c;
      EXPECT_EQ(format.body(copy), format.pinned);

      bool changed = false;
      for (Message& m : c.messages) changed = change(m) || changed;
      RequestCase fresh = c;
      for (Message& m : fresh.messages) m.wire = WireTextSlot{};
      const std::string edited = format.body(c);
      EXPECT_EQ(edited, format.body(fresh));
      if (changed) {
        EXPECT_NE(edited, format.pinned);
      }
    }
  }
}

// A conversation's shared front can no longer change, so its texts are
// checked against their messages once only: a message that entered it
// holding the text of the content it had before an edit is still written
// from the content it has, the first time and every time after; a
// message after the front is checked on every request.
TEST(RequestBody, AFixedFrontIsWrittenFromItsMessagesAsTheyAre) {
  const std::vector<RequestCase> all = cases();
  const std::vector<std::string> anthropic = golden("anthropic.jsonl");
  const std::vector<std::string> openai = golden("openai.jsonl");
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    const struct {
      std::string (*body)(const RequestCase&, MessageList);
      const std::string& pinned;
    } formats[] = {{anthropic_body, anthropic[i]}, {openai_body, openai[i]}};
    for (const auto& format : formats) {
      RequestCase c = all[i];
      EXPECT_EQ(format.body(c, c.messages), format.pinned);
      for (Message& m : c.messages) (void)change(m);  // each keeps the text of its content before
      RequestCase fresh = c;
      for (Message& m : fresh.messages) m.wire = WireTextSlot{};
      const std::string expected = format.body(fresh, fresh.messages);

      const std::vector<Message> front = c.messages;
      const std::size_t half = front.size() / 2;
      for (const MessageList list : {MessageList(front, {}), MessageList(std::span(front).first(half),
                                                                         std::span(front).subspan(half))}) {
        EXPECT_EQ(format.body(c, list), expected);
        EXPECT_EQ(format.body(c, list), expected);
      }
      // Copies of checked messages may be changed: they are checked anew.
      std::vector<Message> edited = front;
      for (Message& m : edited) (void)change(m);
      std::vector<Message> edited_fresh = edited;
      for (Message& m : edited_fresh) m.wire = WireTextSlot{};
      EXPECT_EQ(format.body(c, MessageList(edited, {})), format.body(c, edited_fresh));
      EXPECT_EQ(format.body(all[i], all[i].messages), format.pinned);
    }
  }
}

// A front's messages keep the text checked for them while they live; a
// message given a new value (once nobody reads the front) is written from
// that value, in either format, the first time and every time after.
TEST(RequestBody, AFrontMessageGivenANewValueIsWrittenFromIt) {
  const std::vector<RequestCase> all = cases();
  for (const RequestCase& c : all) {
    SCOPED_TRACE(c.name);
    using Body = std::string (*)(const RequestCase&, MessageList);
    for (const Body body : {Body(anthropic_body), Body(openai_body)}) {
      std::vector<Message> front = c.messages;
      (void)body(c, MessageList(front, {}));
      (void)body(c, MessageList(front, {}));  // now taken as checked
      std::vector<Message> edited = front;    // sharing the texts checked in front
      for (Message& m : edited) (void)change(m);
      for (std::size_t i = 0; i < front.size(); ++i) front[i] = edited[i];
      std::vector<Message> fresh = edited;
      for (Message& m : fresh) m.wire = WireTextSlot{};
      const std::string expected = body(c, fresh);
      EXPECT_EQ(body(c, MessageList(front, {})), expected);
      EXPECT_EQ(body(c, MessageList(front, {})), expected);
    }
  }
}

// One client serves several calls at once, and two of them may write from
// the same messages: each takes and replaces the texts those messages keep,
// in both formats by turns, as a plain list and as a fixed front, and every
// body is the pinned one.
TEST(RequestBody, TwoRequestsAtOnceFromTheSameMessages) {
  const std::vector<RequestCase> all = cases();
  const std::vector<std::string> anthropic = golden("anthropic.jsonl");
  const std::vector<std::string> openai = golden("openai.jsonl");
  std::atomic<int> wrong = 0;
  const auto write_all = [&] {
    for (int round = 0; round < 20; ++round)
      for (std::size_t i = 0; i < all.size(); ++i)
        for (const MessageList list : {MessageList(all[i].messages), MessageList(all[i].messages, {})})
          if (anthropic_body(all[i], list) != anthropic[i] || openai_body(all[i], list) != openai[i]) ++wrong;
  };
  std::thread other(write_all);
  write_all();
  other.join();
  EXPECT_EQ(wrong, 0);
}

// A client keeps the joined text of a conversation's shared front for the
// front's next request. As two conversations grow at their ends by turns
// (every case's messages each turn: messages that are not sent, results
// whose images follow the next messages, text that needs escaping), each
// body is the one written from its messages alone; a front replaced by an
// edited copy is written from the copy.
TEST(RequestBody, AFrontsKeptTextGivesTheBytesItsMessagesWould) {
  FrontTexts fronts;
  const auto plain = [](const RequestCase& c, const std::vector<Message>& front,
                        const std::vector<Message>& own) {
    std::vector<Message> whole = front;
    whole.insert(whole.end(), own.begin(), own.end());
    for (Message& m : whole) m.wire = WireTextSlot{};
    return openai::request_body(c.openai, whole, c.system, c.tools);
  };
  for (const RequestCase& c : cases()) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<std::vector<Message>> talks[2] = {std::make_shared<std::vector<Message>>(),
                                                      std::make_shared<std::vector<Message>>()};
    const History::Front shared[2] = {talks[0], talks[1]};
    std::size_t sent = 0;  // the first front's size at its last request
    for (int turn = 0; turn < 16; ++turn) {
      for (int t = 0; t < 2; ++t) {
        std::vector<Message> own = c.messages;
        own.push_back(Message::user(std::string(2000, static_cast<char>('a' + turn))));
        const std::string body =
            openai::request_body(c.openai, MessageList(shared[t], own), c.system, c.tools, {}, &fronts);
        ASSERT_EQ(body, plain(c, *talks[t], own)) << "turn " << turn << " of conversation " << t;
        if (t == 0) sent = talks[t]->size();
        talks[t]->insert(talks[t]->end(), own.begin(), own.end());  // as a session that alone holds it
      }
    }
    // Kept whole, or as far as the first message of results whose images or
    // other blocks come after the messages that follow it.
    const std::string_view name = c.name;
    const bool stops = name == "images" || name == "tool calls and results";
    FrontTexts::Entry kept = fronts.take(shared[0]);
    EXPECT_EQ(kept.count == sent, !stops) << kept.count << " of " << sent;
    fronts.give(std::move(kept));

    std::vector<Message> edited = *talks[0];
    for (Message& m : edited) (void)change(m);
    const History::Front copy = std::make_shared<const std::vector<Message>>(edited);
    const std::vector<Message> own = {Message::user("after the edit")};
    EXPECT_EQ(openai::request_body(c.openai, MessageList(copy, own), c.system, c.tools, {}, &fronts),
              plain(c, edited, own));
  }
}

// The edits a definition may see after it was sent: its name, its
// description or its schema, even to a number equal to the old one but
// written differently, and the list's order and length.
using ToolEdit = void (*)(std::vector<ToolDefinition>&);
const ToolEdit kToolEdits[] = {
    [](std::vector<ToolDefinition>& t) { t[0].name.back() = 'e'; },
    [](std::vector<ToolDefinition>& t) { t[1].description.back() = 'x'; },
    [](std::vector<ToolDefinition>& t) { t[0].parameters["properties"]["limit"]["minimum"] = -2; },
    [](std::vector<ToolDefinition>& t) { t[2].parameters["type"] = "objecT"; },
    // Equal as numbers, written differently.
    [](std::vector<ToolDefinition>& t) { t[0].parameters["properties"]["limit"]["default"] = 2000.0; },
    [](std::vector<ToolDefinition>& t) { t[1].parameters["required"].push_back("mode"); },
    [](std::vector<ToolDefinition>& t) { std::ranges::reverse(t); },
    [](std::vector<ToolDefinition>& t) { t.pop_back(); },
};

// The "system and tools" case with its pinned body in each format.
struct ToolsCase {
  RequestCase sent;
  struct Format {
    std::string (*body)(const RequestCase&);
    std::string pinned;
  };
  std::vector<Format> formats;
};
ToolsCase tools_case() {
  const std::vector<RequestCase> all = cases();
  const auto named = std::ranges::find(all, std::string_view("system and tools"), &RequestCase::name);
  if (named == all.end()) throw std::runtime_error("no case \"system and tools\"");
  const std::size_t at = static_cast<std::size_t>(named - all.begin());
  return {*named,
          {{anthropic_body, golden("anthropic.jsonl")[at]}, {openai_body, golden("openai.jsonl")[at]}}};
}

RequestCase forgotten(RequestCase c) {
  for (ToolDefinition& t : c.tools) t.wire = {};
  return c;
}

// A long system text, the same in every request of a session, has its JSON
// kept for the next request on the same thread: the text written is still
// the one asked for each time, when two alternate or differ in their last
// byte, and a short one is written as before.
TEST(RequestBody, ALongSystemTextIsWrittenAsItIsEachTime) {
  const ToolsCase c = tools_case();
  const auto quoted = [](std::string_view s) {
    std::string q;
    json::append_quoted(q, s);
    return q;
  };
  std::string a;
  while (a.size() < 2000) a += kAwkward;
  std::string b = a;
  b.back() = '!';
  const std::string pinned_system = quoted(*c.sent.system);
  const std::string* const texts[] = {&a, &b, &a, &a, &b, &*c.sent.system};
  for (const std::string* text : texts) {
    RequestCase sent = c.sent;
    sent.system = *text;
    for (const auto& format : c.formats) {
      std::string expected = format.pinned;
      const std::size_t at = expected.find(pinned_system);
      ASSERT_NE(at, std::string::npos);
      expected.replace(at, pinned_system.size(), quoted(*text));
      EXPECT_EQ(format.body(sent), expected);
    }
  }
}

// Tool definitions keep the text a body was written with too. A definition
// edited after it was sent, in place or in a copy, is written as if it had
// never been sent, and the original keeps its own text; the list's order
// and length stay each request's own, the cache marker on whichever tool
// comes last.
TEST(RequestBody, KeptToolTextsAreWrittenAnewWhenADefinitionChanges) {
  const ToolsCase c = tools_case();
  for (const auto& format : c.formats) {
    for (std::size_t e = 0; e < std::size(kToolEdits); ++e) {
      SCOPED_TRACE(e);
      RequestCase sent = c.sent;
      ASSERT_EQ(format.body(sent), format.pinned);

      RequestCase copy = sent;
      kToolEdits[e](copy.tools);
      const std::string edited = format.body(copy);
      EXPECT_NE(edited, format.pinned);
      EXPECT_EQ(edited, format.body(forgotten(copy)));
      EXPECT_EQ(format.body(sent), format.pinned);

      kToolEdits[e](sent.tools);
      EXPECT_EQ(format.body(sent), edited);
    }
  }
}

// A sealed definition (one that can no longer change) is written as any
// other, again and again; a copy of it may be changed, so it is unsealed
// and checked like any definition: each edit of the copy is written anew.
TEST(RequestBody, ACopyOfASealedDefinitionIsWrittenAnewWhenItChanges) {
  const ToolsCase c = tools_case();
  for (const auto& format : c.formats) {
    RequestCase sealed = c.sent;
    for (ToolDefinition& t : sealed.tools) t.seal.seal();
    ASSERT_EQ(format.body(sealed), format.pinned);
    ASSERT_EQ(format.body(sealed), format.pinned);
    for (std::size_t e = 0; e < std::size(kToolEdits); ++e) {
      SCOPED_TRACE(e);
      RequestCase copy = sealed;
      for (const ToolDefinition& t : copy.tools) EXPECT_FALSE(t.seal.sealed());
      kToolEdits[e](copy.tools);
      const std::string edited = format.body(copy);
      EXPECT_NE(edited, format.pinned);
      EXPECT_EQ(edited, format.body(forgotten(copy)));
      EXPECT_EQ(format.body(sealed), format.pinned);
    }
  }
}

}  // namespace
}  // namespace qavo::llm
