#include "llm/openai/request.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "llm/front_texts.hpp"
#include "llm/request_text.hpp"
#include "platform/json/node.hpp"
#include "platform/json/write.hpp"

namespace qavo::llm::openai {
namespace {

// The body is written straight to text, every object's keys in ascending
// byte order as the free-form messages give them.
using Blocks = std::vector<const ContentBlock*>;

void image_part(json::CompactWriter& w, const ImageSource& source) {
  w.begin_object();
  w.key("image_url");
  w.begin_object();
  std::string url;
  url.reserve(source.media_type.size() + source.data.size() + 13);
  url.append("data:").append(source.media_type).append(";base64,").append(source.data);
  w.field("url", url);
  w.end_object();
  w.field("type", "image_url");
  w.end_object();
}

// The writer's own buffers, reused from one piece of a body to the next.
struct Scratch {
  std::string text;
};

// Arguments travel as JSON text inside the JSON body.
void function_call(json::CompactWriter& w, const ContentBlock::ToolUse& use, Scratch& scratch) {
  w.begin_object();
  w.key("function");
  w.begin_object();
  scratch.text.clear();
  json::append_compact(scratch.text, use.input);
  w.field("arguments", scratch.text);
  w.field("name", use.name);
  w.end_object();
  w.field("id", use.id);
  w.field("type", "function");
  w.end_object();
}

void content_part(json::CompactWriter& w, const ContentBlock& block, Scratch& scratch) {
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, ContentBlock::Text>) {
          w.begin_object();
          w.field("text", b.text);
          w.field("type", "text");
          w.end_object();
        } else if constexpr (std::is_same_v<B, ContentBlock::Image>) {
          image_part(w, b.source);
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>) {
          function_call(w, b, scratch);
        } else {
          // Tool results never reach here: they become messages of their own.
          w.begin_object();
          w.end_object();
        }
      },
      block.kind);
}

// A lone text is sent as a plain string; a lone image as a one-part array,
// so that it is not lost; a lone tool call (outside an assistant message) as
// "". Any other number of blocks as an array of parts.
void content_value(json::CompactWriter& w, const Blocks& blocks, Scratch& scratch) {
  if (blocks.size() == 1) {
    const ContentBlock& only = *blocks.front();
    if (const auto* t = only.get<ContentBlock::Text>()) return w.string(t->text);
    if (only.get<ContentBlock::ToolUse>()) return w.string("");
  }
  w.begin_array();
  for (const ContentBlock* b : blocks) content_part(w, *b, scratch);
  w.end_array();
}

void plain_message(json::CompactWriter& w, const Message& m, const Blocks& blocks, Scratch& scratch) {
  w.begin_object();
  if (m.role != "assistant") {
    w.key("content");
    content_value(w, blocks, scratch);
    w.field("role", m.role);
    w.end_object();
    return;
  }
  const bool calls = std::ranges::any_of(
      blocks, [](const ContentBlock* b) { return b->get<ContentBlock::ToolUse>() != nullptr; });
  w.key("content");
  if (calls) {
    scratch.text.clear();
    for (const ContentBlock* b : blocks)
      if (const auto* t = b->get<ContentBlock::Text>()) scratch.text += t->text;
    w.string(scratch.text);
  } else {
    content_value(w, blocks, scratch);
  }
  // Strict servers refuse a key they do not know, so an empty reasoning
  // text is not sent; the provider's reasoning blocks never are.
  if (m.reasoning_content && !m.reasoning_content->empty())
    w.field("reasoning_content", *m.reasoning_content);
  w.field("role", "assistant");
  if (calls) {
    w.key("tool_calls");
    w.begin_array();
    for (const ContentBlock* b : blocks)
      if (const auto* use = b->get<ContentBlock::ToolUse>()) function_call(w, *use, scratch);
    w.end_array();
  }
  w.end_object();
}

// The text of a tool result: the plain text, or the text parts joined by
// line feeds.
void result_text(json::CompactWriter& w, const ToolResultContentField& content, Scratch& scratch) {
  if (const auto* plain = std::get_if<ToolResultContentField::Text>(&content.form)) return w.string(*plain);
  scratch.text.clear();
  bool first = true;
  for (const ToolResultContent& part : std::get<ToolResultContentField::Parts>(content.form)) {
    if (const auto* t = std::get_if<ToolResultContent::Text>(&part.kind)) {
      if (!first) scratch.text += '\n';
      scratch.text += t->text;
      first = false;
    }
  }
  w.string(scratch.text);
}

// The "tool" messages of a message that carries tool results, one per result.
void tool_messages(json::CompactWriter& w, const Message& message, Scratch& scratch) {
  for (const ContentBlock& block : message.content) {
    const auto* result = block.get<ContentBlock::ToolResult>();
    if (!result) continue;
    w.begin_object();
    w.key("content");
    result_text(w, result->content, scratch);
    w.field("role", "tool");
    w.field("tool_call_id", result->tool_use_id);
    w.end_object();
  }
}

// What the chat writer notes of a message beside its text.
enum Facts : std::uint8_t {
  kResults = 1,  // it carries tool results: its text is their "tool" messages
  kMore = 2,     // and images in them, or other blocks, to follow the run
};

std::uint8_t facts_of(const Message& m) {
  std::uint8_t facts = 0;
  for (const ContentBlock& block : m.content) {
    const auto* result = block.get<ContentBlock::ToolResult>();
    if (!result) {
      facts |= kMore;
      continue;
    }
    facts |= kResults;
    if (const auto* parts = std::get_if<ToolResultContentField::Parts>(&result->content.form))
      for (const ToolResultContent& part : *parts)
        if (std::holds_alternative<ToolResultContent::Image>(part.kind)) facts |= kMore;
  }
  return facts & kResults ? facts : 0;
}

// The chat messages of a run of messages that carry tool results: the
// protocol wants every "tool" message of a turn directly after the
// assistant message that asked, so the images of the results follow the
// last of them in one user message, and the other blocks of those messages
// after that.
class ResultRun {
 public:
  ResultRun(json::CompactWriter& w, Scratch& scratch) : w_(w), scratch_(scratch) {}

  // Takes the images and other blocks of `message`, whose "tool" messages
  // were just written, into the run.
  void take(const Message& message) {
    Blocks rest;
    for (const ContentBlock& block : message.content) {
      const auto* result = block.get<ContentBlock::ToolResult>();
      if (!result) {
        rest.push_back(&block);
        continue;
      }
      if (const auto* parts = std::get_if<ToolResultContentField::Parts>(&result->content.form))
        for (const ToolResultContent& part : *parts)
          if (const auto* image = std::get_if<ToolResultContent::Image>(&part.kind))
            images_.push_back(&image->source);
    }
    if (!rest.empty()) after_.emplace_back(&message, std::move(rest));
  }

  // Ends the run: the images, then the other blocks.
  void close() {
    if (!images_.empty() || !after_.empty()) flush();
  }

 private:
  void flush() {
    if (!images_.empty()) {
      w_.begin_object();
      w_.key("content");
      w_.begin_array();
      for (const ImageSource* image : images_) image_part(w_, *image);
      w_.end_array();
      w_.field("role", "user");
      w_.end_object();
      images_.clear();
    }
    for (const auto& [message, blocks] : after_) plain_message(w_, *message, blocks, scratch_);
    after_.clear();
  }

  json::CompactWriter& w_;
  Scratch& scratch_;
  std::vector<const ImageSource*> images_;
  std::vector<std::pair<const Message*, Blocks>> after_;
};

// Each message's text, written once and kept by the message: a plain
// message's whole chat message, a message of tool results its "tool"
// messages. None for a message that is not sent: an assistant turn with
// nothing in it would go out as an empty content list, which strict servers
// refuse; it says nothing, so it stays home.
struct Pieces {
  std::size_t from = 0;                // the first message with a text here
  std::vector<const WireText*> texts;  // one per message from there on
  KeptTexts<WireText> kept;
  std::size_t size = 0;  // of the texts, with a comma each
  const WireText* of(std::size_t i) const { return texts[i - from]; }
};

Pieces message_texts(MessageList messages, std::size_t from = 0) {
  Scratch scratch;
  Blocks blocks;
  Pieces out;
  out.from = from;
  out.texts.reserve(messages.size() - from);
  for (std::size_t i = from; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.content.empty() && m.role == "assistant") {
      out.texts.push_back(nullptr);
      continue;
    }
    const WireText* text =
        wire_text(m, WireFormat::chat, messages.is_fixed(i), out.kept, [&](json::CompactWriter& w) {
          const std::uint8_t facts = facts_of(m);
          if (facts & kResults) {
            tool_messages(w, m, scratch);
            return facts;
          }
          blocks.clear();
          for (const ContentBlock& block : m.content) blocks.push_back(&block);
          plain_message(w, m, blocks, scratch);
          return facts;
        });
    out.texts.push_back(text);
    out.size += text->text.size() + 1;
  }
  return out;
}

// The messages into the array `w` writes into `out`: `front`, the joined
// text of those before `pieces.from`, then each text from there on.
void write_messages(json::CompactWriter& w, std::string& out, MessageList messages, const Pieces& pieces,
                    std::string_view front = {}) {
  Scratch scratch;
  Splice splice(w, out);
  if (!front.empty()) splice(front);
  ResultRun run(w, scratch);
  for (std::size_t i = pieces.from; i < messages.size(); ++i) {
    const WireText* text = pieces.of(i);
    if (!text) continue;
    if (!(text->facts & kResults)) run.close();
    splice(text->text);
    if (text->facts & kMore) run.take(messages[i]);
  }
  run.close();
}

// Takes the texts of the front's messages after those `kept` joins into it,
// up to the first whose images or other blocks would be written after the
// texts that follow it: the joined text must end with nothing pending.
void extend_front(FrontTexts::Entry& kept, MessageList messages, const Pieces& pieces) {
  for (; kept.count < messages.fixed_size(); ++kept.count) {
    const WireText* text = pieces.of(kept.count);
    if (!text) continue;
    if (text->facts & kMore) return;
    if (!kept.text.empty()) kept.text.push_back(',');
    kept.text.append(text->text);
  }
}

// Each tool's entry as text, written once and kept by the definition: every
// request of an agent sends the same tools again.
ToolPieces tool_texts(const std::vector<ToolDefinition>& tools, std::size_t& size) {
  ToolPieces out;
  out.texts.reserve(tools.size());
  for (const ToolDefinition& tool : tools) {
    out.texts.push_back(tool_text(tool, WireFormat::chat, out.kept, [&tool](json::CompactWriter& w) {
      w.begin_object();
      w.key("function");
      w.begin_object();
      w.field("description", tool.description);
      w.field("name", tool.name);
      w.key("parameters");
      write_schema(w, tool);
      w.end_object();
      w.field("type", "function");
      w.end_object();
    }));
    size += out.texts.back()->text.size() + 1;
  }
  return out;
}

// The chat messages as free-form values, read back from their text.
std::vector<json::Value> messages_as_values(MessageList messages) {
  std::string text;
  json::CompactWriter w(text);
  w.begin_array();
  write_messages(w, text, messages, message_texts(messages));
  w.end_array();
  json::Value list = json::parse(text).value();
  std::vector<json::Value> out;
  out.reserve(list.size());
  for (json::Value& m : list) out.push_back(std::move(m));
  return out;
}

}  // namespace

std::vector<json::Value> convert_message(const Message& message) {
  return messages_as_values(MessageList(std::span<const Message>(), std::span<const Message>(&message, 1)));
}

std::vector<json::Value> convert_messages(const std::vector<Message>& messages) {
  return messages_as_values(MessageList(messages));
}

std::string request_body(const RequestSettings& settings, MessageList messages,
                         const std::optional<std::string>& system, const std::vector<ToolDefinition>& tools,
                         std::string buffer, FrontTexts* fronts) {
  const auto* front = fronts && messages.fixed_size() > 0 ? messages.front() : nullptr;
  FrontTexts::Entry kept = front ? fronts->take(*front) : FrontTexts::Entry{};
  const Pieces pieces = message_texts(messages, kept.count);
  std::size_t tools_size = 0;
  const ToolPieces tool_pieces = tool_texts(tools, tools_size);
  std::string out = std::move(buffer);
  out.clear();
  // Sized once: a long conversation's body is large, and growing it from
  // empty copies it over and over.
  out.reserve(kept.text.size() + pieces.size + tools_size +
              (system ? system->size() + system->size() / 8 : 0) + 256);
  json::CompactWriter w(out);
  w.begin_object();
  if (settings.max_tokens) {
    w.key("max_tokens");
    w.unsigned_integer(*settings.max_tokens);
  }
  w.key("messages");
  w.begin_array();
  if (system) {
    w.begin_object();
    w.key("content");
    write_repeated_string(w, *system);
    w.field("role", "system");
    w.end_object();
  }
  write_messages(w, out, messages, pieces, kept.text);
  w.end_array();
  // A short front is written from its messages each time (FrontTexts::kSmallest).
  if (front && kept.text.size() + pieces.size >= FrontTexts::kSmallest) {
    extend_front(kept, messages, pieces);
    fronts->give(std::move(kept));
  }
  w.field("model", settings.model);
  if (settings.stream) {
    w.key("stream");
    w.boolean(true);
    w.key("stream_options");
    w.begin_object();
    w.key("include_usage");
    w.boolean(true);
    w.end_object();
  }
  // A float setting is sent widened to double: 0.7 goes out as
  // 0.699999988079071.
  if (settings.temperature) {
    w.key("temperature");
    w.floating(static_cast<double>(*settings.temperature));
  }
  if (!tools.empty()) {
    w.key("tools");
    w.begin_array();
    Splice splice(w, out);
    for (const ToolText* text : tool_pieces.texts) splice(text->text);
    w.end_array();
  }
  w.end_object();
  return out;
}

}  // namespace qavo::llm::openai
