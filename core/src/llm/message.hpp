#pragma once
// One turn of a conversation and its constructors. Written as JSON with the
// keys "role", "content" and, only when present, "reasoning_content" and
// "thinking". Files written before "thinking" existed read as they are, and
// readers that do not know the key skip it.
#include <optional>
#include <string>
#include <vector>

#include "llm/content_block.hpp"
#include "llm/wire_text.hpp"
#include "platform/json/record.hpp"

namespace qavo::llm {

struct Message {
  std::string role;  // "user" or "assistant", held as free text
  std::vector<ContentBlock> content;
  std::optional<std::string> reasoning_content;
  // The provider's reasoning blocks of an assistant reply, in order, to be
  // sent back unchanged to the provider that made them; other providers
  // never see them.
  std::vector<ThinkingBlock> thinking = {};
  // The request writers' text of this message; not part of its value.
  WireTextSlot wire = {};

  // Role "user" with one Text block.
  static Message user(std::string text);
  // Role "user": one Image block per attachment, in order, then the Text block.
  static Message user_with_attachments(std::string text, const std::vector<Attachment>& attachments);
  // Role "user" with one ToolResult block: plain-text content, is_error present.
  static Message tool_result(std::string tool_use_id, std::string content, bool is_error);
  // As tool_result, but the content is the list form: the text part first,
  // then one image part per image (always a list, even without images).
  static Message tool_result_with_images(std::string tool_use_id, std::string content,
                                         const std::vector<Attachment>& images, bool is_error);

  // The texts of the Text blocks in order, joined with no separator.
  std::string text() const;

  friend bool operator==(const Message&, const Message&) = default;
};

void to_json(json::Ordered& j, const Message& m);
json::Status read_json(json::In in, Message& m);

}  // namespace qavo::llm
