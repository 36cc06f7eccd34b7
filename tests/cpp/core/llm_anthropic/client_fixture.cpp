/*
 * Builds a Messages client on the fixture's fake transport and recorded waits, reads a stream into
 * a list, and turns its events into comparable lines. Tests queue replies on the fixture first,
 * then call the client, then pass the stream's receiver to `drain` and the events to
 * `describe_all`.
 */
#include "client_fixture.hpp"

#include <gtest/gtest.h>

#include "platform/json/write.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::llm::anthropic_test {

AnthropicClient Fixture::client() const {
  return AnthropicClient("key", "claude-test")
      .with_base_url(kBaseUrl)
      .with_http_client(http)
      .with_retry_env(client_env());
}

retry::RetryEnv Fixture::client_env() const { return testing::recording_env(sleeps); }

std::vector<StreamEvent> drain(rt::Receiver<StreamEvent>& rx) {
  std::vector<StreamEvent> out;
  for (;;) {
    // The bound applies to each item, not to the whole stream.
    auto item = rt::block_on(rt::timeout(kBound, rx.recv()));
    if (!item) {
      ADD_FAILURE() << "stream did not close within the bound";
      return out;
    }
    // The outer value was the timeout's; an empty inner one means the channel closed.
    if (!*item) return out;
    out.push_back(std::move(**item));
  }
}

std::string describe(const StreamEvent& e) {
  if (auto* t = e.get<StreamEvent::TextDelta>()) return "text " + t->text;
  if (auto* s = e.get<StreamEvent::ToolUseStart>()) return "tool " + s->id + " " + s->name;
  if (auto* d = e.get<StreamEvent::ToolUseInputDelta>()) return "input " + d->delta;
  if (auto* err = e.get<StreamEvent::Error>()) return "error " + err->message;
  // Done is what remains after the four kinds above, so its pointer goes unchecked; a new kind
  // needs its own line before this one.
  const LlmResponse& r = e.get<StreamEvent::Done>()->response;
  return "done " + json::dump(json::Ordered(r.message)) + " usage " + std::to_string(r.usage.prompt_tokens) +
         "/" + std::to_string(r.usage.completion_tokens) + "/" + std::to_string(r.usage.total_tokens) +
         " stop " + r.stop_reason.value_or("<none>");
}

std::vector<std::string> describe_all(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace qavo::llm::anthropic_test
