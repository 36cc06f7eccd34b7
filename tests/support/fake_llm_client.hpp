#pragma once
// A scripted model client for the core's own tests and benchmarks. Every
// call, plain or streaming, takes the next step of the script (or the repeat
// step once the script is used up) and is recorded with its inputs. A step
// can answer with a reply, fail, refuse to set up a stream, stream pieces and
// then close without Done or end with an Error item, and wait on gates that
// the test opens (cancellation tokens used as gates): before answering, or in
// the middle of a stream. A used-up script without a repeat step fails the
// call with "fake: script exhausted".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/client.hpp"

namespace qavo::rt {
class CancellationToken;
}

namespace qavo::testing {

class FakeLlmClient : public llm::LlmClient {
 public:
  struct Step {
    std::optional<llm::LlmResponse> reply;             // the answer (Done of a stream)
    std::optional<std::string> error;                  // a plain call fails, or a stream cannot be set up
    Error::Retry error_retry = Error::Retry::unknown;  // what `error` says of trying again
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

  FakeLlmClient();
  explicit FakeLlmClient(std::vector<Step> script);
  ~FakeLlmClient() override;  // ends the stream readers still waiting
  FakeLlmClient(const FakeLlmClient&) = delete;
  FakeLlmClient& operator=(const FakeLlmClient&) = delete;

  void push(Step step);
  // Answers every call after the script with this step.
  void repeat(Step step);
  std::vector<Request> requests() const;
  std::size_t calls() const;
  // Turns off recording (benchmarks).
  void set_recording(bool on);

  rt::Task<Expected<llm::LlmResponse>> complete(llm::MessageList messages,
                                                const std::optional<std::string>& system,
                                                const std::vector<llm::ToolDefinition>& tools) override;
  rt::Task<Expected<rt::Receiver<llm::StreamEvent>>> complete_streaming(
      llm::MessageList messages, const std::optional<std::string>& system,
      const std::vector<llm::ToolDefinition>& tools) override;

  // The stream items a reply is read as: one TextDelta per text block, and
  // ToolUseStart plus one ToolUseInputDelta per tool call.
  static std::vector<llm::StreamEvent> pieces_of(const llm::LlmResponse& reply);

 private:
  struct State;
  Step take(bool streaming, llm::MessageList messages, const std::optional<std::string>& system,
            const std::vector<llm::ToolDefinition>& tools);

  std::unique_ptr<State> state_;
};

// Reply builders.
llm::TokenUsage usage_of(std::uint64_t prompt, std::uint64_t completion, std::uint64_t total,
                         std::optional<std::uint64_t> cache_read = std::nullopt,
                         std::optional<std::uint64_t> cache_write = std::nullopt);

// An assistant text reply that ends the turn.
llm::LlmResponse text_reply(std::string text, llm::TokenUsage usage = usage_of(10, 5, 15));

struct CallSpec {
  std::string id;
  std::string name;
  json::Value args;
};

// An assistant reply asking for these tool calls.
llm::LlmResponse tool_reply(std::vector<CallSpec> calls, llm::TokenUsage usage = usage_of(10, 5, 15));

FakeLlmClient::Step reply_step(llm::LlmResponse reply);
FakeLlmClient::Step error_step(std::string message);

}  // namespace qavo::testing
