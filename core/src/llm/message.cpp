/*
 * Builds user turns out of text, attachments and tool results, and carries messages to and from
 * JSON. Each constructor starts from an empty "user" message and appends blocks, since tool
 * results also travel back as user turns. Writing and reading use the same four keys, so a key
 * added to one must be added to the other.
 */
#include "llm/message.hpp"

#include <utility>

namespace qavo::llm {

Message Message::user(std::string text) {
  Message m{"user", {}, std::nullopt};
  m.content.emplace_back(ContentBlock::Text{std::move(text)});
  return m;
}

Message Message::user_with_attachments(std::string text, const std::vector<Attachment>& attachments) {
  Message m{"user", {}, std::nullopt};
  // One place more than the attachments, for the text block that closes the list.
  m.content.reserve(attachments.size() + 1);
  for (const Attachment& a : attachments) m.content.push_back(a.to_content_block());
  m.content.emplace_back(ContentBlock::Text{std::move(text)});
  return m;
}

Message Message::tool_result(std::string tool_use_id, std::string content, bool is_error) {
  Message m{"user", {}, std::nullopt};
  m.content.emplace_back(ContentBlock::ToolResult{std::move(tool_use_id), std::move(content), is_error});
  return m;
}

Message Message::tool_result_with_images(std::string tool_use_id, std::string content,
                                         const std::vector<Attachment>& images, bool is_error) {
  // The caller's text takes the first place, hence the extra one reserved. Each image must convert
  // to an Image block, of which only the source goes into the part.
  ToolResultContentField::Parts parts;
  parts.reserve(images.size() + 1);
  parts.emplace_back(ToolResultContent::Text{std::move(content)});
  for (const Attachment& a : images)
    parts.emplace_back(ToolResultContent::Image{a.to_content_block().get<ContentBlock::Image>()->source});
  Message m{"user", {}, std::nullopt};
  m.content.emplace_back(ContentBlock::ToolResult{std::move(tool_use_id), std::move(parts), is_error});
  return m;
}

// Blocks of other kinds are skipped: Text "a", an image, Text "b" give "ab". Without a Text block
// the result is empty.
std::string Message::text() const {
  std::string out;
  for (const ContentBlock& b : content)
    if (const auto* t = b.get<ContentBlock::Text>()) out += t->text;
  return out;
}

// The wire slot is left out, being a writer's text and no part of the message's value.
void to_json(json::Ordered& j, const Message& m) {
  json::ObjectWriter(j)
      .field("role", m.role)
      .field("content", m.content)
      .field_if_present("reasoning_content", m.reasoning_content)
      .field_if_nonempty("thinking", m.thinking);
}

json::Status read_json(json::In in, Message& m) {
  return json::RecordReader(in, "struct Message")
      .required("role", m.role)
      .required("content", m.content)
      .optional("reasoning_content", m.reasoning_content)
      .custom("thinking", json::Presence::defaulted,
              [&m](json::In thinking) -> json::Status {
                // Null reads as none, like the other optional keys.
                if (thinking.is_null()) {
                  // Cleared rather than left alone, so blocks already in m do not survive a null.
                  m.thinking.clear();
                  return {};
                }
                return json::read(thinking, m.thinking);
              })
      .read();
}

}  // namespace qavo::llm
