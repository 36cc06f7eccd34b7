/*
 * Drives a client's coroutines to completion on the calling thread, so a plain test body gets
 * finished values. A streamed call is drained one receive at a time into a Streamed record, whose
 * text deltas can be joined afterwards.
 */
#include "provider_support.hpp"

#include <chrono>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::llm::testing_support {

const std::vector<Message>& hello() {
  static const std::vector<Message> messages = {Message::user("hello")};
  return messages;
}

Expected<LlmResponse> complete(LlmClient& client, const std::vector<Message>& messages,
                               const std::vector<ToolDefinition>& tools) {
  const std::optional<std::string> system = "be brief";
  return rt::block_on(client.complete(messages, system, tools));
}

Expected<Streamed> stream(LlmClient& client, const std::vector<Message>& messages,
                          const std::vector<ToolDefinition>& tools) {
  const std::optional<std::string> system = "be brief";
  auto rx = rt::block_on(client.complete_streaming(messages, system, tools));
  // A call that fails before its stream opens returns here; an error that arrives inside the
  // stream ends up in out.error instead.
  if (!rx) return std::unexpected(rx.error());
  Streamed out;
  for (;;) {
    // The coroutine reads rx through the closure, so the closure is a named local that outlives
    // the block_on below.
    auto next = [&]() -> rt::Task<std::optional<StreamEvent>> { co_return co_await rx->recv(); };
    auto item = rt::block_on(rt::timeout(std::chrono::seconds(20), next()));
    if (!item || !*item) break;  // closed, or the bound passed (the test then fails on what is missing)
    StreamEvent event = std::move(**item);
    // The result and the error text are copied out before the event is moved into the list.
    if (auto* d = event.get<StreamEvent::Done>()) out.done = d->response;
    if (auto* e = event.get<StreamEvent::Error>()) out.error = e->message;
    out.events.push_back(std::move(event));
  }
  return out;
}

std::string streamed_text(const Streamed& s) {
  std::string text;
  for (const auto& e : s.events)
    if (auto* t = e.get<StreamEvent::TextDelta>()) text += t->text;
  return text;
}

}  // namespace qavo::llm::testing_support
