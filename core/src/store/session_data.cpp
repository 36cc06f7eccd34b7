/*
 * Turns session records into JSON and back, and also renders a record straight to pretty-printed
 * text. to_json and pretty_text both go through write_record, which alone sets the record's keys
 * and their order; pretty_text calls it without messages and then streams the real ones into the
 * gap. The streaming helpers repeat by hand the layout that the message types' own to_json gives,
 * so a change to that JSON has to be made in both places or the two outputs drift apart.
 */
#include "store/session_data.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/json/record.hpp"
#include "platform/json/write.hpp"

namespace qavo::store {

std::vector<std::string> SessionData::tool_names_from_definitions(
    const std::vector<llm::ToolDefinition>& defs) {
  // Duplicates are kept, so entry i of the result names defs[i].
  std::vector<std::string> names;
  names.reserve(defs.size());
  for (const auto& d : defs) names.push_back(d.name);
  return names;
}

void to_json(json::Ordered& j, const LlmConfigData& c) {
  // api_key has no entry here, so a record that is read with a key and then saved comes out
  // without it.
  json::ObjectWriter(j).field("provider", c.provider).field("model", c.model).field("base_url", c.base_url);
}

json::Status read_json(json::In in, LlmConfigData& c) {
  return json::RecordReader(in, "struct LlmConfigData")
      .required("provider", c.provider)
      .required("model", c.model)
      .optional("api_key", c.api_key)
      .optional("base_url", c.base_url)
      .read();
}

namespace {

// The record with `messages` in place of its own.
void write_record(json::Ordered& j, const SessionData& d, const std::vector<llm::Message>& messages) {
  // The call order is the key order in the saved text. field writes null for an absent optional
  // such as thinking_budget, while field_if_present drops the key altogether. pretty_text searches
  // the result for an empty "messages" array, so that key must be written even when there are no
  // messages.
  json::ObjectWriter(j)
      .field("id", d.id)
      .field("config", d.config)
      .field("state", d.state)
      .field("messages", messages)
      .field("context_usage", d.context_usage)
      .field("total_usage", d.total_usage)
      .field("total_cost", d.total_cost)
      .field_if_present("model_name", d.model_name)
      .field("cost_records", d.cost_records)
      .field("tool_names", d.tool_names)
      .field("thinking_enabled", d.thinking_enabled)
      .field("thinking_budget", d.thinking_budget)
      .field("created_at", d.created_at)
      .field("updated_at", d.updated_at)
      .field_if_present("llm_config", d.llm_config)
      .field("tasks", d.tasks)
      .field_if_present("parent_id", d.parent_id);
}

// Each writes what to_json of its type writes, in the same key order.
void write_source(json::PrettyWriter& w, const llm::ImageSource& s) {
  w.begin_object();
  w.field("type", s.type);
  w.field("media_type", s.media_type);
  w.field("data", s.data);
  w.end_object();
}

// {"type": tag, then the alternative's own fields}, as json::write_variant lays it out.
void begin_tagged(json::PrettyWriter& w, std::string_view tag) {
  w.begin_object();
  w.field("type", tag);
}

// The text and image kinds, which content blocks and tool-result parts share.
void write_text_kind(json::PrettyWriter& w, std::string_view text) {
  begin_tagged(w, "text");
  w.field("text", text);
  w.end_object();
}

void write_image_kind(json::PrettyWriter& w, const llm::ImageSource& source) {
  begin_tagged(w, "image");
  // The key is written alone because write_source then supplies its value as a whole object.
  w.key("source");
  write_source(w, source);
  w.end_object();
}

void write_part(json::PrettyWriter& w, const llm::ToolResultContent& part) {
  using Part = llm::ToolResultContent;
  // Two alternatives are assumed: a third kind of part would reach std::get<Part::Image> and throw
  // std::bad_variant_access.
  if (const auto* text = std::get_if<Part::Text>(&part.kind))
    write_text_kind(w, text->text);
  else
    write_image_kind(w, std::get<Part::Image>(part.kind).source);
}

void write_block(json::PrettyWriter& w, const llm::ContentBlock& block) {
  using Block = llm::ContentBlock;
  std::visit(
      [&w]<class K>(const K& b) {
        // The text and image helpers open and close their own object, so these two branches return
        // early. The end_object after the chain closes only what begin_tagged opened for tool_use
        // and tool_result.
        if constexpr (std::is_same_v<K, Block::Text>) {
          write_text_kind(w, b.text);
          return;
        } else if constexpr (std::is_same_v<K, Block::Image>) {
          write_image_kind(w, b.source);
          return;
        } else if constexpr (std::is_same_v<K, Block::ToolUse>) {
          begin_tagged(w, "tool_use");
          w.field("id", b.id);
          w.field("name", b.name);
          w.key("input");
          w.value(b.input);
        } else {
          begin_tagged(w, "tool_result");
          w.field("tool_use_id", b.tool_use_id);
          w.key("content");
          // Tool-result content takes one of two forms, a bare string or an array of parts, and
          // the form held is the form written; a single text part is not folded into a string.
          if (const auto* text = std::get_if<llm::ToolResultContentField::Text>(&b.content.form)) {
            w.string(*text);
          } else {
            w.begin_array();
            for (const auto& part : std::get<llm::ToolResultContentField::Parts>(b.content.form)) {
              w.element();
              write_part(w, part);
            }
            w.end_array();
          }
          // An absent is_error is written as null rather than dropped, so that the text matches
          // what the document tree gives.
          w.key("is_error");
          if (b.is_error)
            w.boolean(*b.is_error);
          else
            w.null();
        }
        w.end_object();
      },
      block.kind);
}

void write_thinking(json::PrettyWriter& w, const llm::ThinkingBlock& block) {
  using Thinking = llm::ThinkingBlock::Thinking;
  // Each branch opens the object with its own tag and leaves it open; the single end_object below
  // closes either one.
  if (const auto* t = std::get_if<Thinking>(&block.kind)) {
    begin_tagged(w, "thinking");
    w.field("thinking", t->thinking);
    w.field("signature", t->signature);
  } else {
    begin_tagged(w, "redacted_thinking");
    w.field("data", std::get<llm::ThinkingBlock::Redacted>(block.kind).data);
  }
  w.end_object();
}

void write_message(json::PrettyWriter& w, const llm::Message& m) {
  w.begin_object();
  w.field("role", m.role);
  w.key("content");
  w.begin_array();
  for (const auto& block : m.content) {
    w.element();
    write_block(w, block);
  }
  w.end_array();
  // Absent reasoning and an empty thinking list leave their keys out, whereas "content" is written
  // even when it has no blocks.
  if (m.reasoning_content) {
    w.field("reasoning_content", *m.reasoning_content);
  }
  if (!m.thinking.empty()) {
    w.key("thinking");
    w.begin_array();
    for (const auto& block : m.thinking) {
      w.element();
      write_thinking(w, block);
    }
    w.end_array();
  }
  w.end_object();
}

}  // namespace

void to_json(json::Ordered& j, const SessionData& d) { write_record(j, d, d.messages); }

std::string pretty_text(const SessionData& d) {
  json::Ordered head_tree;
  // The empty list stands in for d.messages, so the tree stays small however long the history is.
  write_record(head_tree, d, {});
  const std::string head = json::pretty(head_tree);
  // Keys of the record itself are the only lines indented by two spaces.
  constexpr std::string_view kEmpty = "\n  \"messages\": []";
  // JSON escapes line breaks inside strings, so message-like text in a name or prompt cannot
  // produce this match; a nested "messages" key would be indented further.
  const std::size_t at = head.find(kEmpty);
  if (d.messages.empty() || at == std::string::npos) return head;
  std::string out;
  // 320 bytes a message is only a reservation: 100 messages reserve 32,000 bytes beyond the head,
  // and a longer history just makes the string grow.
  out.reserve(head.size() + d.messages.size() * 320);
  out.append(head, 0, at);
  out += "\n  \"messages\": ";
  // The writer starts at depth 1 because the array is the value of a top-level key; its elements
  // then land at four spaces and its closing bracket at two, as in the tree's output.
  json::PrettyWriter w(out, 1);
  w.begin_array();
  for (const auto& m : d.messages) {
    w.element();
    write_message(w, m);
  }
  w.end_array();
  // Copying resumes just past the "[]", so the comma and the keys after the messages come from the
  // head unchanged.
  out.append(head, at + kEmpty.size());
  return out;
}

json::Status read_json(json::In in, SessionData& d) {
  return json::RecordReader(in, "struct SessionData")
      .required("id", d.id)
      .required("config", d.config)
      .required("state", d.state)
      .required("messages", d.messages)
      .required("context_usage", d.context_usage)
      .required("total_usage", d.total_usage)
      .defaulted("total_cost", d.total_cost)
      .optional("model_name", d.model_name)
      .defaulted("cost_records", d.cost_records)
      .required("tool_names", d.tool_names)
      .required("thinking_enabled", d.thinking_enabled)
      .optional("thinking_budget", d.thinking_budget)
      .required("created_at", d.created_at)
      .required("updated_at", d.updated_at)
      .optional("llm_config", d.llm_config)
      .defaulted({"tasks", "todos"}, d.tasks)
      .optional("parent_id", d.parent_id)
      .read();
}

}  // namespace qavo::store
