#pragma once
// What one model call gives: the reply, its token usage and metadata; and
// the tool records offered to and asked for by the model.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/message.hpp"
#include "platform/json/record.hpp"

namespace qavo::llm {

// Token counts of one call, or summed over several (sums leave the cache
// counters absent). Written with all five keys, the cache counters as null
// when absent.
struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Request and response metadata of one call; written only, each key left out
// when absent.
struct LlmResponseMeta {
  std::optional<std::string> provider;
  std::optional<std::string> request_model;
  std::optional<std::string> request_url;
  std::optional<std::string> response_id;
  std::optional<std::string> response_model;
  std::optional<std::string> response_object;
  std::optional<std::uint64_t> first_token_ms;  // streaming calls only
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> stop_reason;  // the reply's, as the provider worded it

  friend bool operator==(const LlmResponseMeta&, const LlmResponseMeta&) = default;
};

// Set on a tool definition that can no longer change: one in an immutable
// list that its maker sealed (a tool registry's shared list). The request
// writers check a kept text against a sealed definition once and then take
// it as it is. A copy may be changed, so it starts unsealed; the mark takes
// no part in comparing definitions.
class SealMark {
 public:
  SealMark() = default;
  SealMark(const SealMark&) noexcept {}
  SealMark& operator=(const SealMark&) noexcept {
    sealed_ = false;
    return *this;
  }
  bool sealed() const noexcept { return sealed_; }
  // Only for a definition that nobody will change from now on.
  void seal() noexcept { sealed_ = true; }
  friend bool operator==(const SealMark&, const SealMark&) noexcept { return true; }

 private:
  bool sealed_ = false;
};

// One tool offered to the model; `parameters` is its JSON Schema.
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;
  // The request writers' text of this definition, one per format (one list
  // of definitions may be shared by agents on different providers); not
  // part of its value.
  std::array<TextSlot<ToolText>, 2> wire = {};
  SealMark seal = {};

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// One tool call the model asked for, taken from a ToolUse block.
struct ToolCall {
  std::string id;
  std::string name;
  json::Value args;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct LlmResponse {
  Message message;  // role "assistant"
  TokenUsage usage;
  std::optional<std::string> stop_reason;  // the provider's own words
  std::optional<LlmResponseMeta> meta;

  // The text of the message (Message::text).
  std::string text() const;
  // One call per ToolUse block, in block order, with `input` copied as `args`.
  std::vector<ToolCall> tool_calls() const;
  // Whether the provider said the model declined to answer: "refusal" (the
  // Messages protocol, and the chat clients for a reply that carried one),
  // or "content_filter" (the chat protocol's filter).
  bool is_refusal() const;
  // Whether the reply stopped at the output limit: "max_tokens" or "length".
  bool hit_output_limit() const;

  friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

void to_json(json::Ordered& j, const TokenUsage& u);
json::Status read_json(json::In in, TokenUsage& u);
void to_json(json::Ordered& j, const LlmResponseMeta& m);

}  // namespace qavo::llm
