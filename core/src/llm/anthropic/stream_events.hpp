#pragma once
// The payloads of a streamed reply: JSON objects tagged by "type". A payload
// of another type, or one missing a required field, is not an event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "llm/anthropic/reply.hpp"

namespace qavo::llm::anthropic {

struct MessageStart {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> type;
  AnthropicUsage usage;
};
struct ContentBlockStart {
  std::uint64_t index = 0;
  AnthropicContentBlock content_block;
};
// A piece of a block, tagged "text_delta", "input_json_delta",
// "thinking_delta" or "signature_delta"; any other delta makes its event
// unreadable.
struct AnthropicDelta {
  struct TextDelta {
    std::string text;
  };
  struct InputJsonDelta {
    std::string partial_json;
  };
  struct ThinkingDelta {
    std::string thinking;
  };
  struct SignatureDelta {
    std::string signature;
  };
  using Kind = std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta>;
  Kind kind;
};
struct ContentBlockDelta {
  std::uint64_t index = 0;  // unused: pieces go to the current block
  AnthropicDelta delta;
};
struct ContentBlockStop {
  std::uint64_t index = 0;
};
struct MessageDelta {
  std::string stop_reason;  // null makes the event unreadable
  std::uint64_t output_tokens = 0;
};
struct MessageStop {};
struct Ping {};
// The provider's own report of a failure in the middle of the reply.
struct StreamError {
  std::string type;
  std::string message;
};

using AnthropicStreamEvent = std::variant<MessageStart, ContentBlockStart, ContentBlockDelta,
                                          ContentBlockStop, MessageDelta, MessageStop, Ping, StreamError>;

// The event a payload holds; nullopt when it holds none.
std::optional<AnthropicStreamEvent> parse_stream_event(std::string_view payload);

}  // namespace qavo::llm::anthropic
