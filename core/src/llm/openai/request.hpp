#pragma once
// The request side of the chat-completions protocol: conversation messages
// and tool definitions as the provider's JSON, and the whole request body.
// Every object's keys come out in ascending byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/message_list.hpp"
#include "llm/types.hpp"
#include "platform/json/value.hpp"

namespace qavo::llm {
class FrontTexts;
}

namespace qavo::llm::openai {

// The chat messages for one conversation message, in order. Normally one;
// each tool result becomes a "tool" message of its own (images a result
// carries follow in one "user" message), and any other blocks of the same
// message follow as one message of its role.
std::vector<json::Value> convert_message(const Message& message);

// The chat messages of a whole conversation, in order. Messages in a row
// that carry tool results give all their "tool" messages first, then the
// results' images in one "user" message, then their other blocks: nothing
// may stand between the tool messages of one turn.
std::vector<json::Value> convert_messages(const std::vector<Message>& messages);

// What a request body takes from the client's settings.
struct RequestSettings {
  std::string model;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  bool stream = false;  // adds "stream" and "stream_options" (usage in the last chunk)
};

// The body as compact JSON text: "model", "messages" (the system text first
// when given, even empty), then "temperature", "max_tokens" and "tools" only
// when set or non-empty; its keys, too, in ascending byte order. Written
// into `buffer`, whose text is dropped and whose capacity is kept. With
// `fronts`, the text of a shared front's messages is taken from what the
// last request of the same front kept there, and kept for the next one.
std::string request_body(const RequestSettings& settings, MessageList messages,
                         const std::optional<std::string>& system, const std::vector<ToolDefinition>& tools,
                         std::string buffer = {}, FrontTexts* fronts = nullptr);
// The same for a plain list of messages.
inline std::string request_body(const RequestSettings& settings, const std::vector<Message>& messages,
                                const std::optional<std::string>& system,
                                const std::vector<ToolDefinition>& tools, std::string buffer = {}) {
  return request_body(settings, MessageList(messages), system, tools, std::move(buffer));
}

}  // namespace qavo::llm::openai
