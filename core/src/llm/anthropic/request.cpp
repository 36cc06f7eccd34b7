#include "llm/anthropic/request.hpp"

#include <memory>
#include <type_traits>
#include <variant>

#include "llm/request_text.hpp"
#include "platform/json/write.hpp"

namespace qavo::llm::anthropic {
namespace {

// The body is written straight to text. Every object's keys go out in
// ascending byte order, as the records' free-form form gives them: the
// provider's tests pin these bytes, and its prompt cache matches on them.

void ephemeral(json::CompactWriter& w) {
  w.key("cache_control");
  w.begin_object();
  w.field("type", "ephemeral");
  w.end_object();
}

void source(json::CompactWriter& w, const ImageSource& s) {
  w.key("source");
  w.begin_object();
  w.field("data", s.data);
  w.field("media_type", s.media_type);
  w.field("type", s.type);
  w.end_object();
}

void result_content(json::CompactWriter& w, const ToolResultContentField& content) {
  if (const auto* plain = std::get_if<ToolResultContentField::Text>(&content.form)) {
    w.string(*plain);
    return;
  }
  w.begin_array();
  for (const ToolResultContent& part : std::get<ToolResultContentField::Parts>(content.form)) {
    w.begin_object();
    if (const auto* t = std::get_if<ToolResultContent::Text>(&part.kind)) {
      w.field("text", t->text);
      w.field("type", "text");
    } else {
      source(w, std::get<ToolResultContent::Image>(part.kind).source);
      w.field("type", "image");
    }
    w.end_object();
  }
  w.end_array();
}

void block(json::CompactWriter& w, const ContentBlock& b) {
  w.begin_object();
  std::visit(
      [&w](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ContentBlock::Text>) {
          w.field("text", k.text);
          w.field("type", "text");
        } else if constexpr (std::is_same_v<K, ContentBlock::Image>) {
          source(w, k.source);
          w.field("type", "image");
        } else if constexpr (std::is_same_v<K, ContentBlock::ToolUse>) {
          w.field("id", k.id);
          w.key("input");
          w.value(k.input);
          w.field("name", k.name);
          w.field("type", "tool_use");
        } else {
          w.key("content");
          result_content(w, k.content);
          // The records write an absent error flag as null; the protocol
          // wants a boolean or no key.
          if (k.is_error) {
            w.key("is_error");
            w.boolean(*k.is_error);
          }
          w.field("tool_use_id", k.tool_use_id);
          w.field("type", "tool_result");
        }
      },
      b.kind);
  w.end_object();
}

void thinking_block(json::CompactWriter& w, const ThinkingBlock& b) {
  w.begin_object();
  if (const auto* t = std::get_if<ThinkingBlock::Thinking>(&b.kind)) {
    w.field("signature", t->signature);
    w.field("thinking", t->thinking);
    w.field("type", "thinking");
  } else {
    w.field("data", std::get<ThinkingBlock::Redacted>(b.kind).data);
    w.field("type", "redacted_thinking");
  }
  w.end_object();
}

// The conversation as the protocol takes it. The records' reasoning text is
// this system's own field: some providers hand it out, none of the Messages
// protocol's message objects has room for it, and the provider refuses
// unknown keys, so it stays home. The reasoning blocks go back unchanged
// ahead of the turn's other blocks, as the protocol wants them when the
// turn called tools.
//
// A message's "content" comes before its "role", so the content list of the
// message being written stays open until the next message shows whether it
// joins it.
class MessagesWriter {
 public:
  explicit MessagesWriter(json::CompactWriter& w) : w_(w) {}

  // Adds `m`, whose blocks are `text` (none when it is left out).
  void add(const Message& m, const WireText* text) {
    if (!text) {
      dropped_ = true;
      return;
    }
    const bool joins = open_ && (joins_results(m) || (dropped_ && *open_role_ == m.role));
    dropped_ = false;
    if (!joins) {
      close();
      w_.begin_object();
      w_.key("content");
      w_.begin_array();
      open_ = true;
      open_role_ = &m.role;
      only_results_ = true;
    }
    if (!text->text.empty()) w_.raw(text->text);
    if (!m.thinking.empty()) only_results_ = false;
    for (const ContentBlock& b : m.content)
      if (!b.get<ContentBlock::ToolResult>()) only_results_ = false;
  }

  void close() {
    if (!open_) return;
    w_.end_array();
    w_.field("role", *open_role_);
    w_.end_object();
    open_ = false;
  }

 private:
  // Whether `m` carries results that belong with those the open user
  // message holds: the protocol wants every result of one turn in one user
  // message, while the records keep one message per result.
  bool joins_results(const Message& m) const {
    return m.role == "user" && *open_role_ == "user" && m.thinking.empty() && !m.content.empty() &&
           m.content.front().get<ContentBlock::ToolResult>() && only_results_;
  }

  json::CompactWriter& w_;
  bool open_ = false;
  const std::string* open_role_ = nullptr;  // of the open message
  bool only_results_ = true;                // the open message holds tool results only
  bool dropped_ = false;                    // an empty assistant turn was just left out
};

// Each message's blocks as text, written once and kept by the message: a
// long conversation sends them again with every request. None for an
// assistant turn with nothing in it, which the provider refuses: it is left
// out, and the turns around it, both the user's, become one.
using Pieces = std::vector<std::shared_ptr<const WireText>>;

Pieces message_texts(MessageList messages, std::size_t& size) {
  Pieces out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.role == "assistant" && m.content.empty() && m.thinking.empty()) {
      out.emplace_back();
      continue;
    }
    out.push_back(wire_text(m, WireFormat::messages, messages.is_fixed(i), [&m](json::CompactWriter& w) {
      for (const ThinkingBlock& b : m.thinking) thinking_block(w, b);
      for (const ContentBlock& b : m.content) block(w, b);
    }));
    size += out.back()->text.size() + 32;  // with the message's own frame
  }
  return out;
}

// Each tool's members as text, written once and kept by the definition:
// every request of an agent sends the same tools again. The cache marker
// is not among them: only the last tool of a request carries it.
ToolPieces tool_texts(const std::vector<ToolDefinition>& tools, std::size_t& size) {
  ToolPieces out;
  out.reserve(tools.size());
  for (const ToolDefinition& tool : tools) {
    out.push_back(tool_text(tool, WireFormat::messages, [&tool](json::CompactWriter& w) {
      w.field("description", tool.description);
      w.key("input_schema");
      write_schema(w, tool);
      w.field("name", tool.name);
    }));
    size += out.back()->text.size() + 48;  // with the entry's braces and the marker
  }
  return out;
}

void tools_list(json::CompactWriter& w, const ToolPieces& tools) {
  w.begin_array();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    w.begin_object();
    // The cache breakpoint after the last tool covers the whole tool list.
    if (i + 1 == tools.size()) ephemeral(w);
    w.raw(tools[i]->text);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string build_request(const BodySettings& settings, MessageList messages,
                          const std::optional<std::string>& system, const std::vector<ToolDefinition>& tools,
                          bool stream, std::string buffer) {
  std::size_t size = 256 + (system ? system->size() + system->size() / 8 : 0);
  const Pieces pieces = message_texts(messages, size);
  const ToolPieces tool_pieces = tool_texts(tools, size);
  std::string out = std::move(buffer);
  out.clear();
  // Sized once: a long conversation's body is large, and growing it from
  // empty copies it over and over.
  out.reserve(size);
  json::CompactWriter w(out);
  w.begin_object();
  w.key("max_tokens");
  w.unsigned_integer(settings.max_tokens);
  w.key("messages");
  w.begin_array();
  MessagesWriter list(w);
  for (std::size_t i = 0; i < messages.size(); ++i) list.add(messages[i], pieces[i].get());
  list.close();
  w.end_array();
  w.field("model", settings.model);
  if (stream) {
    w.key("stream");
    w.boolean(true);
  }
  if (system) {
    w.key("system");
    w.begin_array();
    w.begin_object();
    ephemeral(w);
    w.key("text");
    write_repeated_string(w, *system);
    w.field("type", "text");
    w.end_object();
    w.end_array();
  }
  // Extended thinking accepts no other temperature; a model that takes none
  // at all gets none. A set one is widened from single precision as stored;
  // the writer turns NaN into null.
  if (!settings.temperature_disabled && (settings.thinking_budget || settings.temperature)) {
    w.key("temperature");
    w.floating(settings.thinking_budget ? 1.0 : static_cast<double>(*settings.temperature));
  }
  if (settings.thinking_budget) {
    w.key("thinking");
    w.begin_object();
    w.key("budget_tokens");
    w.unsigned_integer(*settings.thinking_budget);
    w.field("type", "enabled");
    w.end_object();
  }
  if (!tools.empty()) {
    w.key("tools");
    tools_list(w, tool_pieces);
  }
  w.end_object();
  return out;
}

std::string messages_url(std::string_view base_url) { return std::string(base_url) + "/v1/messages"; }

transport::HeaderPairs request_headers(const std::string& api_key) {
  return {{"x-api-key", api_key},
          {"anthropic-version", std::string(kApiVersion)},
          {"anthropic-beta", std::string(kBetaFeatures)}};
}

}  // namespace qavo::llm::anthropic
