#pragma once
// The JSON records of an OpenAI-style chat-completions reply and of its
// streamed chunks. Unknown keys are ignored; a missing optional key and null
// both read as absent; a missing required key makes the whole record fail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.hpp"

namespace qavo::llm::openai {

struct OpenAiPromptTokensDetails {
  std::optional<std::uint64_t> cached_tokens;
};

// Token counts as the provider reports them; all three counts required.
struct OpenAiUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<OpenAiPromptTokensDetails> prompt_tokens_details;
};

struct OpenAiFunction {
  std::string name;
  std::string arguments;  // the arguments as JSON text
};

struct OpenAiToolCall {
  std::string id;
  OpenAiFunction function;
};

struct OpenAiMessage {
  std::optional<std::string> content;
  std::optional<std::string> refusal;  // the model's words when it declined
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCall>> tool_calls;
};

struct OpenAiChoice {
  OpenAiMessage message;
  std::optional<std::string> finish_reason;
};

// A whole reply; `choices` and `usage` are required (a null usage too).
struct OpenAiResponse {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<OpenAiChoice> choices;
  OpenAiUsage usage;
};

struct OpenAiFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

// One piece of a streamed tool call; `index` (required) names the call.
struct OpenAiToolCallDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<OpenAiFunctionDelta> function;
};

struct OpenAiDelta {
  std::optional<std::string> content;
  std::optional<std::string> refusal;  // a piece of the model's words when it declined
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCallDelta>> tool_calls;
};

struct OpenAiStreamChoice {
  std::optional<OpenAiDelta> delta;
  std::optional<std::string> finish_reason;
};

// The data of one streamed event; `choices` is required, `usage` optional.
struct OpenAiStreamChunk {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<OpenAiStreamChoice> choices;
  std::optional<OpenAiUsage> usage;
};

json::Status read_json(json::In in, OpenAiPromptTokensDetails& r);
json::Status read_json(json::In in, OpenAiUsage& r);
json::Status read_json(json::In in, OpenAiFunction& r);
json::Status read_json(json::In in, OpenAiToolCall& r);
json::Status read_json(json::In in, OpenAiMessage& r);
json::Status read_json(json::In in, OpenAiChoice& r);
json::Status read_json(json::In in, OpenAiResponse& r);
json::Status read_json(json::In in, OpenAiFunctionDelta& r);
json::Status read_json(json::In in, OpenAiToolCallDelta& r);
json::Status read_json(json::In in, OpenAiDelta& r);
json::Status read_json(json::In in, OpenAiStreamChoice& r);
json::Status read_json(json::In in, OpenAiStreamChunk& r);

}  // namespace qavo::llm::openai
