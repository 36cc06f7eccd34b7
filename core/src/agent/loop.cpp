#include "agent/loop.hpp"

#include <utility>

#include "agent/run_state.hpp"
#include "context/resolve.hpp"
#include "platform/runtime/race.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent {
namespace {

// The end of a run with its final reply: redaction, log, agent_end, the
// providers told, the result.
rt::Task<Expected<AgentResult>> finish_run(detail::RunState& st, llm::LlmResponse reply) {
  std::string text = reply.text();
  if (st.config.security_provider) text = st.config.security_provider->sanitize_output(text);
  if (reply.hit_output_limit()) {
    // The answer may end mid-sentence; the host sees why in the metadata.
    trace::warn("Final reply was cut at the output limit",
                {{"turn", st.turn},
                 {"stop_reason", *reply.stop_reason},
                 {"completion_tokens", reply.usage.completion_tokens}});
    if (!reply.meta) reply.meta.emplace();
  }
  if (reply.meta) reply.meta->stop_reason = reply.stop_reason;

  trace::info("Agent execution completed", {{"tool_calls_count", st.tool_calls_count},
                                            {"total_prompt_tokens", st.usage.prompt_tokens},
                                            {"total_completion_tokens", st.usage.completion_tokens},
                                            {"total_tokens", st.usage.total_tokens},
                                            {"turns", st.turn}});

  // The relayed events of the run (a child's subagent_end) come before its end.
  co_await st.relay.finish();
  AgentEvent end{AgentEvent::AgentEnd{text, st.usage, std::move(reply.meta)}};
  co_await st.emit(std::move(end));

  if (st.session_id) {
    auto providers = st.config.context_providers;
    co_await notify_turn_complete(std::move(providers), st.session_id, st.effective_prompt, text);
  }

  AgentResult result;
  result.text = std::move(text);
  result.front = st.history.front();
  result.messages = std::move(st.history.own());
  st.history = {};  // the front's holders are its lender and the result only
  result.usage = st.usage;
  result.tool_calls_count = st.tool_calls_count;
  result.kept_messages = st.kept_messages;
  co_return result;
}

}  // namespace

AgentLoop::AgentLoop(std::shared_ptr<llm::LlmClient> llm_client_in,
                     std::shared_ptr<tools::ToolExecutor> tool_executor_in,
                     tools::ToolContext tool_context_in, AgentConfig config_in,
                     std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue_in,
                     LoopTimings timings_in)
    : llm_client(std::move(llm_client_in)),
      tool_executor(std::move(tool_executor_in)),
      tool_context(std::move(tool_context_in)),
      config(std::move(config_in)),
      lane_queue(std::move(lane_queue_in)),
      timings(timings_in) {
  fixed_tools_ = detail::in_name_order(config.tools);
}

rt::Task<Expected<AgentResult>> AgentLoop::run_turns(RunRequest request) const {
  detail::RunState st(*this, request);

  auto intake =
      co_await detail::take_in_prompt(st, std::move(request.user_message), std::move(request.prompt));
  if (!intake) co_return std::unexpected(std::move(intake.error()));

  for (;;) {
    auto reply = co_await detail::run_turn_frame(st);
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    if (detail::compaction_due(st, reply->response.usage))
      co_await detail::compact_history(st, reply->response.usage);

    if (reply->tool_calls.empty()) {
      if (detail::continue_unfinished(st, reply->response)) continue;
      co_return co_await finish_run(st, std::move(reply->response));
    }

    auto phase = co_await detail::run_tool_phase(st, std::move(reply->tool_calls));
    if (!phase) co_return std::unexpected(std::move(phase.error()));
  }
}

namespace detail {

RunState::RunState(const AgentLoop& loop_in, RunRequest& request)
    : loop(loop_in),
      config(loop_in.config),
      history(std::move(request.history)),
      kept_messages(history.size()),
      session_id(std::move(request.session_id)),
      events(std::move(request.events)),
      cancel(std::move(request.cancel)) {}

Error cancelled_error() { return Error("Operation cancelled by user"); }

namespace {
rt::Task<bool> not_sent() { co_return false; }
}  // namespace

// Not a coroutine: the send's frame is the only one that holds the event.
// A consumer that went away loses it; the run does not care.
rt::Task<bool> RunState::emit(AgentEvent&& event) const {
  if (!events) return not_sent();
  return events->send(std::move(event));
}

rt::Task<Error> RunState::fail(std::string message) const {
  co_await relay.finish();
  AgentEvent event{AgentEvent::Error{message}};
  co_await emit(std::move(event));
  co_return Error(std::move(message));
}

rt::Task<std::optional<hooks::HookResult>> RunState::fire_awaited(hooks::HookEvent event) const {
  event.parent_session_id = config.parent_session_id;
  // The settings outlive the run, and with them the executor.
  auto fired = co_await rt::with_cancel(cancel, config.hook_engine->fire(event));
  if (!fired) co_return std::nullopt;
  co_return std::move(*fired);
}

}  // namespace detail
}  // namespace qavo::agent
