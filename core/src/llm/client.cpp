/*
 * Feeds a sink from the channel of complete_streaming, one item at a time, in the caller's own
 * coroutine.
 */
#include "llm/client.hpp"

#include <utility>

namespace qavo::llm {

rt::Task<Expected<void>> LlmClient::stream_into(MessageList messages,
                                                const std::optional<std::string>& system,
                                                const std::vector<ToolDefinition>& tools, StreamSink& sink) {
  Expected<rt::Receiver<StreamEvent>> rx = co_await complete_streaming(messages, system, tools);
  // A refused request returns before opened(), so the sink hears nothing of it.
  if (!rx) co_return std::unexpected(std::move(rx).error());
  sink.opened();
  while (auto item = co_await rx->recv()) {
    // Stopping early still returns success; an Error item too reaches only the sink.
    if (!co_await sink.take(std::move(*item))) break;
  }
  co_return Expected<void>();
}

}  // namespace qavo::llm
