#pragma once
// Calls through a client to the fake provider, from the test thread. The
// bodies are in provider_support.cpp.
#include <optional>
#include <string>
#include <vector>

#include "llm/client.hpp"

namespace qavo::llm::testing_support {

// One user message, "hello".
const std::vector<Message>& hello();

// A waiting call with the system prompt "be brief".
Expected<LlmResponse> complete(LlmClient& client, const std::vector<Message>& messages = hello(),
                               const std::vector<ToolDefinition>& tools = {});

// What a streamed call delivered: the events, and how the stream ended.
struct Streamed {
  std::vector<StreamEvent> events;
  std::optional<LlmResponse> done;
  std::optional<std::string> error;  // the Error item, when one came
};

// A streamed call read to its end (each item waited for with a bound).
Expected<Streamed> stream(LlmClient& client, const std::vector<Message>& messages = hello(),
                          const std::vector<ToolDefinition>& tools = {});

std::string streamed_text(const Streamed& s);

}  // namespace qavo::llm::testing_support
