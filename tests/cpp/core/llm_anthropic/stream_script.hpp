/*
 * Builds the payloads as plain strings and joins them into the body of one reply. The helpers for
 * a kind of block or piece write that object's JSON and pass it to block_start or block_delta,
 * which splice it in unchanged; string values go through json::quote, which also supplies the
 * quotation marks. A test lists payloads in the order the reply should have, then gives the list
 * to frame. Nothing checks that order or the block indexes, so a script may leave out a start or a
 * stop on purpose.
 */
#pragma once
// Builders of a streamed reply's bytes: the payloads of the provider's
// events and the server-sent-event framing around them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/write.hpp"

namespace qavo::llm::anthropic_test::sse {

// The start's own output_tokens is fixed at 1. Replies without a message_delta are expected to
// report 0 output tokens, so this 1 should not turn up in expected items.
inline std::string message_start(std::size_t input_tokens = 10) {
  return R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
         R"("model":"claude-test-2","content":[],"stop_reason":null,"usage":{"input_tokens":)" +
         std::to_string(input_tokens) + R"(,"output_tokens":1}}})";
}
// A block of the reply begins; `block` is its JSON object.
inline std::string block_start(int index, const std::string& block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":)" +
         block + "}";
}
// A piece of a block; `delta` is its JSON object.
inline std::string block_delta(int index, const std::string& delta) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + delta + "}";
}
inline std::string text_start(int index) { return block_start(index, R"({"type":"text","text":""})"); }
inline std::string text(int index, std::string_view t) {
  return block_delta(index, R"({"type":"text_delta","text":)" + json::quote(t) + "}");
}
// `input` is spliced in raw, so it must itself be JSON, such as "null" or an object. The default
// {} suits a call whose arguments follow through json_piece.
inline std::string tool_start(int index, std::string_view id, std::string_view name,
                              std::string_view input = "{}") {
  return block_start(index, R"({"type":"tool_use","id":)" + json::quote(id) + R"(,"name":)" +
                                json::quote(name) + R"(,"input":)" + std::string(input) + "}");
}
// The piece travels as a JSON string, so it need not be valid JSON alone: a fragment such as {"pa
// is fine.
inline std::string json_piece(int index, std::string_view piece) {
  return block_delta(index, R"({"type":"input_json_delta","partial_json":)" + json::quote(piece) + "}");
}
inline std::string thinking_start(int index) {
  return block_start(index, R"({"type":"thinking","thinking":""})");
}
inline std::string redacted_start(int index, std::string_view data) {
  return block_start(index, R"({"type":"redacted_thinking","data":)" + json::quote(data) + "}");
}
inline std::string thinking(int index, std::string_view t) {
  return block_delta(index, R"({"type":"thinking_delta","thinking":)" + json::quote(t) + "}");
}
inline std::string signature(int index, std::string_view sig) {
  return block_delta(index, R"({"type":"signature_delta","signature":)" + json::quote(sig) + "}");
}
inline std::string block_stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}
// The reason is always quoted, so a null stop_reason has to be written out by hand.
inline std::string message_delta(std::string_view stop_reason, std::size_t output_tokens) {
  return R"({"type":"message_delta","delta":{"stop_reason":)" + json::quote(stop_reason) +
         R"(,"stop_sequence":null},"usage":{"output_tokens":)" + std::to_string(output_tokens) + "}}";
}
inline std::string message_stop() { return R"({"type":"message_stop"})"; }
inline std::string ping() { return R"({"type":"ping"})"; }
inline std::string error(std::string_view type, std::string_view message) {
  return R"({"type":"error","error":{"type":)" + json::quote(type) + R"(,"message":)" + json::quote(message) +
         "}}";
}

// Each payload as one event: an "event:" line naming it, its data line and
// the blank line, every line ended by `eol`.
inline std::string frame(const std::vector<std::string>& payloads, std::string_view eol = "\n") {
  std::string out;
  for (const std::string& p : payloads) {
    // The same name stands on every event whatever its payload, so a reader has to go by the
    // "type" inside the JSON.
    out += "event: message";
    out += eol;
    out += "data: " + p;
    out += eol;
    out += eol;
  }
  return out;
}

}  // namespace qavo::llm::anthropic_test::sse
