/*
 * Answers questions about one model reply and converts its token counts and metadata to JSON, the
 * counts also back from it. The questions are worked out from the message and the stop reason at
 * each call, with nothing cached, so they follow later changes to the response.
 */
#include "llm/response.hpp"

namespace qavo::llm {

std::string LlmResponse::text() const { return message.text(); }

// The calls own copies of their strings and input, so they outlive the response. A message without
// ToolUse blocks gives an empty list.
std::vector<ToolCall> LlmResponse::tool_calls() const {
  std::vector<ToolCall> calls;
  for (const ContentBlock& b : message.content)
    if (const auto* u = b.get<ContentBlock::ToolUse>()) calls.push_back(ToolCall{u->id, u->name, u->input});
  return calls;
}

// An absent stop_reason equals neither word, so it gives false here and in hit_output_limit.
bool LlmResponse::is_refusal() const { return stop_reason == "refusal" || stop_reason == "content_filter"; }

bool LlmResponse::hit_output_limit() const { return stop_reason == "max_tokens" || stop_reason == "length"; }

void to_json(json::Ordered& j, const TokenUsage& u) {
  json::ObjectWriter(j)
      .field("prompt_tokens", u.prompt_tokens)
      .field("completion_tokens", u.completion_tokens)
      .field("total_tokens", u.total_tokens)
      .field("cache_read_tokens", u.cache_read_tokens)
      .field("cache_write_tokens", u.cache_write_tokens);
}

// Input must hold the three main counts; the cache counters may be missing.
json::Status read_json(json::In in, TokenUsage& u) {
  return json::RecordReader(in, "struct TokenUsage")
      .required("prompt_tokens", u.prompt_tokens)
      .required("completion_tokens", u.completion_tokens)
      .required("total_tokens", u.total_tokens)
      .optional("cache_read_tokens", u.cache_read_tokens)
      .optional("cache_write_tokens", u.cache_write_tokens)
      .read();
}

void to_json(json::Ordered& j, const LlmResponseMeta& m) {
  json::ObjectWriter(j)
      .field_if_present("provider", m.provider)
      .field_if_present("request_model", m.request_model)
      .field_if_present("request_url", m.request_url)
      .field_if_present("response_id", m.response_id)
      .field_if_present("response_model", m.response_model)
      .field_if_present("response_object", m.response_object)
      .field_if_present("first_token_ms", m.first_token_ms)
      .field_if_present("duration_ms", m.duration_ms)
      .field_if_present("stop_reason", m.stop_reason);
}

}  // namespace qavo::llm
