#include "llm/anthropic/request.hpp"

#include <algorithm>
#include <cstdint>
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

// What the Messages writer notes of a message beside its text.
enum Facts : std::uint8_t {
  kUser = 1,          // its role is "user"
  kResultsFirst = 2,  // a user message without reasoning blocks, opening with a tool result
  kOnlyResults = 4,   // no reasoning blocks, and tool results only
};

std::uint8_t facts_of(const Message& m) {
  std::uint8_t facts = m.role == "user" ? kUser : 0;
  if (!m.thinking.empty()) return facts;
  if ((facts & kUser) && !m.content.empty() && m.content.front().get<ContentBlock::ToolResult>())
    facts |= kResultsFirst;
  if (std::ranges::all_of(m.content, [](const ContentBlock& b) { return b.get<ContentBlock::ToolResult>(); }))
    facts |= kOnlyResults;
  return facts;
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
  MessagesWriter(json::CompactWriter& w, std::string& out) : w_(w), splice_(w, out) {}

  // Adds `m`, whose blocks are `text` (none when it is left out).
  void add(const Message& m, const WireText* text) {
    if (!text) {
      dropped_ = true;
      return;
    }
    const bool joins = open_ && (joins_results(*text) || (dropped_ && *open_role_ == m.role));
    dropped_ = false;
    if (!joins) {
      close();
      w_.begin_object();
      w_.key("content");
      w_.begin_array();
      splice_.restart();
      open_ = true;
      open_role_ = &m.role;
      open_user_ = text->facts & kUser;
      only_results_ = true;
    }
    if (!text->text.empty()) splice_(text->text);
    if (!(text->facts & kOnlyResults)) only_results_ = false;
  }

  void close() {
    if (!open_) return;
    w_.end_array();
    w_.field("role", *open_role_);
    w_.end_object();
    open_ = false;
  }

 private:
  // Whether the message of `text` carries results that belong with those
  // the open user message holds: the protocol wants every result of one
  // turn in one user message, while the records keep one message per result.
  bool joins_results(const WireText& text) const {
    return (text.facts & kResultsFirst) && open_user_ && only_results_;
  }

  json::CompactWriter& w_;
  Splice splice_;  // the open message's blocks
  bool open_ = false;
  const std::string* open_role_ = nullptr;  // of the open message
  bool open_user_ = false;                  // the open message's role is "user"
  bool only_results_ = true;                // the open message holds tool results only
  bool dropped_ = false;                    // an empty assistant turn was just left out
};

// Each message's blocks as text, written once and kept by the message: a
// long conversation sends them again with every request. None for an
// assistant turn with nothing in it, which the provider refuses: it is left
// out, and the turns around it, both the user's, become one.
struct Pieces {
  std::vector<const WireText*> texts;  // one per message
  KeptTexts<WireText> kept;
};

Pieces message_texts(MessageList messages, std::size_t& size) {
  Pieces out;
  out.texts.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.content.empty() && m.thinking.empty() && m.role == "assistant") {
      out.texts.push_back(nullptr);
      continue;
    }
    const WireText* text =
        wire_text(m, WireFormat::messages, messages.is_fixed(i), out.kept, [&m](json::CompactWriter& w) {
          for (const ThinkingBlock& b : m.thinking) thinking_block(w, b);
          for (const ContentBlock& b : m.content) block(w, b);
          return facts_of(m);
        });
    out.texts.push_back(text);
    size += text->text.size() + 32;  // with the message's own frame
  }
  return out;
}

// Each tool's members as text, written once and kept by the definition:
// every request of an agent sends the same tools again. The cache marker
// is not among them: only the last tool of a request carries it.
ToolPieces tool_texts(const std::vector<ToolDefinition>& tools, std::size_t& size) {
  ToolPieces out;
  out.texts.reserve(tools.size());
  for (const ToolDefinition& tool : tools) {
    out.texts.push_back(tool_text(tool, WireFormat::messages, out.kept, [&tool](json::CompactWriter& w) {
      w.field("description", tool.description);
      w.key("input_schema");
      write_schema(w, tool);
      w.field("name", tool.name);
    }));
    size += out.texts.back()->text.size() + 48;  // with the entry's braces and the marker
  }
  return out;
}

void tools_list(json::CompactWriter& w, const ToolPieces& tools) {
  const std::vector<const ToolText*>& texts = tools.texts;
  w.begin_array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    w.begin_object();
    // The cache breakpoint after the last tool covers the whole tool list.
    if (i + 1 == texts.size()) ephemeral(w);
    w.raw(texts[i]->text);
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
  MessagesWriter list(w, out);
  for (std::size_t i = 0; i < messages.size(); ++i) list.add(messages[i], pieces.texts[i]);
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
