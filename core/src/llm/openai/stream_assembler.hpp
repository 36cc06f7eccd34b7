#pragma once
// The state of a streamed chat-completions reply: the data of server-sent
// events in, StreamEvent items out, and the whole reply assembled for the
// final Done.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/openai/records.hpp"
#include "llm/openai/reply.hpp"
#include "llm/reply_assembler.hpp"
#include "llm/stream_event.hpp"

namespace qavo::llm::openai {

using SteadyTime = std::chrono::steady_clock::time_point;

// The state of one streamed reply, fed the data of each event in order.
class StreamAssembler final : public ReplyAssembler {
 public:
  StreamAssembler(CallInfo call, SteadyTime start) : call_(std::move(call)), start_(start) {}

  // Applies the data of one event, appending the items to send to `out`:
  // a chunk gives its text and tool-call pieces, "[DONE]" the final Done, a
  // provider's error object one Error and Stop. Data that is neither is
  // skipped, and once Done or Error was given everything further is ignored.
  Flow on_data(std::string_view data, std::vector<StreamEvent>& out) override;

  // True once Done was given.
  bool complete() const override { return ended_ && !failed_; }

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
  bool refused_ = false;  // a refusal piece came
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

}  // namespace qavo::llm::openai
