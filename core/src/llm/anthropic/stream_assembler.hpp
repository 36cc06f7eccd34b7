#pragma once
// The state of one streamed reply: turns the provider's events into the
// items sent to the receiver, and gathers the whole response for Done.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "llm/anthropic/stream_events.hpp"
#include "llm/reply_assembler.hpp"
#include "llm/types.hpp"

namespace qavo::llm::anthropic {

// Where the reply comes from and when the call began (timings count from
// there, retries of the opening included).
struct StreamOrigin {
  ReplyOrigin reply;
  std::chrono::steady_clock::time_point start;
};

class StreamAssembler final : public ReplyAssembler {
 public:
  explicit StreamAssembler(StreamOrigin origin) : origin_(std::move(origin)) {}

  // Handles the data of one server-sent event: "[DONE]" and payloads that
  // hold no event are skipped. The items to send are appended to `out`.
  // The provider's error event gives Stop. Once Done was given the reply is
  // whole: later events change nothing, and an error event is only logged.
  Flow on_data(std::string_view data, std::vector<StreamEvent>& out) override;
  Flow on_event(AnthropicStreamEvent event, std::vector<StreamEvent>& out);

  // True once a Done item was produced; complete() is the same for the reader.
  bool done_sent() const { return done_sent_; }
  bool complete() const override { return done_sent_; }

 private:
  void on_block_start(ContentBlockStart start, std::vector<StreamEvent>& out);
  void on_delta(AnthropicDelta::Kind delta, std::vector<StreamEvent>& out);
  void on_block_stop();
  void on_message_stop(std::vector<StreamEvent>& out);
  void flush_text();
  void finish_tool();
  void note_first_token();
  std::uint64_t elapsed_ms() const;
  // Notes the index of a block whose start could not be read, so that its
  // pieces and its stop are skipped too.
  void note_unread_block(std::string_view payload);

  StreamOrigin origin_;
  std::vector<ContentBlock> blocks_;
  std::string pending_text_;
  std::string tool_id_;
  std::string tool_name_;
  std::string tool_input_;
  // Reasoning blocks in arrival order, and the one whose pieces are arriving.
  std::vector<ThinkingBlock> thinking_;
  std::optional<ThinkingBlock::Thinking> open_thinking_;
  std::uint64_t prompt_tokens_ = 0;
  std::uint64_t completion_tokens_ = 0;
  std::uint64_t total_tokens_ = 0;
  std::optional<std::uint64_t> cache_read_tokens_;
  std::optional<std::uint64_t> cache_write_tokens_;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> response_id_;
  std::optional<std::string> response_model_;
  std::optional<std::string> response_object_ = "message";
  std::optional<std::uint64_t> first_token_ms_;
  std::set<std::uint64_t> unread_blocks_;  // blocks of kinds this client does not know
  bool done_sent_ = false;
};

// The arguments of a streamed tool call from its JSON text: {} for blank
// text, the parsed value, or {"__parse_error": ...} (with a warning logged)
// when the text is not JSON.
json::Value tool_arguments(const std::string& tool_name, const std::string& input);

}  // namespace qavo::llm::anthropic
