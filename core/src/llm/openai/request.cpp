#include "llm/openai/request.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <span>
#include <utility>

#include "platform/json/write.hpp"

namespace qavo::llm::openai {
namespace {

using Blocks = std::vector<const ContentBlock*>;

json::Value image_part(const ImageSource& source) {
  return {{"type", "image_url"},
          {"image_url", {{"url", fmt::format("data:{};base64,{}", source.media_type, source.data)}}}};
}

// Arguments travel as JSON text inside the JSON body.
json::Value function_call(const ContentBlock::ToolUse& use) {
  return {{"id", use.id},
          {"type", "function"},
          {"function", {{"name", use.name}, {"arguments", json::dump(use.input)}}}};
}

json::Value content_part(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> json::Value {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, ContentBlock::Text>) {
          return {{"type", "text"}, {"text", b.text}};
        } else if constexpr (std::is_same_v<B, ContentBlock::Image>) {
          return image_part(b.source);
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>) {
          return function_call(b);
        } else {
          // Tool results never reach here: they become messages of their own.
          return json::Value::object();
        }
      },
      block.kind);
}

// A lone text is sent as a plain string; a lone image as a one-part array,
// so that it is not lost; a lone tool call (outside an assistant message) as
// "". Any other number of blocks as an array of parts.
json::Value content_value(const Blocks& blocks) {
  if (blocks.size() == 1) {
    const ContentBlock& only = *blocks.front();
    if (const auto* t = only.get<ContentBlock::Text>()) return t->text;
    if (only.get<ContentBlock::ToolUse>()) return "";
  }
  json::Value parts = json::Value::array();
  for (const ContentBlock* b : blocks) parts.push_back(content_part(*b));
  return parts;
}

json::Value plain_message(const Message& m, const Blocks& blocks) {
  if (m.role != "assistant") return {{"role", m.role}, {"content", content_value(blocks)}};
  json::Value calls = json::Value::array();
  std::string text;
  for (const ContentBlock* b : blocks) {
    if (const auto* use = b->get<ContentBlock::ToolUse>()) calls.push_back(function_call(*use));
    if (const auto* t = b->get<ContentBlock::Text>()) text += t->text;
  }
  json::Value out = {{"role", "assistant"}};
  // Strict servers refuse a key they do not know, so an empty reasoning
  // text is not sent; the provider's reasoning blocks never are.
  if (m.reasoning_content && !m.reasoning_content->empty()) out["reasoning_content"] = *m.reasoning_content;
  if (calls.empty()) {
    out["content"] = content_value(blocks);
  } else {
    out["content"] = std::move(text);
    out["tool_calls"] = std::move(calls);
  }
  return out;
}

// The text of a tool result: the plain text, or the text parts joined by
// line feeds. The images go to `images` as parts of a later user message.
std::string result_text(const ToolResultContentField& content, json::Value& images) {
  if (const auto* plain = std::get_if<ToolResultContentField::Text>(&content.form)) return *plain;
  std::string out;
  bool first = true;
  for (const ToolResultContent& part : std::get<ToolResultContentField::Parts>(content.form)) {
    if (const auto* t = std::get_if<ToolResultContent::Text>(&part.kind)) {
      if (!first) out += '\n';
      out += t->text;
      first = false;
    } else if (const auto* image = std::get_if<ToolResultContent::Image>(&part.kind)) {
      images.push_back(image_part(image->source));
    }
  }
  return out;
}

// The chat messages of a run of messages that carry tool results: the
// protocol wants every "tool" message of a turn directly after the
// assistant message that asked, so the images of the results follow the
// last of them in one user message, and the other blocks of those messages
// after that.
class ResultRun {
 public:
  explicit ResultRun(std::vector<json::Value>& out) : out_(out) {}

  // Takes `message` into the run; false (and nothing taken) when it holds
  // no tool result.
  bool take(const Message& message) {
    const auto is_result = [](const ContentBlock& b) { return b.get<ContentBlock::ToolResult>() != nullptr; };
    if (std::ranges::none_of(message.content, is_result)) return false;
    Blocks rest;
    for (const ContentBlock& block : message.content) {
      if (const auto* result = block.get<ContentBlock::ToolResult>()) {
        out_.push_back({{"role", "tool"},
                        {"tool_call_id", result->tool_use_id},
                        {"content", result_text(result->content, images_)}});
      } else {
        rest.push_back(&block);
      }
    }
    if (!rest.empty()) after_.push_back(plain_message(message, rest));
    return true;
  }

  // Ends the run: the images, then the other blocks.
  void close() {
    if (!images_.empty())
      out_.push_back({{"role", "user"}, {"content", std::exchange(images_, json::Value::array())}});
    for (json::Value& m : after_) out_.push_back(std::move(m));
    after_.clear();
  }

 private:
  std::vector<json::Value>& out_;
  json::Value images_ = json::Value::array();
  std::vector<json::Value> after_;
};

void append_messages(std::span<const Message> messages, std::vector<json::Value>& out) {
  ResultRun run(out);
  for (const Message& m : messages) {
    if (run.take(m)) continue;
    run.close();
    Blocks blocks;
    for (const ContentBlock& block : m.content) blocks.push_back(&block);
    out.push_back(plain_message(m, blocks));
  }
  run.close();
}

}  // namespace

std::vector<json::Value> convert_message(const Message& message) {
  std::vector<json::Value> out;
  append_messages(std::span<const Message>(&message, 1), out);
  return out;
}

std::vector<json::Value> convert_messages(const std::vector<Message>& messages) {
  std::vector<json::Value> out;
  out.reserve(messages.size());
  append_messages(messages, out);
  return out;
}

json::Value convert_tool(const ToolDefinition& tool) {
  return {{"type", "function"},
          {"function",
           {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}};
}

json::Value request_body(const RequestSettings& settings, const std::vector<Message>& messages,
                         const std::optional<std::string>& system, const std::vector<ToolDefinition>& tools) {
  json::Value list = json::Value::array();
  if (system) list.push_back({{"role", "system"}, {"content", *system}});
  for (json::Value& m : convert_messages(messages)) list.push_back(std::move(m));

  json::Value body = {{"model", settings.model}, {"messages", std::move(list)}};
  // A float setting is sent widened to double: 0.7 goes out as
  // 0.699999988079071.
  if (settings.temperature) body["temperature"] = static_cast<double>(*settings.temperature);
  if (settings.max_tokens) body["max_tokens"] = *settings.max_tokens;
  if (!tools.empty()) {
    json::Value entries = json::Value::array();
    for (const ToolDefinition& t : tools) entries.push_back(convert_tool(t));
    body["tools"] = std::move(entries);
  }
  if (settings.stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  return body;
}

}  // namespace qavo::llm::openai
