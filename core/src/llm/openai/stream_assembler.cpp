/*
 * Builds one reply from the data of its stream events. on_data tells the end marker, chunks and
 * error objects apart; apply folds a chunk into the gathered text, reasoning, tool calls and
 * usage, and passes the visible pieces on as events. finish moves that state into the response
 * carried by Done, so it must run once only, which ended_ ensures. Payloads have to come in stream
 * order, since pieces are appended as they arrive.
 */
#include "llm/openai/stream_assembler.hpp"

#include <utility>

#include "llm/openai/tool_arguments.hpp"
#include "llm/sse_stream_reader.hpp"
#include "platform/ids/clock.hpp"
#include "platform/json/node.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/trace/log.hpp"
#include "telemetry/llm_telemetry.hpp"

namespace qavo::llm::openai {
namespace {

constexpr std::string_view kDone = "[DONE]";

std::uint64_t elapsed_ms(SteadyTime since) {
  return ids::whole_millis(std::chrono::steady_clock::now() - since);
}

// The provider's words when `data` is an error object such as
// {"error": {"message": "..."}}, else nullopt.
std::optional<std::string> provider_error(std::string_view data) {
  auto parsed = json::parse(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("error");
  if (it == parsed->end() || it->is_null()) return std::nullopt;
  // A string is taken as it is, an object gives its string message, and any other shape, such as
  // {"code": 500}, comes back as its JSON text, so the stream still ends with a reason.
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto message = it->find("message");
    if (message != it->end() && message->is_string()) return message->get<std::string>();
  }
  return json::dump(*it);
}

}  // namespace

ReplyAssembler::Flow StreamAssembler::on_data(std::string_view data, std::vector<StreamEvent>& out) {
  if (ended_) return Flow::Continue;
  if (data == kDone) {
    out.emplace_back(StreamEvent::Done{finish()});
    ended_ = true;
    return Flow::Continue;
  }
  json::Expected<OpenAiStreamChunk> chunk = json::from_text<OpenAiStreamChunk>(data);
  if (chunk) {
    apply(std::move(*chunk), out);
    return Flow::Continue;
  }
  // Anything else that is not a chunk (keep-alives, unknown payloads) is
  // skipped; only an error object ends the stream.
  if (auto reason = provider_error(data)) {
    const std::string message = stream_error_message(*reason);
    trace::error("{}", message);
    out.emplace_back(StreamEvent::Error{message});
    // ended_ makes on_data ignore whatever follows, and failed_ keeps complete() false.
    ended_ = failed_ = true;
    return Flow::Stop;
  }
  return Flow::Continue;
}

void StreamAssembler::apply(OpenAiStreamChunk chunk, std::vector<StreamEvent>& out) {
  // The first chunk that names the response wins.
  if (!response_id_) response_id_ = std::move(chunk.id);
  if (!response_model_) response_model_ = std::move(chunk.model);
  if (!response_object_) response_object_ = std::move(chunk.object);
  // Replaced, not summed: the last usage reported stands for the whole reply. It is taken before
  // the check on choices because the chunk that carries usage may have an empty list of them.
  if (chunk.usage) usage_ = std::move(*chunk.usage);
  if (chunk.choices.empty()) return;
  OpenAiStreamChoice& choice = chunk.choices.front();
  if (choice.finish_reason) finish_reason_ = std::move(choice.finish_reason);
  if (!choice.delta) return;
  OpenAiDelta& delta = *choice.delta;
  // Reasoning is only gathered for the final response: it sends no event and does not count as the
  // first token.
  if (delta.reasoning_content) reasoning_ += *delta.reasoning_content;
  if (delta.content) {
    mark_first_token();
    // Appended before the event is built, which moves the piece away.
    text_ += *delta.content;
    out.emplace_back(StreamEvent::TextDelta{std::move(*delta.content)});
  }
  // A refusal is shown as the reply's text, as it arrives.
  if (delta.refusal && !delta.refusal->empty()) {
    mark_first_token();
    refused_ = true;
    text_ += *delta.refusal;
    out.emplace_back(StreamEvent::TextDelta{std::move(*delta.refusal)});
  }
  if (delta.tool_calls) {
    for (OpenAiToolCallDelta& call : *delta.tool_calls) apply_tool_call(std::move(call), out);
  }
}

void StreamAssembler::apply_tool_call(OpenAiToolCallDelta delta, std::vector<StreamEvent>& out) {
  // The first piece of an index creates its entry and later ones add to it: arguments {"a":
  // followed by 1} end up as {"a":1}.
  ToolCallEntry& entry = tool_calls_[delta.index];
  // Stored before the name is handled, since ToolUseStart copies the id from the entry.
  if (delta.id) entry.id = std::move(*delta.id);
  if (!delta.function) return;
  if (delta.function->name) {
    mark_first_token();
    entry.name = std::move(*delta.function->name);
    out.emplace_back(StreamEvent::ToolUseStart{entry.id, entry.name});
  }
  if (delta.function->arguments) {
    entry.arguments += *delta.function->arguments;
    out.emplace_back(StreamEvent::ToolUseInputDelta{std::move(*delta.function->arguments)});
  }
}

void StreamAssembler::mark_first_token() {
  // Only the first call measures; later ones leave the value alone.
  if (!first_token_ms_) first_token_ms_ = elapsed_ms(start_);
}

LlmResponse StreamAssembler::finish() {
  LlmResponse out;
  out.message.role = "assistant";
  if (!text_.empty()) out.message.content.emplace_back(ContentBlock::Text{std::move(text_)});
  // The map yields the calls by ascending index, whatever order their pieces came in. Arguments
  // are parsed only now, because a single piece may break off in the middle of a value.
  for (auto& [index, entry] : tool_calls_) {
    json::Value input = parse_tool_arguments(entry.name, entry.arguments);
    out.message.content.emplace_back(
        ContentBlock::ToolUse{std::move(entry.id), std::move(entry.name), std::move(input)});
  }
  tool_calls_.clear();
  if (!reasoning_.empty()) out.message.reasoning_content = std::move(reasoning_);
  // Telemetry gets the provider's own finish reason, not the "refusal" that stop_reason may put in
  // its place.
  telemetry::record_llm_usage(
      usage_.prompt_tokens, usage_.completion_tokens, usage_.total_tokens,
      finish_reason_ ? std::optional<std::string_view>(*finish_reason_) : std::nullopt);
  out.usage = token_usage(usage_);
  out.stop_reason = stop_reason(finish_reason_, refused_);

  LlmResponseMeta meta;
  meta.provider = call_.provider;
  meta.request_model = call_.model;
  meta.request_url = call_.url;
  meta.response_id = response_id_;
  meta.response_model = response_model_;
  meta.response_object = response_object_;
  meta.first_token_ms = first_token_ms_;
  meta.duration_ms = elapsed_ms(start_);
  out.meta = std::move(meta);
  return out;
}

}  // namespace qavo::llm::openai
