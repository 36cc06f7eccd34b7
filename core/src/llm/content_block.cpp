/*
 * Writes message content as JSON and reads it back. The outer types hand their variant and a tag
 * table to the variant helpers, which deal with "type" and call the overload for the kind at hand;
 * that overload handles just the kind's own fields. Tool-result content is the exception: it has
 * no tag and is told apart by its JSON shape. Writers and readers are separate lists of keys, so a
 * field renamed on one side must be renamed on the other.
 */
#include "llm/content_block.hpp"

#include <array>
#include <string_view>

#include "platform/ids/base64.hpp"

namespace qavo::llm {

namespace {

// A tag's position is the index of its alternative in ContentBlock::Kind: "tool_use" is index 2,
// as is ToolUse. Reordering either one alone would label blocks with the wrong kind.
constexpr std::array<std::string_view, 4> kBlockTags = {"text", "image", "tool_use", "tool_result"};
constexpr json::TagSpec kBlockTag{"type", "internally tagged enum ContentBlock", kBlockTags};

constexpr std::array<std::string_view, 2> kThinkingTags = {"thinking", "redacted_thinking"};
constexpr json::TagSpec kThinkingTag{"type", "internally tagged enum ThinkingBlock", kThinkingTags};

// A narrower set than kBlockTags: a "tool_use" object inside a tool result's list is not readable.
constexpr std::array<std::string_view, 2> kPartTags = {"text", "image"};
constexpr json::TagSpec kPartTag{"type", "internally tagged enum ToolResultContent", kPartTags};

}  // namespace

// The attachment keeps its raw bytes and the block gets an encoded copy, about a third larger. The
// three bytes 4D 61 6E become "TWFu", and the single byte 4D becomes "TQ==".
ContentBlock Attachment::to_content_block() const {
  return ContentBlock::Image{ImageSource{"base64", media_type, ids::base64_encode(data)}};
}

void to_json(json::Ordered& j, const ImageSource& s) {
  json::ObjectWriter(j).field("type", s.type).field("media_type", s.media_type).field("data", s.data);
}

json::Status read_json(json::In in, ImageSource& s) {
  // All three fields must be present, but any string is accepted as "type", not just "base64".
  return json::RecordReader(in, "struct ImageSource")
      .required("type", s.type)
      .required("media_type", s.media_type)
      .required("data", s.data)
      .read();
}

// The kinds' own fields; the tag is written and read by the variant helpers.
// Static: found by argument lookup from the helpers instantiated below.

static void to_json(json::Ordered& j, const ToolResultContent::Text& t) {
  json::ObjectWriter(j).field("text", t.text);
}
static void to_json(json::Ordered& j, const ToolResultContent::Image& i) {
  json::ObjectWriter(j).field("source", i.source);
}
static json::Status read_json(json::In in, ToolResultContent::Text& t) {
  return json::RecordReader(in, "struct variant ToolResultContent::Text").required("text", t.text).read();
}
static json::Status read_json(json::In in, ToolResultContent::Image& i) {
  return json::RecordReader(in, "struct variant ToolResultContent::Image")
      .required("source", i.source)
      .read();
}

void to_json(json::Ordered& j, const ToolResultContent& c) { json::write_variant(j, kPartTag, c.kind); }
json::Status read_json(json::In in, ToolResultContent& c) { return json::read_variant(in, kPartTag, c.kind); }

void to_json(json::Ordered& j, const ToolResultContentField& f) {
  // Replaces j as a whole instead of adding a key. A text "ok" becomes the JSON string "ok", while
  // a list with one Text part becomes [{"type":"text","text":"ok"}].
  std::visit([&](const auto& form) { j = json::Ordered(form); }, f.form);
}
json::Status read_json(json::In in, ToolResultContentField& f) {
  // With no tag to go by, the value's shape decides. A bare object is neither a string nor an
  // array, so it fails, even if it would be a valid part.
  return json::read_untagged(in, "ToolResultContentField", f.form);
}

static void to_json(json::Ordered& j, const ContentBlock::Text& t) {
  json::ObjectWriter(j).field("text", t.text);
}
static void to_json(json::Ordered& j, const ContentBlock::Image& i) {
  json::ObjectWriter(j).field("source", i.source);
}
// The input is embedded as JSON, not as a string holding JSON text.
static void to_json(json::Ordered& j, const ContentBlock::ToolUse& u) {
  json::ObjectWriter(j).field("id", u.id).field("name", u.name).field("input", u.input);
}
static void to_json(json::Ordered& j, const ContentBlock::ToolResult& r) {
  json::ObjectWriter(j)
      .field("tool_use_id", r.tool_use_id)
      .field("content", r.content)
      .field("is_error", r.is_error);
}

static json::Status read_json(json::In in, ContentBlock::Text& t) {
  return json::RecordReader(in, "struct variant ContentBlock::Text").required("text", t.text).read();
}
static json::Status read_json(json::In in, ContentBlock::Image& i) {
  return json::RecordReader(in, "struct variant ContentBlock::Image").required("source", i.source).read();
}
static json::Status read_json(json::In in, ContentBlock::ToolUse& u) {
  return json::RecordReader(in, "struct variant ContentBlock::ToolUse")
      .required("id", u.id)
      .required("name", u.name)
      .required("input", u.input)
      .read();
}
static json::Status read_json(json::In in, ContentBlock::ToolResult& r) {
  // is_error is the one field that may be missing; a result without content fails the whole block.
  return json::RecordReader(in, "struct variant ContentBlock::ToolResult")
      .required("tool_use_id", r.tool_use_id)
      .required("content", r.content)
      .optional("is_error", r.is_error)
      .read();
}

// A ToolUse with id "t1", name "ls" and an empty object as input becomes
// {"type":"tool_use","id":"t1","name":"ls","input":{}}.
void to_json(json::Ordered& j, const ContentBlock& b) { json::write_variant(j, kBlockTag, b.kind); }
json::Status read_json(json::In in, ContentBlock& b) { return json::read_variant(in, kBlockTag, b.kind); }

// An unsigned block gains a key on the way through: one read without "signature" holds "" and is
// written with "signature":"".
void to_json(json::Ordered& j, const ThinkingBlock::Thinking& t) {
  json::ObjectWriter(j).field("thinking", t.thinking).field("signature", t.signature);
}
json::Status read_json(json::In in, ThinkingBlock::Thinking& t) {
  // A streamed block starts without its signature, which follows in pieces.
  return json::RecordReader(in, "struct variant ThinkingBlock::Thinking")
      .required("thinking", t.thinking)
      .defaulted("signature", t.signature)
      .read();
}
void to_json(json::Ordered& j, const ThinkingBlock::Redacted& r) {
  json::ObjectWriter(j).field("data", r.data);
}
json::Status read_json(json::In in, ThinkingBlock::Redacted& r) {
  return json::RecordReader(in, "struct variant ThinkingBlock::Redacted").required("data", r.data).read();
}

void to_json(json::Ordered& j, const ThinkingBlock& b) { json::write_variant(j, kThinkingTag, b.kind); }
json::Status read_json(json::In in, ThinkingBlock& b) { return json::read_variant(in, kThinkingTag, b.kind); }

}  // namespace qavo::llm
