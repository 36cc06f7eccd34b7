/*
 * Reads chat-completions replies and streamed chunks, each overload naming the keys of one record
 * and which of them must be there. The records nest: a response leads through its choices to
 * messages, tool calls and functions, and a chunk takes the parallel path through deltas. The
 * delta records demand far less, because one piece carries only what is new. Both paths share the
 * usage record.
 */
#include "llm/openai/records.hpp"

namespace qavo::llm::openai {

json::Status read_json(json::In in, OpenAiPromptTokensDetails& r) {
  return json::RecordReader(in, "struct OpenAiPromptTokensDetails")
      .optional("cached_tokens", r.cached_tokens)
      .read();
}

// The counts are taken as reported, with no check that they add up: 10, 5 and a total of 20 read
// without error.
json::Status read_json(json::In in, OpenAiUsage& r) {
  return json::RecordReader(in, "struct OpenAiUsage")
      .required("prompt_tokens", r.prompt_tokens)
      .required("completion_tokens", r.completion_tokens)
      .required("total_tokens", r.total_tokens)
      .optional("prompt_tokens_details", r.prompt_tokens_details)
      .read();
}

// `arguments` is read as a string and not parsed here, so malformed JSON inside it does not fail
// the record.
json::Status read_json(json::In in, OpenAiFunction& r) {
  return json::RecordReader(in, "struct OpenAiFunction")
      .required("name", r.name)
      .required("arguments", r.arguments)
      .read();
}

json::Status read_json(json::In in, OpenAiToolCall& r) {
  return json::RecordReader(in, "struct OpenAiToolCall")
      .required("id", r.id)
      .required("function", r.function)
      .read();
}

// Nothing is required, since a message that only calls tools may have null or no content.
json::Status read_json(json::In in, OpenAiMessage& r) {
  return json::RecordReader(in, "struct OpenAiMessage")
      .optional("content", r.content)
      .optional("refusal", r.refusal)
      .optional("reasoning_content", r.reasoning_content)
      .optional("tool_calls", r.tool_calls)
      .read();
}

json::Status read_json(json::In in, OpenAiChoice& r) {
  return json::RecordReader(in, "struct OpenAiChoice")
      .required("message", r.message)
      .optional("finish_reason", r.finish_reason)
      .read();
}

// A reply without usage fails as a whole, even when its choices are complete.
json::Status read_json(json::In in, OpenAiResponse& r) {
  return json::RecordReader(in, "struct OpenAiResponse")
      .optional("id", r.id)
      .optional("object", r.object)
      .optional("model", r.model)
      .required("choices", r.choices)
      .required("usage", r.usage)
      .read();
}

json::Status read_json(json::In in, OpenAiFunctionDelta& r) {
  return json::RecordReader(in, "struct OpenAiFunctionDelta")
      .optional("name", r.name)
      .optional("arguments", r.arguments)
      .read();
}

// Only the index is required, as it ties the pieces of one call together. The id and function name
// usually come with the first piece, while later ones may hold just an index and a fragment of the
// arguments.
json::Status read_json(json::In in, OpenAiToolCallDelta& r) {
  return json::RecordReader(in, "struct OpenAiToolCallDelta")
      .required("index", r.index)
      .optional("id", r.id)
      .optional("function", r.function)
      .read();
}

json::Status read_json(json::In in, OpenAiDelta& r) {
  return json::RecordReader(in, "struct OpenAiDelta")
      .optional("content", r.content)
      .optional("refusal", r.refusal)
      .optional("reasoning_content", r.reasoning_content)
      .optional("tool_calls", r.tool_calls)
      .read();
}

// Both keys are optional: a closing choice may bring a finish_reason and no delta.
json::Status read_json(json::In in, OpenAiStreamChoice& r) {
  return json::RecordReader(in, "struct OpenAiStreamChoice")
      .optional("delta", r.delta)
      .optional("finish_reason", r.finish_reason)
      .read();
}

// Unlike in a whole reply, usage may be absent, because ordinary chunks come without it.
json::Status read_json(json::In in, OpenAiStreamChunk& r) {
  return json::RecordReader(in, "struct OpenAiStreamChunk")
      .optional("id", r.id)
      .optional("object", r.object)
      .optional("model", r.model)
      .required("choices", r.choices)
      .optional("usage", r.usage)
      .read();
}

}  // namespace qavo::llm::openai
