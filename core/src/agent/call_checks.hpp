#pragma once
// The checks every tool call passes before it runs, whichever route brought
// it: a call of the model's reply (tool_phase.cpp) or a call nested in
// another call (batch, nested_calls.cpp). Both routes meet in check_call, so
// a check belongs there and nowhere else: a second copy of one on another
// route is a hole waiting to open. The concurrent write batch
// (write_batch.cpp) asks admits_unasked, built from the same steps.
// Internal to the loop.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/loop.hpp"
#include "hooks/hook_result.hpp"
#include "permissions/permission_decision.hpp"
#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "tools/nested_calls.hpp"

namespace qavo::agent::detail {

struct RunState;
struct PipelineCall;

// How long a detached observer notification may take, and how many may be
// in flight per hook executor (the loop's observer settings).
struct ObserverLimits {
  std::chrono::milliseconds timeout{30000};
  std::size_t max_in_flight = 64;
};

// What the checks of one run's calls consult, taken from the run once:
// shared handles and copies, so that a nested call still holds all it uses
// when it runs after the run's frame is gone (a batch left in the lane
// queue by a cancel: the cancelled token then refuses it).
struct CallScope {
  std::shared_ptr<skills::SkillRegistry> skill_registry;
  std::shared_ptr<hooks::HookExecutor> hook_engine;
  std::shared_ptr<permissions::PermissionChecker> permission_checker;
  std::shared_ptr<hitl::ConfirmationManager> confirmation_manager;
  std::shared_ptr<tools::ToolExecutor> tool_executor;  // runs the nested calls
  ObserverLimits observers;
  std::string session_id;  // "" without one
  std::optional<std::string> parent_session_id;
  std::string workspace;  // as the pre-tool-use hook names it
  std::optional<EventSender> events;
  rt::CancellationToken cancel;

  // The run's scope: its settings, session, events and token.
  static std::shared_ptr<const CallScope> of(const RunState& st);

  // Sends when the run has an event channel (false when it went nowhere).
  rt::Task<bool> emit(AgentEvent&& event) const;
  // Fires an awaited hook event, raced against the run's cancellation:
  // nullopt once the run is cancelled. The event is tagged with the parent
  // session, whose hooks see a child's events too.
  rt::Task<std::optional<hooks::HookResult>> fire_awaited(hooks::HookEvent event) const;
  // Whether the hook engine answers every event at once with nothing.
  bool hooks_idle() const;
};

// How the checks leave a call.
struct Admitted {};
// Refused before the permission step (skill gate, pre-tool-use hook): its
// text is the call's answer, without the outcome handling of a call.
struct TurnedAway {
  std::string text;
};
// Refused by the permission step or a human: handled as the call's outcome.
struct Refused {
  tools::ToolResult result;
};
using CallVerdict = std::variant<Admitted, TurnedAway, Refused>;

// The checks, in this order: skill gate; repeated calls (only with `run`,
// a call of the model's reply, whose run counts them and fails on too many);
// pre-tool-use hook (a block refuses, a continue may replace `pc.args`);
// permission decision; a human's confirmation when it is "ask". Refusals are
// announced on the scope's events. An error ends the run: its cancellation,
// or too many repeats.
rt::Task<Expected<CallVerdict>> check_call(const CallScope& scope, PipelineCall& pc, RunState* run);

// The permission decision and, when it asks, a human's answer: nullopt when
// the call may run (`pc.admission` then says how), else its refusal. Fails
// only when the run is cancelled while a human is awaited.
rt::Task<Expected<std::optional<tools::ToolResult>>> permit(const CallScope& scope, PipelineCall& pc);

// The scope's permission decision for a call, as permit takes it: "ask"
// without a checker. The caller keeps `name` and `args` alive until it is in.
rt::Task<permissions::PermissionDecision> decision_for(const CallScope& scope, std::string_view name,
                                                       const json::Value& args);

// Whether check_call would admit the call with these arguments asking no
// one: the skill gate passes, no hook executor is there to consult and the
// permission decision is "allow", which no confirmation follows. It says
// nothing (no log line, no event): the concurrent write batch asks it of
// every call before it takes them, and a call it refuses goes through
// check_call on the sequential path, which announces the refusal.
rt::Task<bool> admits_unasked(const CallScope& scope, const llm::ToolCall& call);

// The route of the calls nested in the call `outer_id` of this scope.
std::shared_ptr<const tools::NestedCalls> nested_calls_of(std::shared_ptr<const CallScope> scope,
                                                          std::string outer_id);

// Whether this executor answers every event at once with nothing (the
// session's own engine while it holds no hooks).
bool hooks_idle(const hooks::HookExecutor* engine);
// The post-tool-use notification, detached; on `caller`'s strand when given.
void fire_post_tool_use(const std::shared_ptr<hooks::HookExecutor>& engine, ObserverLimits limits,
                        hooks::HookEvent event, const rt::Executor* caller = nullptr);

}  // namespace qavo::agent::detail
