/*
 * Turns the text of one streamed event into a typed event, or into nothing when it cannot be read.
 * parse_stream_event starts the reading, and the "type" tag picks which read_json overload fills
 * the payload record. A content_block_delta goes through a second tag of the same name inside its
 * "delta" object, so two tag tables are in play. Nested objects on the wire are flattened into one
 * record by custom readers. The status of an inner read becomes the outer one's, so one bad inner
 * field makes the whole event unreadable.
 */
#include "llm/anthropic/stream_events.hpp"

#include <array>

namespace qavo::llm::anthropic {
namespace {

// The order is part of the meaning: a tag's position is the index of its alternative in
// AnthropicStreamEvent. "message_delta" stands at index 4, and so does MessageDelta. A tag added,
// removed or moved here needs the same change in the variant, or payloads are read into the wrong
// record.
constexpr std::array<std::string_view, 8> kEventTags = {"message_start",
                                                        "content_block_start",
                                                        "content_block_delta",
                                                        "content_block_stop",
                                                        "message_delta",
                                                        "message_stop",
                                                        "ping",
                                                        "error"};
constexpr json::TagSpec kEventTag{"type", "internally tagged enum AnthropicStreamEvent", kEventTags};

// Paired by position with AnthropicDelta::Kind in the same way: "thinking_delta" is index 2, as is
// ThinkingDelta.
constexpr std::array<std::string_view, 4> kDeltaTags = {"text_delta", "input_json_delta", "thinking_delta",
                                                        "signature_delta"};
constexpr json::TagSpec kDeltaTag{"type", "internally tagged enum AnthropicDelta", kDeltaTags};

}  // namespace

// Readers of the payload records, found by argument lookup from the
// variant helper and from json::read. Static: private to this file.

static json::Status read_json(json::In in, MessageStart& m) {
  // The fields sit inside the event's "message" object.
  return json::RecordReader(in, "struct variant AnthropicStreamEvent::MessageStart")
      .custom("message", json::Presence::required,
              [&m](json::In message) {
                // Only usage is required here. Without id, model or type the event still reads,
                // with those members left empty.
                return json::RecordReader(message, "struct AnthropicMessageStart")
                    .optional("id", m.id)
                    .optional("model", m.model)
                    .optional("type", m.type)
                    .required("usage", m.usage)
                    .read();
              })
      .read();
}
static json::Status read_json(json::In in, ContentBlockStart& s) {
  return json::RecordReader(in, "struct variant AnthropicStreamEvent::ContentBlockStart")
      .required("index", s.index)
      .required("content_block", s.content_block)
      .read();
}
static json::Status read_json(json::In in, AnthropicDelta::TextDelta& d) {
  return json::RecordReader(in, "struct variant AnthropicDelta::TextDelta").required("text", d.text).read();
}
static json::Status read_json(json::In in, AnthropicDelta::InputJsonDelta& d) {
  return json::RecordReader(in, "struct variant AnthropicDelta::InputJsonDelta")
      .required("partial_json", d.partial_json)
      .read();
}
static json::Status read_json(json::In in, AnthropicDelta::ThinkingDelta& d) {
  return json::RecordReader(in, "struct variant AnthropicDelta::ThinkingDelta")
      .required("thinking", d.thinking)
      .read();
}
static json::Status read_json(json::In in, AnthropicDelta::SignatureDelta& d) {
  return json::RecordReader(in, "struct variant AnthropicDelta::SignatureDelta")
      .required("signature", d.signature)
      .read();
}
// The second tag lookup. For
// {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}} the outer tag
// selects ContentBlockDelta, whose "delta" field comes here, and the inner tag selects TextDelta
// with text "Hi".
static json::Status read_json(json::In in, AnthropicDelta& d) {
  return json::read_variant(in, kDeltaTag, d.kind);
}
static json::Status read_json(json::In in, ContentBlockDelta& d) {
  return json::RecordReader(in, "struct variant AnthropicStreamEvent::ContentBlockDelta")
      .required("index", d.index)
      .required("delta", d.delta)
      .read();
}
static json::Status read_json(json::In in, ContentBlockStop& s) {
  return json::RecordReader(in, "struct variant AnthropicStreamEvent::ContentBlockStop")
      .required("index", s.index)
      .read();
}
static json::Status read_json(json::In in, MessageDelta& d) {
  return json::RecordReader(in, "struct variant AnthropicStreamEvent::MessageDelta")
      .custom("delta", json::Presence::required,
              [&d](json::In delta) {
                // Both this reader and the one for "usage" write into the same MessageDelta, so
                // the record has no trace of the two wire objects.
                return json::RecordReader(delta, "struct AnthropicMessageDeltaData")
                    .required("stop_reason", d.stop_reason)
                    .read();
              })
      .custom("usage", json::Presence::required,
              [&d](json::In usage) {
                return json::RecordReader(usage, "struct AnthropicOutputUsage")
                    .required("output_tokens", d.output_tokens)
                    .read();
              })
      .read();
}
// There is nothing to fill, as the tag says it all, but the variant helper needs a reader for this
// alternative too.
static json::Status read_json(json::In in, MessageStop&) {
  return json::RecordReader(in, "struct variant AnthropicStreamEvent::MessageStop").read();
}
static json::Status read_json(json::In in, Ping&) {
  return json::RecordReader(in, "struct variant AnthropicStreamEvent::Ping").read();
}
static json::Status read_json(json::In in, StreamError& e) {
  return json::RecordReader(in, "struct variant AnthropicStreamEvent::Error")
      .custom("error", json::Presence::required,
              [&e](json::In error) {
                // This "type" is the kind of failure, not the event's tag, which sits one level up
                // and is "error". The two do not clash because they are read from different
                // objects.
                return json::RecordReader(error, "struct AnthropicError")
                    .required("type", e.type)
                    .required("message", e.message)
                    .read();
              })
      .read();
}
namespace {

// The event as read from its payload; the variant's alternatives follow kEventTags.
struct EventRecord {
  // Carries the variant through json::from_text; its read_json is where the event is tied to
  // kEventTag.
  AnthropicStreamEvent event;
};
json::Status read_json(json::In in, EventRecord& r) { return json::read_variant(in, kEventTag, r.event); }

}  // namespace

std::optional<AnthropicStreamEvent> parse_stream_event(std::string_view payload) {
  auto record = json::from_text<EventRecord>(payload);
  // Malformed JSON, an unknown tag and a missing required field all look the same to the caller:
  // the reason for the failure is dropped here.
  if (!record) return std::nullopt;
  // The record is local, so its strings are moved out instead of copied.
  return std::move(record->event);
}

}  // namespace qavo::llm::anthropic
