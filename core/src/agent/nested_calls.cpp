// The route of the calls nested in a run's call (batch): each passes the
// checks of a reply's call (check_call), then runs through the tool
// executor in the batch's context, and its outcome is told to the
// post-tool-use hook as a reply's call's is. What a nested call has not: the
// count of repeated calls (the batch call was counted), the lane queue (the
// batch already holds its place there) and a tool_end of its own (the
// batch's result holds its section).
#include <fmt/core.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "agent/run_state.hpp"
#include "agent/tool_outcome.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::agent::detail {
namespace {

class NestedRoute final : public tools::NestedCalls {
 public:
  NestedRoute(std::shared_ptr<const CallScope> scope, std::string outer_id)
      : scope_(std::move(scope)), outer_id_(std::move(outer_id)) {}

  rt::Task<Expected<tools::ToolResult>> run(std::string name, json::Value args, std::size_t position,
                                            const tools::ToolContext& ctx) const override {
    const CallScope& scope = *scope_;
    if (scope.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
    // Its own id, for the events and the confirmation it may ask for.
    const llm::ToolCall call{fmt::format("{}#{}", outer_id_, position), std::move(name), std::move(args)};
    PipelineCall pc{call, call.args, {}, std::chrono::steady_clock::now(), {}};
    auto verdict = co_await check_call(scope, pc, nullptr);
    if (!verdict) co_return std::unexpected(std::move(verdict.error()));
    if (auto* away = std::get_if<TurnedAway>(&*verdict))
      co_return tools::ToolResult::error(call.name, std::move(away->text));
    if (auto* refused = std::get_if<Refused>(&*verdict)) co_return std::move(refused->result);

    // The batch's context, with this call's own admission.
    tools::ToolContext own = ctx;
    own.admission = pc.admission;
    auto ran = co_await scope.tool_executor->execute_with_context(call.name, pc.args, own);
    const tools::ToolResult seen = ran ? *ran : tool_result_to_tuple(ran);
    const auto duration = std::chrono::steady_clock::now() - pc.started;
    const rt::Executor self = co_await boost::asio::this_coro::executor;
    hooks::HookEvent event{
        hooks::PostToolUseEvent{scope.session_id, call.name, pc.args,
                                hooks::ToolResultData{!seen.is_error(), seen.output, seen.is_error() ? 1 : 0,
                                                      ids::whole_millis(duration)}}};
    event.parent_session_id = scope.parent_session_id;
    fire_post_tool_use(scope.hook_engine, scope.observers, std::move(event), &self);
    co_return ran;
  }

 private:
  std::shared_ptr<const CallScope> scope_;
  std::string outer_id_;
};

}  // namespace

std::shared_ptr<const tools::NestedCalls> nested_calls_of(std::shared_ptr<const CallScope> scope,
                                                          std::string outer_id) {
  return std::make_shared<const NestedRoute>(std::move(scope), std::move(outer_id));
}

std::shared_ptr<const CallScope> CallScope::of(const RunState& st) {
  const AgentConfig& c = st.config;
  auto scope = std::make_shared<CallScope>();
  scope->skill_registry = c.skill_registry;
  scope->hook_engine = c.hook_engine;
  scope->permission_checker = c.permission_checker;
  scope->confirmation_manager = c.confirmation_manager;
  scope->tool_executor = st.loop.tool_executor;
  scope->observers = {st.loop.timings.observer_timeout, st.loop.timings.max_observers_in_flight};
  scope->session_id = st.session_text();
  scope->parent_session_id = c.parent_session_id;
  scope->workspace = text::to_utf8_lossy(st.loop.tool_context.workspace.string());
  scope->events = st.events;
  scope->cancel = st.cancel;
  return scope;
}

const CallScope& RunState::call_scope() {
  if (!scope) scope = CallScope::of(*this);
  return *scope;
}

namespace {
rt::Task<bool> went_nowhere() { co_return false; }
}  // namespace

// Not a coroutine: the send's frame is the only one that holds the event.
rt::Task<bool> CallScope::emit(AgentEvent&& event) const {
  if (!events) return went_nowhere();
  return events->send(std::move(event));
}

rt::Task<std::optional<hooks::HookResult>> CallScope::fire_awaited(hooks::HookEvent event) const {
  event.parent_session_id = parent_session_id;
  auto fired = co_await rt::with_cancel(cancel, hook_engine->fire(event));
  if (!fired) co_return std::nullopt;
  co_return std::move(*fired);
}

bool CallScope::hooks_idle() const { return detail::hooks_idle(hook_engine.get()); }

}  // namespace qavo::agent::detail
