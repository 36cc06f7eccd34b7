#include "llm/anthropic/stream_assembler.hpp"

#include <fmt/core.h>

#include <utility>

#include "platform/json/node.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/trace/log.hpp"
#include "telemetry/llm_telemetry.hpp"

namespace qavo::llm::anthropic {
namespace {

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

json::Value tool_arguments(const std::string& tool_name, const std::string& input) {
  if (is_blank(input)) return json::Value::object();
  auto parsed = json::from_text<json::Value>(input);
  if (parsed) return std::move(*parsed);
  const std::string reason = parsed.error().to_string();
  trace::warn("Failed to parse tool input JSON for tool '{}': {}", tool_name, reason);
  // The call still reaches the turn loop, which answers it with a tool error.
  return json::Value{
      {"__parse_error", fmt::format("Malformed tool arguments: {}. Raw input: {}", reason, input)}};
}

StreamAssembler::Flow StreamAssembler::on_data(std::string_view data, std::vector<StreamEvent>& out) {
  if (data == "[DONE]") return Flow::Continue;
  if (auto event = parse_stream_event(data)) return on_event(std::move(*event), out);
  // A standard event joins its data lines; a sender that put one payload on
  // each data line of an event is read line by line.
  if (data.find('\n') == std::string_view::npos) {
    note_unread_block(data);
    return Flow::Continue;
  }
  while (!data.empty()) {
    const auto end = data.find('\n');
    const std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (line == "[DONE]") continue;
    if (auto event = parse_stream_event(line)) {
      if (on_event(std::move(*event), out) == Flow::Stop) return Flow::Stop;
    } else {
      note_unread_block(line);
    }
  }
  return Flow::Continue;
}

StreamAssembler::Flow StreamAssembler::on_event(AnthropicStreamEvent event, std::vector<StreamEvent>& out) {
  if (done_sent_) {
    // One Done or one Error per stream: a failure reported after the whole
    // reply arrived cannot take it back.
    if (auto* error = std::get_if<StreamError>(&event))
      trace::warn("Anthropic API stream error after the reply was complete ({}): {}", error->type,
                  error->message);
    return Flow::Continue;
  }
  if (auto* start = std::get_if<MessageStart>(&event)) {
    response_id_ = std::move(start->id);
    response_model_ = std::move(start->model);
    response_object_ = std::move(start->type);
    prompt_tokens_ = start->usage.input_tokens;
    cache_read_tokens_ = start->usage.cache_read_input_tokens;
    cache_write_tokens_ = start->usage.cache_creation_input_tokens;
  } else if (auto* block = std::get_if<ContentBlockStart>(&event)) {
    on_block_start(std::move(*block), out);
  } else if (auto* delta = std::get_if<ContentBlockDelta>(&event)) {
    if (!unread_blocks_.contains(delta->index)) on_delta(std::move(delta->delta.kind), out);
  } else if (auto* stop = std::get_if<ContentBlockStop>(&event)) {
    if (unread_blocks_.erase(stop->index) == 0) on_block_stop();
  } else if (auto* message_delta = std::get_if<MessageDelta>(&event)) {
    stop_reason_ = std::move(message_delta->stop_reason);
    completion_tokens_ = message_delta->output_tokens;
    total_tokens_ = prompt_tokens_ + completion_tokens_;
  } else if (std::holds_alternative<MessageStop>(event)) {
    on_message_stop(out);
  } else if (auto* error = std::get_if<StreamError>(&event)) {
    // The provider gave up on the reply: nothing after this is worth reading.
    out.emplace_back(
        StreamEvent::Error{fmt::format("Anthropic API stream error ({}): {}", error->type, error->message)});
    return Flow::Stop;
  }
  // Ping: nothing to do.
  return Flow::Continue;
}

void StreamAssembler::on_block_start(ContentBlockStart start, std::vector<StreamEvent>& out) {
  AnthropicContentBlock::Kind& block = start.content_block.kind;
  // Reasoning is kept for the next request, not forwarded: a thinking
  // block's text and signature follow in pieces, a redacted one is whole.
  if (auto* thinking = std::get_if<AnthropicContentBlock::Thinking>(&block)) {
    open_thinking_ = std::move(*thinking);
    return;
  }
  if (auto* redacted = std::get_if<AnthropicContentBlock::RedactedThinking>(&block)) {
    thinking_.emplace_back(std::move(*redacted));
    return;
  }
  auto* use = std::get_if<AnthropicContentBlock::ToolUse>(&block);
  // A text block's initial text is ignored.
  if (!use) return;
  flush_text();
  // A call that never got its stop is dropped.
  tool_id_ = std::move(use->id);
  tool_name_ = std::move(use->name);
  const bool no_input = use->input.is_null() || (use->input.is_object() && use->input.empty());
  tool_input_ = no_input ? std::string() : json::dump(use->input);
  out.emplace_back(StreamEvent::ToolUseStart{tool_id_, tool_name_});
  if (!tool_input_.empty()) {
    note_first_token();
    out.emplace_back(StreamEvent::ToolUseInputDelta{tool_input_});
  }
}

// The index of a delta is not used: pieces go to the block being streamed.
void StreamAssembler::on_delta(AnthropicDelta::Kind delta, std::vector<StreamEvent>& out) {
  struct Apply {
    StreamAssembler& self;
    std::vector<StreamEvent>& out;
    void operator()(AnthropicDelta::TextDelta& d) const {
      self.note_first_token();
      self.pending_text_ += d.text;
      out.emplace_back(StreamEvent::TextDelta{std::move(d.text)});
    }
    void operator()(AnthropicDelta::InputJsonDelta& d) const {
      self.note_first_token();
      self.tool_input_ += d.partial_json;
      out.emplace_back(StreamEvent::ToolUseInputDelta{std::move(d.partial_json)});
    }
    // Reasoning, like the chat protocol's, is no reply content: no first token.
    void operator()(AnthropicDelta::ThinkingDelta& d) const {
      if (self.open_thinking_) self.open_thinking_->thinking += d.thinking;
    }
    void operator()(AnthropicDelta::SignatureDelta& d) const {
      if (self.open_thinking_) self.open_thinking_->signature += d.signature;
    }
  };
  std::visit(Apply{*this, out}, delta);
}

void StreamAssembler::on_block_stop() {
  if (open_thinking_) {
    thinking_.emplace_back(std::move(*open_thinking_));
    open_thinking_.reset();
    return;
  }
  // Text blocks are not closed here, so text blocks in a row merge.
  if (!tool_id_.empty()) finish_tool();
}

void StreamAssembler::on_message_stop(std::vector<StreamEvent>& out) {
  flush_text();
  telemetry::record_llm_usage(prompt_tokens_, completion_tokens_, total_tokens_, stop_reason_);
  // Like a call without its stop, reasoning that never ended is dropped.
  open_thinking_.reset();
  LlmResponse response;
  response.message = assistant_message(std::exchange(blocks_, {}), std::exchange(thinking_, {}));
  response.usage =
      TokenUsage{prompt_tokens_, completion_tokens_, total_tokens_, cache_read_tokens_, cache_write_tokens_};
  response.stop_reason = stop_reason_;
  LlmResponseMeta meta;
  meta.provider = origin_.reply.provider;
  meta.request_model = origin_.reply.request_model;
  meta.request_url = origin_.reply.request_url;
  meta.response_id = response_id_;
  meta.response_model = response_model_;
  meta.response_object = response_object_;
  meta.first_token_ms = first_token_ms_;
  meta.duration_ms = elapsed_ms();
  response.meta = std::move(meta);
  out.emplace_back(StreamEvent::Done{std::move(response)});
  done_sent_ = true;
}

void StreamAssembler::flush_text() {
  if (pending_text_.empty()) return;
  blocks_.emplace_back(ContentBlock::Text{std::exchange(pending_text_, {})});
}

void StreamAssembler::finish_tool() {
  json::Value args = tool_arguments(tool_name_, tool_input_);
  blocks_.emplace_back(
      ContentBlock::ToolUse{std::exchange(tool_id_, {}), std::exchange(tool_name_, {}), std::move(args)});
  tool_input_.clear();
}

void StreamAssembler::note_unread_block(std::string_view payload) {
  // The provider's own tool calls and kinds added later: their input pieces
  // must not reach the call being streamed.
  auto parsed = json::parse(payload);
  if (!parsed || !parsed->is_object() || parsed->value("type", "") != "content_block_start") return;
  auto index = parsed->find("index");
  if (index != parsed->end() && index->is_number_unsigned())
    unread_blocks_.insert(index->get<std::uint64_t>());
}

void StreamAssembler::note_first_token() {
  if (!first_token_ms_) first_token_ms_ = elapsed_ms();
}

std::uint64_t StreamAssembler::elapsed_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - origin_.start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace qavo::llm::anthropic
