/*
 * Scripted replies and failures wait in one queue, and each call to complete() records its
 * arguments and then takes the entry at the front, so outcomes come back in the order they were
 * scripted. A call that finds the queue empty gets an error at once instead of waiting. One mutex
 * guards both the script and the record, so a test may script, call and inspect from different
 * threads.
 */
#pragma once
// A model client that answers complete() from a script and keeps every
// request it was given. Streaming is not scripted: it always fails.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/client.hpp"

namespace qavo::test {

class ScriptedLlmClient final : public llm::LlmClient {
 public:
  struct Request {
    std::vector<llm::Message> messages;
    std::optional<std::string> system;
    std::vector<llm::ToolDefinition> tools;
  };

  // A reply whose message holds this text.
  void reply_text(std::string text) {
    llm::LlmResponse response;
    response.message.role = "assistant";
    response.message.content.push_back(llm::ContentBlock::Text{std::move(text)});
    push(std::move(response));
  }
  void fail(std::string message) { push(std::unexpected(Error(std::move(message)))); }

  std::vector<Request> requests() const {
    // The caller gets a copy made under the lock, so it can read on while another call appends.
    std::lock_guard lock(mu_);
    return requests_;
  }

  rt::Task<Expected<llm::LlmResponse>> complete(const std::vector<llm::Message>& messages,
                                                const std::optional<std::string>& system,
                                                const std::vector<llm::ToolDefinition>& tools) override {
    Expected<llm::LlmResponse> next = std::unexpected(Error("no scripted reply left"));
    {
      std::lock_guard lock(mu_);
      // Recorded before the script is looked at, so a call that finds no reply left still shows in
      // requests().
      requests_.push_back({messages, system, tools});
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    co_return next;
  }

  rt::Task<Expected<rt::Receiver<llm::StreamEvent>>> complete_streaming(
      const std::vector<llm::Message>&, const std::optional<std::string>&,
      const std::vector<llm::ToolDefinition>&) override {
    co_return std::unexpected(Error("streaming is not scripted"));
  }

 private:
  void push(Expected<llm::LlmResponse> reply) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
  }

  mutable std::mutex mu_;
  std::deque<Expected<llm::LlmResponse>> script_;
  std::vector<Request> requests_;
};

}  // namespace qavo::test
