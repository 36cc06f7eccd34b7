// The permission step of a call that passed the gate, on every route: the
// checker's decision, then a human's answer when the decision is "ask".
// Every refusal becomes the call's error result; only a cancellation of the
// run while a human is awaited ends the run. And the dispatch of a reply's
// admitted call (run_admitted).
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "agent/run_state.hpp"
#include "agent/skill_gate.hpp"
#include "agent/tool_outcome.hpp"
#include "permissions/decide.hpp"
#include "platform/runtime/race.hpp"
#include "platform/trace/log.hpp"
#include "protocol/tool_facts.hpp"

namespace qavo::agent::detail {
namespace {

using permissions::PermissionDecision;

// Longer waits are cut to this, which never runs out in practice, so the
// timer's deadline stays representable.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 100);

// How the wait for a human's answer ended.
struct Answered {
  hitl::ConfirmationResponse response;
};
struct ChannelClosed {};
struct TimedOut {};
struct RunCancelled {};
using WaitOutcome = std::variant<Answered, ChannelClosed, TimedOut, RunCancelled>;

rt::Clock::duration wait_limit(std::uint64_t timeout_ms) {
  const auto longest_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(kLongestWait).count());
  return std::chrono::milliseconds(std::min(timeout_ms, longest_ms));
}

// The receiver is looked at before the timer and the token, so an answer
// that is already there wins even when no time is left.
rt::Task<WaitOutcome> wait_for_answer(rt::CancellationToken cancel,
                                      const rt::OneshotReceiver<hitl::ConfirmationResponse>& rx,
                                      std::uint64_t timeout_ms) {
  if (auto ready = rx.try_recv())
    co_return Answered{std::move(*ready)};
  else if (ready.error() == rt::TryRecvError::Closed)
    co_return ChannelClosed{};
  auto waited = co_await rt::with_cancel(std::move(cancel), rt::timeout(wait_limit(timeout_ms), rx.recv()));
  if (!waited) co_return RunCancelled{};
  if (!*waited) co_return TimedOut{};
  if (!**waited) co_return ChannelClosed{};
  co_return Answered{std::move(***waited)};
}

using Permit = std::optional<tools::ToolResult>;  // nullopt: the call may run

tools::ToolResult refusal(const PipelineCall& pc, std::string text) {
  return tools::ToolResult::error(pc.call.name, std::move(text));
}

rt::Task<Expected<Permit>> ask_human(const CallScope& scope, const PipelineCall& pc) {
  const std::string& name = pc.call.name;
  auto manager = scope.confirmation_manager;
  if (!manager) {
    trace::warn("Tool requires confirmation but no HITL manager configured", {{"tool_name", name}});
    co_return refusal(pc, fmt::format("Tool '{}' requires confirmation but no HITL confirmation manager is "
                                      "configured. Configure a confirmation policy to enable tool execution.",
                                      name));
  }
  if (!co_await manager->requires_confirmation(name)) co_return Permit();

  const hitl::ConfirmationPolicy policy = co_await manager->policy();
  auto rx = co_await manager->request_confirmation(pc.call.id, name, pc.args);
  AgentEvent required{AgentEvent::ConfirmationRequired{pc.call.id, name, pc.args, policy.default_timeout_ms}};
  co_await scope.emit(std::move(required));

  WaitOutcome outcome = co_await wait_for_answer(scope.cancel, rx, policy.default_timeout_ms);
  // Handled as one closed set: a new way for the wait to end must be named here.
  struct Visit {
    const CallScope& scope;
    const PipelineCall& pc;
    const hitl::ConfirmationPolicy& policy;
    hitl::ConfirmationManager& manager;

    rt::Task<Expected<Permit>> operator()(Answered& a) {
      AgentEvent received{
          AgentEvent::ConfirmationReceived{pc.call.id, a.response.approved, a.response.reason}};
      co_await scope.emit(std::move(received));
      if (a.response.approved) co_return Permit();
      co_return refusal(pc,
                        fmt::format("Tool '{}' execution was REJECTED by the user. Reason: {}. DO NOT retry "
                                    "this tool call unless the user explicitly asks you to.",
                                    pc.call.name, a.response.reason.value_or("No reason provided")));
    }
    rt::Task<Expected<Permit>> operator()(ChannelClosed&) {
      AgentEvent timeout{AgentEvent::ConfirmationTimeout{pc.call.id, "rejected"}};
      co_await scope.emit(std::move(timeout));
      co_return refusal(
          pc, fmt::format("Tool '{}' confirmation failed: confirmation channel closed", pc.call.name));
    }
    rt::Task<Expected<Permit>> operator()(TimedOut&) {
      co_await manager.check_timeouts();
      const bool approve = policy.timeout_action == hitl::TimeoutAction::AutoApprove;
      AgentEvent timeout{AgentEvent::ConfirmationTimeout{pc.call.id, approve ? "auto_approved" : "rejected"}};
      co_await scope.emit(std::move(timeout));
      if (approve) co_return Permit();
      co_return refusal(
          pc, fmt::format("Tool '{}' execution was REJECTED: user confirmation timed out after {}ms. "
                          "DO NOT retry this tool call \u2014 the user did not approve it. Inform "
                          "the user that the operation requires their approval and ask them to try "
                          "again.",
                          pc.call.name, policy.default_timeout_ms));
    }
    // The run was cancelled while the human was awaited: the pending
    // request goes with the dropped receiver, and the run ends.
    rt::Task<Expected<Permit>> operator()(RunCancelled&) {
      trace::info("Tool confirmation wait cancelled", {{"tool_name", pc.call.name}});
      co_return std::unexpected(cancelled_error());
    }
  };
  Visit visit{scope, pc, policy, *manager};
  co_return co_await std::visit(visit, outcome);
}

// The scope's verdict: "ask" without a checker.
rt::Task<permissions::PermissionVerdict> verdict_for(const CallScope& scope, std::string_view name,
                                                     const json::Value& args) {
  if (!scope.permission_checker) co_return permissions::PermissionVerdict{PermissionDecision::Ask};
  co_return co_await permissions::decide_verdict(*scope.permission_checker, name, args);
}

// Whether the session's file tools may write in the workspace, as the
// checks would let `write` or `edit` through: offered, past the skill gate
// and not denied. Asked without a path, so a deny rule over some paths
// only leaves the workspace writable, and an allow rule over some paths
// only does not make it so.
rt::Task<bool> file_tools_may_write(const CallScope& scope) {
  for (const char* tool : {"write", "edit"}) {
    if (scope.tool_executor && !scope.tool_executor->registry()->get(tool)) continue;
    if (!skill_gate_admits(scope.skill_registry.get(), tool)) continue;
    const json::Value no_path = json::Value::object();
    if ((co_await verdict_for(scope, tool, no_path)).decision != PermissionDecision::Deny) co_return true;
  }
  co_return false;
}

}  // namespace

rt::Task<PermissionDecision> decision_for(const CallScope& scope, std::string_view name,
                                          const json::Value& args) {
  co_return (co_await verdict_for(scope, name, args)).decision;
}

rt::Task<Expected<Permit>> permit(const CallScope& scope, PipelineCall& pc) {
  const std::string& name = pc.call.name;
  const permissions::PermissionVerdict verdict = co_await verdict_for(scope, name, pc.args);
  switch (verdict.decision) {
    case PermissionDecision::Allow:
      trace::info("Tool permission: allow", {{"tool_name", name}, {"permission", "allow"}});
      // Only a shell tool confines what a pattern let through.
      if (verdict.by_pattern && protocol::tool_facts(name).permission_key == protocol::PermissionKey::Command)
        pc.admission = {true, co_await file_tools_may_write(scope)};
      co_return Permit();
    case PermissionDecision::Deny: {
      trace::info("Tool permission denied", {{"tool_name", name}, {"permission", "deny"}});
      AgentEvent denied{AgentEvent::PermissionDenied{pc.call.id, name, pc.args,
                                                     "Blocked by deny rule in permission policy"}};
      co_await scope.emit(std::move(denied));
      co_return refusal(pc,
                        fmt::format("Permission denied: Tool '{}' is blocked by permission policy.", name));
    }
    case PermissionDecision::Ask:
      trace::info("Tool permission: ask", {{"tool_name", name}, {"permission", "ask"}});
      co_return co_await ask_human(scope, pc);
  }
  std::unreachable();
}

// Every way of admitting a reply's call ends here: the dispatch under the
// run's token, its output relayed and drained before the outcome is
// handled. A call that runs other calls (batch) gets the route they take
// through the checks. A call cut short by the run's cancellation ends the run.
rt::Task<Expected<tools::ToolResult>> run_admitted(RunState& st, const PipelineCall& pc) {
  std::shared_ptr<const tools::NestedCalls> nested;
  if (protocol::tool_facts(pc.call.name).nests_calls) {
    st.call_scope();
    nested = nested_calls_of(st.scope, pc.call.id);
  }
  auto outcome = co_await st.loop.execute_tool_relaying_output(st.events, pc.call, pc.args, st.cancel,
                                                               std::move(nested), pc.admission);
  if (!outcome && st.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
  co_return tool_result_to_tuple(std::move(outcome));
}

}  // namespace qavo::agent::detail
