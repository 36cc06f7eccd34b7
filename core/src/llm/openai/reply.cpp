/*
 * Turns the body of a waiting chat-completions reply into an LlmResponse. map_reply parses the
 * text, moves what it needs out of the first choice and leaves the token counts and the stop
 * reason to two helpers. StreamAssembler::finish calls the same helpers, so streamed and waiting
 * replies report both alike.
 */
#include "llm/openai/reply.hpp"

#include <utility>

#include "llm/openai/tool_arguments.hpp"

namespace qavo::llm::openai {

TokenUsage token_usage(const OpenAiUsage& usage) {
  TokenUsage out;
  out.prompt_tokens = usage.prompt_tokens;
  out.completion_tokens = usage.completion_tokens;
  out.total_tokens = usage.total_tokens;
  // Without the details object, cache_read_tokens keeps TokenUsage's own default.
  if (usage.prompt_tokens_details) out.cache_read_tokens = usage.prompt_tokens_details->cached_tokens;
  return out;
}

std::optional<std::string> stop_reason(std::optional<std::string> finish_reason, bool refused) {
  // Any other finish reason outranks the refusal: refused with "length" stays "length", while
  // refused with "stop" or with none gives "refusal".
  if (refused && (!finish_reason || *finish_reason == "stop")) return "refusal";
  return finish_reason;
}

Expected<LlmResponse> map_reply(std::string_view body, const CallInfo& call, std::uint64_t duration_ms) {
  json::Expected<OpenAiResponse> reply = json::from_text<OpenAiResponse>(body);
  if (!reply)
    return std::unexpected(Error(reply.error().to_string()).context("Failed to parse OpenAI response"));
  if (reply->choices.empty()) return std::unexpected(Error("No choices"));
  OpenAiChoice& choice = reply->choices.front();

  LlmResponse out;
  out.message.role = "assistant";
  // Null content counts as empty, so a refusal alone still gives one text block, and a reply with
  // neither gives none.
  std::string text = std::move(choice.message.content).value_or(std::string());
  const bool refused = choice.message.refusal && !choice.message.refusal->empty();
  if (refused) text += *choice.message.refusal;
  if (!text.empty()) out.message.content.emplace_back(ContentBlock::Text{std::move(text)});
  if (choice.message.tool_calls) {
    for (OpenAiToolCall& call_entry : *choice.message.tool_calls) {
      // Parsing comes first because it reads the name that the block below takes by move.
      json::Value input = parse_tool_arguments(call_entry.function.name, call_entry.function.arguments);
      out.message.content.emplace_back(ContentBlock::ToolUse{
          std::move(call_entry.id), std::move(call_entry.function.name), std::move(input)});
    }
  }
  out.message.reasoning_content = std::move(choice.message.reasoning_content);
  out.usage = token_usage(reply->usage);
  out.stop_reason = stop_reason(std::move(choice.finish_reason), refused);

  LlmResponseMeta meta;
  meta.provider = call.provider;
  meta.request_model = call.model;
  meta.request_url = call.url;
  meta.response_id = std::move(reply->id);
  meta.response_model = std::move(reply->model);
  meta.response_object = std::move(reply->object);
  meta.duration_ms = duration_ms;
  out.meta = std::move(meta);
  return out;
}

}  // namespace qavo::llm::openai
