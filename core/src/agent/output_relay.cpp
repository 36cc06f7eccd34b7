// The two producers that write into a run's event channel beside the loop:
// one output forwarder per tool call, and the relay of the session's event
// broadcast while the run lasts.
#include <utility>

#include "agent/run_state.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::agent {
namespace {

// Room for a tool's output pieces before the tool's own sends wait.
constexpr std::size_t kToolOutputCapacity = 64;

// Turns every piece of a call's output into a tool_output_delta until the
// last copy of the call's context is gone. Keeps draining when the run's
// consumer went away, so a closed event channel never holds the tool up.
rt::Task<void> forward_output(rt::Receiver<tools::ToolStreamEvent> rx, EventSender tx, std::string id,
                              std::string name) {
  while (auto piece = co_await rx.recv()) {
    auto& delta = std::get<tools::ToolStreamEvent::OutputDelta>(piece->kind);
    AgentEvent event{AgentEvent::ToolOutputDelta{id, name, std::move(delta.text)}};
    (void)co_await tx.send(std::move(event));
  }
}

// Copies the session's broadcast events into the run's channel; ends when
// the broadcast closes or this receiver fell behind, or the consumer is gone.
rt::Task<void> relay_events(rt::BroadcastReceiver<AgentEvent> rx, EventSender tx) {
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) co_return;
    if (!co_await tx.send(std::move(*event))) co_return;
  }
}

}  // namespace

tools::ToolContext AgentLoop::streaming_tool_context(const std::optional<EventSender>& events,
                                                     std::string_view tool_id,
                                                     std::string_view tool_name) const {
  tools::ToolContext ctx = tool_context;
  if (!events) return ctx;
  auto [tx, rx] = rt::channel<tools::ToolStreamEvent>(kToolOutputCapacity);
  ctx.stream_tx = std::move(tx);
  rt::spawn(forward_output(std::move(rx), *events, std::string(tool_id), std::string(tool_name))).detach();
  return ctx;
}

namespace detail {

void start_queue_relay(RunState& st) {
  if (!st.loop.lane_queue || !st.events) return;
  st.relay.task = rt::spawn(relay_events(st.loop.lane_queue->subscribe(), *st.events));
}

}  // namespace detail
}  // namespace qavo::agent
