#pragma once
// A scripted model client for the core's own tests. Every call, plain or
// streaming, takes the next step of the script (or the repeat step once the
// script is used up) and is recorded with its inputs. A step can answer with
// a reply, fail, refuse to set up a stream, stream pieces and then close
// without Done or end with an Error item, and wait on gates that the test
// opens (cancellation tokens used as gates): before answering, or in the
// middle of a stream.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/client.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task_set.hpp"

namespace qavo::testing {

class FakeLlmClient : public llm::LlmClient {
 public:
  struct Step {
    std::optional<llm::LlmResponse> reply;  // the answer (Done of a stream)
    std::optional<std::string> error;       // a plain call fails, or a stream cannot be set up
    // Stream items sent before Done; empty: made from the reply's blocks.
    std::optional<std::vector<llm::StreamEvent>> pieces;
    bool close_without_done = false;                    // the stream closes after its pieces
    std::optional<std::string> stream_error;            // the stream ends with this Error item
    std::shared_ptr<rt::CancellationToken> hold;        // waited on before answering (or setting up)
    std::shared_ptr<rt::CancellationToken> started;     // cancelled when the call begins
    std::shared_ptr<rt::CancellationToken> mid_stream;  // a stream waits on this before its last item
    std::shared_ptr<rt::CancellationToken> streaming;   // cancelled when the stream reaches that wait
  };

  // One recorded call.
  struct Request {
    bool streaming = false;
    std::vector<llm::Message> messages;
    std::optional<std::string> system;
    std::vector<llm::ToolDefinition> tools;
  };

  FakeLlmClient() = default;
  explicit FakeLlmClient(std::vector<Step> script) : script_(std::move(script)) {}

  void push(Step step) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(step));
  }
  // Answers every call after the script with this step.
  void repeat(Step step) {
    std::lock_guard lock(mu_);
    repeat_ = std::move(step);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Turns off recording (benchmarks).
  void set_recording(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }

  rt::Task<Expected<llm::LlmResponse>> complete(const std::vector<llm::Message>& messages,
                                                const std::optional<std::string>& system,
                                                const std::vector<llm::ToolDefinition>& tools) override {
    Step step = take(false, messages, system, tools);
    co_await wait_hold(step);
    if (step.error) co_return std::unexpected(Error(*step.error));
    if (!step.reply) co_return std::unexpected(Error("fake: step without reply"));
    co_return *step.reply;
  }

  rt::Task<Expected<rt::Receiver<llm::StreamEvent>>> complete_streaming(
      const std::vector<llm::Message>& messages, const std::optional<std::string>& system,
      const std::vector<llm::ToolDefinition>& tools) override {
    Step step = take(true, messages, system, tools);
    co_await wait_hold(step);
    if (step.error) co_return std::unexpected(Error(*step.error));
    auto [tx, rx] = rt::channel<llm::StreamEvent>(llm::kStreamChannelCapacity);
    readers_.spawn(feed(std::move(step), std::move(tx)));
    co_return std::move(rx);
  }

  // The stream items a reply is read as: one TextDelta per text block, and
  // ToolUseStart plus one ToolUseInputDelta per tool call.
  static std::vector<llm::StreamEvent> pieces_of(const llm::LlmResponse& reply) {
    std::vector<llm::StreamEvent> out;
    for (const auto& block : reply.message.content) {
      if (auto* text = block.get<llm::ContentBlock::Text>()) {
        out.emplace_back(llm::StreamEvent::TextDelta{text->text});
      } else if (auto* use = block.get<llm::ContentBlock::ToolUse>()) {
        out.emplace_back(llm::StreamEvent::ToolUseStart{use->id, use->name});
        out.emplace_back(llm::StreamEvent::ToolUseInputDelta{json::dump(use->input)});
      }
    }
    return out;
  }

 private:
  Step take(bool streaming, const std::vector<llm::Message>& messages,
            const std::optional<std::string>& system, const std::vector<llm::ToolDefinition>& tools) {
    std::lock_guard lock(mu_);
    if (recording_) requests_.push_back(Request{streaming, messages, system, tools});
    if (next_ < script_.size()) return script_[next_++];
    if (repeat_) return *repeat_;
    Step none;
    none.error = "fake: script exhausted";
    return none;
  }

  static rt::Task<void> wait_hold(const Step& step) {
    if (step.started) step.started->cancel();
    if (step.hold) co_await step.hold->cancelled();
  }

  static rt::Task<void> feed(Step step, rt::Sender<llm::StreamEvent> tx) {
    std::vector<llm::StreamEvent> items =
        step.pieces ? *step.pieces : (step.reply ? pieces_of(*step.reply) : std::vector<llm::StreamEvent>{});
    for (auto& item : items)
      if (!co_await tx.send(std::move(item))) co_return;
    if (step.mid_stream) {
      if (step.streaming) step.streaming->cancel();
      co_await step.mid_stream->cancelled();
    }
    if (step.stream_error) {
      llm::StreamEvent failed{llm::StreamEvent::Error{*step.stream_error}};
      (void)co_await tx.send(std::move(failed));
    } else if (!step.close_without_done && step.reply) {
      llm::StreamEvent done{llm::StreamEvent::Done{*step.reply}};
      (void)co_await tx.send(std::move(done));
    }
  }

  mutable std::mutex mu_;
  std::vector<Step> script_;
  std::size_t next_ = 0;
  std::optional<Step> repeat_;
  std::vector<Request> requests_;
  bool recording_ = true;
  rt::TaskSet<void> readers_;  // ends the readers still waiting when the client goes
};

// Reply builders.
inline llm::TokenUsage usage_of(std::uint64_t prompt, std::uint64_t completion, std::uint64_t total,
                                std::optional<std::uint64_t> cache_read = std::nullopt,
                                std::optional<std::uint64_t> cache_write = std::nullopt) {
  return llm::TokenUsage{prompt, completion, total, cache_read, cache_write};
}

inline llm::LlmResponse text_reply(std::string text, llm::TokenUsage usage = usage_of(10, 5, 15)) {
  llm::LlmResponse r;
  r.message.role = "assistant";
  r.message.content.emplace_back(llm::ContentBlock::Text{std::move(text)});
  r.usage = usage;
  r.stop_reason = "end_turn";
  return r;
}

struct CallSpec {
  std::string id;
  std::string name;
  json::Value args;
};

inline llm::LlmResponse tool_reply(std::vector<CallSpec> calls, llm::TokenUsage usage = usage_of(10, 5, 15)) {
  llm::LlmResponse r;
  r.message.role = "assistant";
  for (auto& c : calls)
    r.message.content.emplace_back(
        llm::ContentBlock::ToolUse{std::move(c.id), std::move(c.name), std::move(c.args)});
  r.usage = usage;
  r.stop_reason = "tool_use";
  return r;
}

inline FakeLlmClient::Step reply_step(llm::LlmResponse reply) {
  FakeLlmClient::Step s;
  s.reply = std::move(reply);
  return s;
}

inline FakeLlmClient::Step error_step(std::string message) {
  FakeLlmClient::Step s;
  s.error = std::move(message);
  return s;
}

}  // namespace qavo::testing
