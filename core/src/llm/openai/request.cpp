#include "llm/openai/request.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/json/write.hpp"

namespace qavo::llm::openai {
namespace {

// Every object is written with its keys in ascending byte order, so the
// request document (kept in insertion order) gives the same text as the
// free-form messages do. `J` is one of the two document types.
using Blocks = std::vector<const ContentBlock*>;

// An empty object with room for `members`: an ordered object copies its
// members, values and all, whenever it grows.
template <class J>
J object_with_room(std::size_t members) {
  J out = J::object();
  if constexpr (std::is_same_v<J, json::Ordered>)
    out.template get_ref<json::Ordered::object_t&>().reserve(members);
  return out;
}

template <class J>
J image_part(const ImageSource& source) {
  return {{"image_url", {{"url", fmt::format("data:{};base64,{}", source.media_type, source.data)}}},
          {"type", "image_url"}};
}

// Arguments travel as JSON text inside the JSON body.
template <class J>
J function_call(const ContentBlock::ToolUse& use) {
  return {{"function", {{"arguments", json::dump(use.input)}, {"name", use.name}}},
          {"id", use.id},
          {"type", "function"}};
}

template <class J>
J content_part(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> J {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, ContentBlock::Text>) {
          return {{"text", b.text}, {"type", "text"}};
        } else if constexpr (std::is_same_v<B, ContentBlock::Image>) {
          return image_part<J>(b.source);
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>) {
          return function_call<J>(b);
        } else {
          // Tool results never reach here: they become messages of their own.
          return J::object();
        }
      },
      block.kind);
}

// A lone text is sent as a plain string; a lone image as a one-part array,
// so that it is not lost; a lone tool call (outside an assistant message) as
// "". Any other number of blocks as an array of parts.
template <class J>
J content_value(const Blocks& blocks) {
  if (blocks.size() == 1) {
    const ContentBlock& only = *blocks.front();
    if (const auto* t = only.get<ContentBlock::Text>()) return t->text;
    if (only.get<ContentBlock::ToolUse>()) return "";
  }
  J parts = J::array();
  for (const ContentBlock* b : blocks) parts.push_back(content_part<J>(*b));
  return parts;
}

template <class J>
J plain_message(const Message& m, const Blocks& blocks) {
  if (m.role != "assistant") return {{"content", content_value<J>(blocks)}, {"role", m.role}};
  J calls = J::array();
  std::string text;
  for (const ContentBlock* b : blocks) {
    if (const auto* use = b->get<ContentBlock::ToolUse>()) calls.push_back(function_call<J>(*use));
    if (const auto* t = b->get<ContentBlock::Text>()) text += t->text;
  }
  J out = object_with_room<J>(4);
  out["content"] = calls.empty() ? content_value<J>(blocks) : J(std::move(text));
  // Strict servers refuse a key they do not know, so an empty reasoning
  // text is not sent; the provider's reasoning blocks never are.
  if (m.reasoning_content && !m.reasoning_content->empty()) out["reasoning_content"] = *m.reasoning_content;
  out["role"] = "assistant";
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  return out;
}

// The text of a tool result: the plain text, or the text parts joined by
// line feeds. The images go to `images` as parts of a later user message.
template <class J>
std::string result_text(const ToolResultContentField& content, J& images) {
  if (const auto* plain = std::get_if<ToolResultContentField::Text>(&content.form)) return *plain;
  std::string out;
  bool first = true;
  for (const ToolResultContent& part : std::get<ToolResultContentField::Parts>(content.form)) {
    if (const auto* t = std::get_if<ToolResultContent::Text>(&part.kind)) {
      if (!first) out += '\n';
      out += t->text;
      first = false;
    } else if (const auto* image = std::get_if<ToolResultContent::Image>(&part.kind)) {
      images.push_back(image_part<J>(image->source));
    }
  }
  return out;
}

// The chat messages of a run of messages that carry tool results: the
// protocol wants every "tool" message of a turn directly after the
// assistant message that asked, so the images of the results follow the
// last of them in one user message, and the other blocks of those messages
// after that.
template <class J>
class ResultRun {
 public:
  explicit ResultRun(std::vector<J>& out) : out_(out) {}

  // Takes `message` into the run; false (and nothing taken) when it holds
  // no tool result.
  bool take(const Message& message) {
    const auto is_result = [](const ContentBlock& b) { return b.get<ContentBlock::ToolResult>() != nullptr; };
    if (std::ranges::none_of(message.content, is_result)) return false;
    Blocks rest;
    for (const ContentBlock& block : message.content) {
      if (const auto* result = block.get<ContentBlock::ToolResult>()) {
        std::string text = result_text(result->content, images_);
        out_.push_back(
            {{"content", std::move(text)}, {"role", "tool"}, {"tool_call_id", result->tool_use_id}});
      } else {
        rest.push_back(&block);
      }
    }
    if (!rest.empty()) after_.push_back(plain_message<J>(message, rest));
    return true;
  }

  // Ends the run: the images, then the other blocks.
  void close() {
    if (!images_.empty()) out_.push_back({{"content", std::exchange(images_, J::array())}, {"role", "user"}});
    for (J& m : after_) out_.push_back(std::move(m));
    after_.clear();
  }

 private:
  std::vector<J>& out_;
  J images_ = J::array();
  std::vector<J> after_;
};

template <class J>
void append_messages(std::span<const Message> messages, std::vector<J>& out) {
  ResultRun<J> run(out);
  for (const Message& m : messages) {
    // An assistant turn with nothing in it would go out as an empty content
    // list, which strict servers refuse; it says nothing, so it stays home.
    if (m.role == "assistant" && m.content.empty()) continue;
    if (run.take(m)) continue;
    run.close();
    Blocks blocks;
    for (const ContentBlock& block : m.content) blocks.push_back(&block);
    out.push_back(plain_message<J>(m, blocks));
  }
  run.close();
}

template <class J>
J tool_entry(const ToolDefinition& tool) {
  return {
      {"function", {{"description", tool.description}, {"name", tool.name}, {"parameters", tool.parameters}}},
      {"type", "function"}};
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
  append_messages(std::span<const Message>(messages), out);
  return out;
}

// Built as the request document at once: no free-form tree is made and
// converted per call.
json::Ordered request_body(const RequestSettings& settings, const std::vector<Message>& messages,
                           const std::optional<std::string>& system,
                           const std::vector<ToolDefinition>& tools) {
  json::Ordered::array_t list;
  list.reserve(messages.size() + 1);
  if (system) list.push_back({{"content", *system}, {"role", "system"}});
  append_messages(std::span<const Message>(messages), list);

  json::Ordered body = object_with_room<json::Ordered>(7);
  if (settings.max_tokens) body["max_tokens"] = *settings.max_tokens;
  body["messages"] = std::move(list);
  body["model"] = settings.model;
  if (settings.stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  // A float setting is sent widened to double: 0.7 goes out as
  // 0.699999988079071.
  if (settings.temperature) body["temperature"] = static_cast<double>(*settings.temperature);
  if (!tools.empty()) {
    json::Ordered entries = json::Ordered::array();
    for (const ToolDefinition& t : tools) entries.push_back(tool_entry<json::Ordered>(t));
    body["tools"] = std::move(entries);
  }
  return body;
}

}  // namespace qavo::llm::openai
