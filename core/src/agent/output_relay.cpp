// The two producers that write into a run's event channel beside the loop:
// one output forwarder per streamed tool call (its pieces redacted as they
// stream, like the call's final output), and the relay of the session's
// event broadcast while the run lasts.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "agent/run_state.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::agent {
namespace {

// Room for a tool's output pieces before the tool's own sends wait.
constexpr std::size_t kToolOutputCapacity = 64;

// What a streamed call shares with its output forwarder, which may outlive
// the call's frame. Exactly one of the two sends the call's pieces: the
// forwarder when it was started before the call ended, else the caller.
struct RelayState {
  enum Stage : int { kPending, kForwarding, kEnded };
  RelayState(rt::Receiver<tools::ToolStreamEvent> r, std::unique_ptr<security::OutputStream> redaction)
      : rx(std::move(r)), redaction(std::move(redaction)) {}
  rt::Receiver<tools::ToolStreamEvent> rx;
  std::unique_ptr<security::OutputStream> redaction;  // used by whichever sends the pieces
  std::atomic<int> stage{kPending};
  bool forwarded_by_relay = false;  // read by the caller once the call ended
  rt::CancellationToken forwarded;  // cancelled once the forwarder has sent all it got
};

// Marks the call ended and closes its output channel, however the call
// ends: a copy of the context that outlives the call (a command left in the
// lane queue) must not keep the relay waiting, and its later sends fail.
struct EndOfCall {
  RelayState& state;
  ~EndOfCall() {
    state.forwarded_by_relay = state.stage.exchange(RelayState::kEnded) == RelayState::kForwarding;
    state.rx.close();
  }
};

struct Forwarded {
  const RelayState& state;
  ~Forwarded() { state.forwarded.cancel(); }
};

const std::string& text_of(const tools::ToolStreamEvent& piece) {
  return std::get<tools::ToolStreamEvent::OutputDelta>(piece.kind).text;
}

// A tool_output_delta of the redacted text, when there is any. The
// references are the awaiting caller's, alive until this completes.
rt::Task<void> send_delta(const EventSender& tx, std::string text, const std::string& id,
                          const std::string& name) {
  if (text.empty()) co_return;
  AgentEvent event{AgentEvent::ToolOutputDelta{id, name, std::move(text)}};
  (void)co_await tx.send(std::move(event));
}

// Turns every piece of a call's output into a redacted tool_output_delta
// until the call has ended and what it sent is drained, then sends what the
// redaction held back. Keeps draining when the run's consumer went away, so
// a closed event channel never holds the tool up.
rt::Task<void> forward_output(std::shared_ptr<RelayState> state, EventSender tx, std::string id,
                              std::string name) {
  Forwarded done{*state};
  while (auto piece = co_await state->rx.recv())
    co_await send_delta(tx, state->redaction->push(text_of(*piece)), id, name);
  co_await send_delta(tx, state->redaction->finish(), id, name);
}

// Starts the forwarder unless the call has ended by the time this runs on
// the caller's executor, after `turns` more turns of it. The references are
// the caller's, read only while the call is under way.
void arm_forwarder(std::shared_ptr<RelayState> state, rt::Executor strand, const EventSender& events,
                   const llm::ToolCall& call, int turns) {
  boost::asio::post(strand, [state = std::move(state), strand, &events, &call, turns]() mutable {
    if (state->stage.load() != RelayState::kPending) return;
    if (turns > 0) return arm_forwarder(std::move(state), std::move(strand), events, call, turns - 1);
    int pending = RelayState::kPending;
    if (!state->stage.compare_exchange_strong(pending, RelayState::kForwarding)) return;
    boost::asio::co_spawn(
        strand, forward_output(state, events, call.id, call.name), [](std::exception_ptr e) {
          if (e) rt::report_task_failure(rt::JoinError(rt::JoinError::Kind::Failed, e).message());
        });
  });
}

// The call runs inline, and its forwarder is started on this executor only
// when the call is still under way after its next two turns: a call that
// ends at once still completes through one (the race against the run's
// token posts its end), and then its pieces are sent from here. So it
// spawns nothing and waits for nothing more; a call that waits has its
// output forwarded while it runs.
rt::Task<Expected<tools::ToolResult>> run_relayed(const AgentLoop& loop, const EventSender& events,
                                                  const llm::ToolCall& call, const json::Value& args,
                                                  rt::CancellationToken cancel,
                                                  std::shared_ptr<const tools::NestedCalls> nested,
                                                  tools::CallAdmission admission) {
  auto [tx, rx] = rt::channel<tools::ToolStreamEvent>(kToolOutputCapacity);
  auto state = std::make_shared<RelayState>(
      std::move(rx), security::open_output_stream(loop.config.security_provider.get()));
  arm_forwarder(state, co_await boost::asio::this_coro::executor, events, call, 1);
  std::optional<Expected<tools::ToolResult>> outcome;
  {
    EndOfCall end{*state};
    tools::ToolContext ctx = loop.tool_context;
    ctx.stream_tx = std::move(tx);
    ctx.nested_calls = std::move(nested);
    ctx.admission = admission;
    outcome.emplace(co_await loop.execute_tool_queued_or_direct(call.name, args, ctx, std::move(cancel)));
  }
  if (state->forwarded_by_relay) {
    co_await state->forwarded.cancelled();
  } else {
    while (auto piece = state->rx.try_recv())
      co_await send_delta(events, state->redaction->push(text_of(*piece)), call.id, call.name);
    co_await send_delta(events, state->redaction->finish(), call.id, call.name);
  }
  co_return std::move(*outcome);
}

// Copies the session's broadcast events into the run's channel; ends when
// the broadcast closes or this receiver fell behind, or the consumer is gone,
// or, once `drain` is cancelled, after the events already broadcast.
rt::Task<void> relay_events(rt::BroadcastReceiver<AgentEvent> rx, EventSender tx,
                            rt::CancellationToken drain) {
  for (;;) {
    auto event = co_await rt::with_cancel(drain, rx.recv());
    if (!event) break;
    if (!*event) co_return;
    if (!co_await tx.send(std::move(**event))) co_return;
  }
  while (auto event = rx.try_recv())
    if (!co_await tx.send(std::move(*event))) co_return;
}

}  // namespace

namespace {

// A call that runs other calls, or one let through by a pattern, gets a
// context of its own with their route and its admission.
rt::Task<Expected<tools::ToolResult>> run_in_own_context(const AgentLoop& loop, const llm::ToolCall& call,
                                                         const json::Value& args,
                                                         rt::CancellationToken cancel,
                                                         std::shared_ptr<const tools::NestedCalls> nested,
                                                         tools::CallAdmission admission) {
  tools::ToolContext ctx = loop.tool_context;
  ctx.nested_calls = std::move(nested);
  ctx.admission = admission;
  co_return co_await loop.execute_tool_queued_or_direct(call.name, args, ctx, std::move(cancel));
}

}  // namespace

rt::Task<Expected<tools::ToolResult>> AgentLoop::execute_tool_relaying_output(
    const std::optional<EventSender>& events, const llm::ToolCall& call, const json::Value& args,
    rt::CancellationToken cancel, std::shared_ptr<const tools::NestedCalls> nested,
    tools::CallAdmission admission) const {
  if (events) return run_relayed(*this, *events, call, args, std::move(cancel), std::move(nested), admission);
  if (nested || admission.by_pattern)
    return run_in_own_context(*this, call, args, std::move(cancel), std::move(nested), admission);
  return execute_tool_queued_or_direct(call.name, args, tool_context, std::move(cancel));
}

namespace detail {

void start_queue_relay(RunState& st) {
  if (!st.loop.lane_queue || !st.events) return;
  st.relay.drain.emplace();
  st.relay.task = rt::spawn(relay_events(st.loop.lane_queue->subscribe(), *st.events, *st.relay.drain));
}

rt::Task<void> RelayHandle::finish() const {
  if (!task.valid() || !drain) co_return;
  drain->cancel();
  (void)co_await task.join();
}

}  // namespace detail
}  // namespace qavo::agent
