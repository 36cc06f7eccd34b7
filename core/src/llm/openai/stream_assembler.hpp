#pragma once
// The reader of a streamed chat-completions reply: server-sent events in,
// StreamEvent items out, and the whole reply assembled for the final Done.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/openai/records.hpp"
#include "llm/openai/reply.hpp"
#include "llm/stream_event.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm::openai {

using SteadyTime = std::chrono::steady_clock::time_point;

// The state of one streamed reply, fed the data of each event in order.
class StreamAssembler {
 public:
  StreamAssembler(CallInfo call, SteadyTime start) : call_(std::move(call)), start_(start) {}

  // Applies the data of one event, appending the items to send to `out`:
  // a chunk gives its text and tool-call pieces, "[DONE]" the final Done, a
  // provider's error object one Error. Data that is neither is skipped, and
  // once Done or Error was given everything further is ignored.
  void on_data(std::string_view data, std::vector<StreamEvent>& out);

  // True once Done or Error was given; failed() once Error was.
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }

 private:
  struct ToolCallEntry {
    std::string id;
    std::string name;
    std::string arguments;
  };

  void apply(OpenAiStreamChunk chunk, std::vector<StreamEvent>& out);
  void apply_tool_call(OpenAiToolCallDelta delta, std::vector<StreamEvent>& out);
  void mark_first_token();
  LlmResponse finish();

  CallInfo call_;
  SteadyTime start_;
  bool ended_ = false;
  bool failed_ = false;
  std::string text_;
  std::string reasoning_;
  std::map<std::uint64_t, ToolCallEntry> tool_calls_;  // by index, ascending
  OpenAiUsage usage_;
  std::optional<std::string> finish_reason_;
  std::optional<std::string> response_id_;
  std::optional<std::string> response_model_;
  std::optional<std::string> response_object_;
  std::optional<std::uint64_t> first_token_ms_;
};

// "Stream error: <reason>", the message of the Error item of a failed stream.
std::string stream_error_message(std::string_view reason);

// Reads `body` to its end and sends the assembled items to `events`. A
// failure after the start (a read error, an oversized event, the provider's
// error object) ends the stream with one Error. Stops as soon as a send
// finds the receiver gone; `body` is then dropped, which ends the transfer.
rt::Task<void> read_stream(transport::ByteStream body, rt::Sender<StreamEvent> events,
                           StreamAssembler assembler);

}  // namespace qavo::llm::openai
