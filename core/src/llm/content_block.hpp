#pragma once
// The content of a message: images, tool-result contents, the four kinds of
// content block and the reasoning blocks kept beside them, with their JSON
// forms (an internally tagged object whose first key "type" names the kind).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/variant.hpp"
#include "platform/json/record.hpp"

namespace qavo::llm {

// An inline image; `type` is always "base64" when the system makes one.
struct ImageSource {
  std::string type;
  std::string media_type;
  std::string data;  // standard base64 with "=" padding

  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

// One part of a tool result in its list form: a text or an image.
struct ToolResultContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageSource source;
    friend bool operator==(const Image&, const Image&) = default;
  };
  using Kind = std::variant<Text, Image>;

  ToolResultContent() = default;
  template <class K>
  requires AlternativeOf<K, Kind> ToolResultContent(K&& k) : kind(std::forward<K>(k)) {}

  Kind kind;

  friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

// The content of a tool result: a plain text, or an ordered list of parts.
// Written as a JSON string or an array; read as a string, else as an array.
struct ToolResultContentField {
  using Text = std::string;
  using Parts = std::vector<ToolResultContent>;
  using Form = std::variant<Text, Parts>;

  ToolResultContentField() = default;
  template <class F>
  requires AlternativeOf<F, Form> ToolResultContentField(F&& f) : form(std::forward<F>(f)) {}

  Form form;

  friend bool operator==(const ToolResultContentField&, const ToolResultContentField&) = default;
};

// One element of a message's content, in declaration order Text, Image,
// ToolUse, ToolResult (tags "text", "image", "tool_use", "tool_result").
struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageSource source;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    json::Value input;  // any JSON value, normally an object
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    ToolResultContentField content;
    std::optional<bool> is_error;  // written as null when absent
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  using Kind = std::variant<Text, Image, ToolUse, ToolResult>;

  ContentBlock() = default;
  template <class K>
  requires AlternativeOf<K, Kind> ContentBlock(K&& k) : kind(std::forward<K>(k)) {}

  // The kind's alternative, or nullptr when the block is another kind.
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }

  Kind kind;

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// A block of the model's reasoning as the provider handed it out. Kept on
// the assistant message to be sent back unchanged: the Messages protocol
// refuses a tool round whose assistant turn lost them. Tags "thinking"
// (the text and its signature) and "redacted_thinking" (opaque data).
struct ThinkingBlock {
  struct Thinking {
    std::string thinking;
    std::string signature;  // read as "" when missing; always written
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct Redacted {
    std::string data;
    friend bool operator==(const Redacted&, const Redacted&) = default;
  };
  using Kind = std::variant<Thinking, Redacted>;

  ThinkingBlock() = default;
  template <class K>
  requires AlternativeOf<K, Kind> ThinkingBlock(K&& k) : kind(std::forward<K>(k)) {}

  Kind kind;

  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};

// An image supplied by a caller or returned by a tool: raw bytes and a MIME
// type (not checked).
struct Attachment {
  std::vector<std::uint8_t> data;
  std::string media_type;

  // An Image block: type "base64", the media type copied, the bytes encoded.
  ContentBlock to_content_block() const;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

void to_json(json::Ordered& j, const ImageSource& s);
json::Status read_json(json::In in, ImageSource& s);
void to_json(json::Ordered& j, const ToolResultContent& c);
json::Status read_json(json::In in, ToolResultContent& c);
void to_json(json::Ordered& j, const ToolResultContentField& f);
json::Status read_json(json::In in, ToolResultContentField& f);
void to_json(json::Ordered& j, const ContentBlock& b);
json::Status read_json(json::In in, ContentBlock& b);
// The kinds' own fields, without the tag; the provider's reply reader
// reads its reasoning blocks with these.
void to_json(json::Ordered& j, const ThinkingBlock::Thinking& t);
json::Status read_json(json::In in, ThinkingBlock::Thinking& t);
void to_json(json::Ordered& j, const ThinkingBlock::Redacted& r);
json::Status read_json(json::In in, ThinkingBlock::Redacted& r);
void to_json(json::Ordered& j, const ThinkingBlock& b);
json::Status read_json(json::In in, ThinkingBlock& b);

}  // namespace qavo::llm
