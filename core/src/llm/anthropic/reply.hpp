#pragma once
// The reply records of the Messages protocol and how a waiting reply
// becomes an LlmResponse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/types.hpp"
#include "platform/base/error.hpp"
#include "platform/json/record.hpp"

namespace qavo::llm::anthropic {

// Token counts as the provider reports them; the cache counters may be
// missing or null.
struct AnthropicUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
};

// One block of a reply, tagged by "type": "text", "tool_use", "thinking" or
// "redacted_thinking"; any other tag is an unknown variant.
struct AnthropicContentBlock {
  struct Text {
    std::string text;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    json::Value input;
  };
  // The model's reasoning before it answers, with its signature.
  using Thinking = ThinkingBlock::Thinking;
  // Reasoning the provider hands out encrypted only; it has no text.
  using RedactedThinking = ThinkingBlock::Redacted;
  using Kind = std::variant<Text, ToolUse, Thinking, RedactedThinking>;
  Kind kind;
};

// The reply of a waiting call.
struct AnthropicResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> response_type;  // the key "type"
  std::vector<AnthropicContentBlock> content;
  std::string stop_reason;  // null is refused
  AnthropicUsage usage;
};

json::Status read_json(json::In in, AnthropicUsage& u);
json::Status read_json(json::In in, AnthropicContentBlock& b);
json::Status read_json(json::In in, AnthropicResponse& r);

// The derived debug notation: AnthropicResponse { id: Some("msg_1"), ... }.
std::string debug_string(const AnthropicResponse& r);

// Where a response came from, for its metadata.
struct ReplyOrigin {
  std::string provider;
  std::string request_model;
  std::string request_url;
};

// The assistant message of a reply, waiting or streamed: the content, the
// reasoning blocks kept for the next request, and the texts of the
// reasoning as its reasoning content (absent without any).
Message assistant_message(std::vector<ContentBlock> content, std::vector<ThinkingBlock> thinking);

// The usage as the records count it: total = input + output, the cache
// counters as reported.
TokenUsage token_usage(const AnthropicUsage& usage);

// The reply as an LlmResponse: text and tool blocks one to one in order,
// reasoning blocks kept by assistant_message, usage by token_usage,
// metadata from `origin` and the reply, the given duration.
LlmResponse to_llm_response(AnthropicResponse reply, const ReplyOrigin& origin, std::uint64_t duration_ms);

// A waiting call's reply body read and mapped by to_llm_response (the read
// reply goes to the debug log). Fails with "Failed to parse Anthropic
// response", the reader's error as cause.
Expected<LlmResponse> map_reply(std::string_view body, const ReplyOrigin& origin, std::uint64_t duration_ms);

}  // namespace qavo::llm::anthropic
