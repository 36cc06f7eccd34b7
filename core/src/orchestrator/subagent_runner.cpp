// The subagent runner: the run, its control signals, and the translation of
// a child session's events into orchestrator events.
#include "orchestrator/subagent_runner.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "api/session_hooks.hpp"
#include "orchestrator/pause_gate.hpp"
#include "permissions/permission_checker.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/detail/outcome.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "protocol/agent_event.hpp"
#include "subagents/agent_files.hpp"
#include "subagents/agent_registry.hpp"
#include "subagents/child_permissions.hpp"

namespace qavo::orchestrator {
namespace {

using namespace std::chrono_literals;
using E = OrchestratorEvent;

constexpr const char* kCancelled = "Cancelled by orchestrator";
constexpr const char* kPaused = "Paused by orchestrator";
// How often a paused run looks for a signal; a running agent-backed run
// looks as often while it waits for the child's next event.
constexpr auto kPlaceholderPoll = 100ms;
constexpr auto kAgentPoll = 50ms;

CodeError run_failure(std::string message) { return CodeError(Error(std::move(message))); }

class Runner {
 public:
  explicit Runner(RunnerParts p) : p_(std::move(p)) {}

  rt::Task<void> execute() {
    co_await update_state(SubAgentState::Running{});
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> outcome = std::unexpected(run_failure("subagent runner failed"));
    try {
      auto agent = std::move(p_.agent);
      // Two statements: g++ 12 miscompiles a co_await in each arm of ?:.
      if (agent) {
        outcome = co_await execute_with_agent(std::move(agent));
      } else {
        outcome = co_await execute_placeholder();
      }
    } catch (const std::exception& e) {
      if (rt::detail::is_cancellation(std::current_exception())) throw;
      outcome = std::unexpected(run_failure(std::string("subagent runner failed: ") + e.what()));
    }
    const auto duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    if (outcome) {
      SubAgentState::Completed done{true, *outcome};
      co_await update_state(std::move(done));
      send_final(E::Completed{true, std::move(*outcome), duration_ms, std::nullopt});
      co_return;
    }
    std::string text = outcome.error().to_string();
    const bool cancelled =
        std::holds_alternative<SubAgentState::Cancelled>((co_await p_.state->read())->kind);
    if (!cancelled) {
      SubAgentState::Error error{text};
      co_await update_state(std::move(error));
    }
    send_final(E::Completed{false, std::move(text), duration_ms, std::nullopt});
  }

 private:
  void send(E::Kind kind) const { p_.event_tx.send(OrchestratorEvent{p_.id, std::move(kind)}); }

  // Kept first: a stream that the broadcast left behind past it still gets it.
  void send_final(E::Kind kind) const {
    OrchestratorEvent event{p_.id, std::move(kind)};
    if (p_.final_event) {
      std::lock_guard lock(p_.final_event->mu);
      p_.final_event->event = event;
    }
    p_.event_tx.send(std::move(event));
  }

  // The wrappers build the record outside the coroutine: g++ 12 destroys a
  // braced temporary handed straight to a coroutine in a co_await twice.
  template <class K>
  rt::Task<void> update_state(K kind) {
    return store_state(SubAgentState{std::move(kind)});
  }
  template <class K>
  rt::Task<void> set_activity(K kind) {
    return store_activity(SubAgentActivity{std::move(kind)});
  }

  rt::Task<void> store_state(SubAgentState next) {
    SubAgentState old;
    {
      auto guard = co_await p_.state->write();
      old = *guard;
      *guard = next;
    }
    send(E::StateChanged{std::move(old), std::move(next)});
  }

  rt::Task<void> store_activity(SubAgentActivity activity) {
    auto guard = co_await p_.activity->write();
    *guard = std::move(activity);
  }

  rt::Task<SubAgentState> state() const { co_return *co_await p_.state->read(); }

  rt::Task<Result<void>> handle_control_signal(ControlSignal signal) {
    send(E::SignalReceived{signal});
    Result<void> result;
    if (std::holds_alternative<ControlSignal::Pause>(signal.kind)) {
      co_await update_state(SubAgentState::Paused{});
    } else if (std::holds_alternative<ControlSignal::Resume>(signal.kind)) {
      co_await update_state(SubAgentState::Running{});
    } else if (std::holds_alternative<ControlSignal::Cancel>(signal.kind)) {
      co_await update_state(SubAgentState::Cancelled{});
      result = std::unexpected(run_failure(kCancelled));
    } else if (const auto* adjust = std::get_if<ControlSignal::AdjustParams>(&signal.kind)) {
      if (adjust->max_steps) p_.config.max_steps = adjust->max_steps;
    } else if (const auto* inject = std::get_if<ControlSignal::InjectPrompt>(&signal.kind)) {
      p_.config.prompt += "\n" + inject->prompt;
    }
    std::optional<std::string> error;
    if (!result) error = result.error().to_string();
    send(E::SignalApplied{std::move(signal), result.has_value(), std::move(error)});
    co_return result;
  }

  // Applies the signals waiting now; a failing one ends the run.
  rt::Task<Result<void>> drain_control() {
    while (auto signal = p_.control_rx.try_recv()) {
      ControlSignal taken = std::move(*signal);
      auto applied = co_await handle_control_signal(std::move(taken));
      if (p_.unapplied) p_.unapplied->fetch_sub(1, std::memory_order_acq_rel);
      if (!applied) co_return applied;
    }
    co_return Result<void>{};
  }

  // Cancelled: the run's failure; paused: holds here, looking for a signal
  // every `poll`, until resumed or cancelled.
  rt::Task<Result<void>> obey(std::chrono::milliseconds poll) {
    for (;;) {
      if (auto drained = co_await drain_control(); !drained) co_return drained;
      auto now = co_await state();
      if (std::holds_alternative<SubAgentState::Cancelled>(now.kind))
        co_return std::unexpected(run_failure(kCancelled));
      if (!std::holds_alternative<SubAgentState::Paused>(now.kind)) co_return Result<void>{};
      SubAgentActivity::WaitingForControl waiting{kPaused};
      co_await set_activity(std::move(waiting));
      co_await rt::sleep(poll);
    }
  }

  rt::Task<Result<std::string>> execute_placeholder() {
    for (std::uint64_t step = 1; step <= 5; ++step) {
      if (auto obeyed = co_await obey(kPlaceholderPoll); !obeyed)
        co_return std::unexpected(std::move(obeyed.error()));
      json::Value args{{"path", "/tmp/file.txt"}};
      SubAgentActivity::CallingTool calling{"read", args};
      co_await set_activity(std::move(calling));
      send(E::ToolStarted{"tool-" + std::to_string(step), "read", std::move(args)});
      co_await rt::sleep(100ms);
      co_await set_activity(SubAgentActivity::RequestingLlm{3});
      co_await rt::sleep(100ms);
      co_await set_activity(SubAgentActivity::Idle{});
      send(E::Progress{step, 5, "Step " + std::to_string(step) + "/5 completed"});
    }
    co_return "Placeholder result for SubAgent " + p_.id + " (" + p_.config.agent_type + ")";
  }

  rt::Task<Result<std::string>> execute_with_agent(std::shared_ptr<const api::Agent> agent) {
    // The agent files are read and the options built on the blocking pool.
    auto build = [config = p_.config, inherited = p_.inherited] {
      subagents::AgentRegistry registry;
      for (const auto& dir : config.agent_dirs)
        for (auto& definition : subagents::load_agents_from_dir(dir))
          registry.register_agent(std::move(definition));
      auto definition = registry.get(config.agent_type);
      auto options = child_options(config, inherited, definition ? &*definition : nullptr);
      // A named definition shapes the child: its prompt, step limit, model
      // and the bounds of its allowed tools.
      if (definition) options = api::options_for_agent(*definition, std::move(options));
      return options;
    };
    auto options = co_await rt::spawn_blocking(std::move(build));
    // A pause holds the child itself, before its next model or tool call.
    auto gate = std::make_shared<PauseGate>(p_.state, std::move(options.hook_executor));
    options.hook_executor = gate;
    auto opened = co_await agent->session_async(p_.config.workspace, std::move(options));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::shared_ptr<api::AgentSession> session = std::move(*opened);
    gate->set_own(session->hooks().engine());
    (*co_await p_.sessions->write())[p_.id] = session;
    // The table entry goes on every way out of the run, failures included.
    std::exception_ptr thrown;
    Result<std::string> result = std::unexpected(run_failure(kCancelled));
    try {
      result = co_await drive(*session);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown && rt::detail::is_cancellation(thrown)) {
      session->cancel();
      std::rethrow_exception(thrown);
    }
    (*co_await p_.sessions->write()).erase(p_.id);
    if (thrown) std::rethrow_exception(thrown);
    co_return result;
  }

  // Streams the prompt through the child and translates its events.
  rt::Task<Result<std::string>> drive(api::AgentSession& session) {
    auto stream = session.stream(p_.config.prompt);
    std::string output;
    std::uint64_t tool_calls = 0;
    for (;;) {
      if (auto obeyed = co_await obey(kAgentPoll); !obeyed) {
        session.cancel();  // a cancelled subagent's child stops too
        co_return std::unexpected(std::move(obeyed.error()));
      }
      // A signal is looked for at least every kAgentPoll while the child is quiet.
      auto next = co_await rt::timeout(kAgentPoll, stream.events.recv());
      if (!next) continue;
      if (!*next) co_return output;  // the child's senders are gone
      protocol::AgentEvent event = std::move(**next);
      // A delegated child's events (its agent_end above all) are not the
      // subagent's own: passed on, never taken for its turns or its end.
      if (event.origin) {
        send(E::Internal{std::move(event)});
      } else if (const auto* turn = event.get<protocol::AgentEvent::TurnStart>()) {
        co_await set_activity(SubAgentActivity::RequestingLlm{turn->turn});
      } else if (const auto* delta = event.get<protocol::AgentEvent::TextDelta>()) {
        output += delta->text;
        send(E::Internal{std::move(event)});
      } else if (const auto* start = event.get<protocol::AgentEvent::ToolStart>()) {
        SubAgentActivity::CallingTool calling{start->name, json::Value()};
        co_await set_activity(std::move(calling));
        send(E::ToolStarted{start->id, start->name, json::Value()});
      } else if (const auto* end = event.get<protocol::AgentEvent::ToolEnd>()) {
        const auto t0 = std::chrono::steady_clock::now();
        co_await set_activity(SubAgentActivity::Idle{});
        const auto spent = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count());
        send(E::ToolCompleted{end->id, end->name, end->output, end->exit_code, spent});
        ++tool_calls;
        send(E::Progress{tool_calls, p_.config.max_steps.value_or(0),
                         "Completed tool call " + std::to_string(tool_calls)});
      } else if (const auto* done = event.get<protocol::AgentEvent::AgentEnd>()) {
        co_return done->text;
      } else if (const auto* error = event.get<protocol::AgentEvent::Error>()) {
        co_return std::unexpected(run_failure("Agent error: " + error->message));
      } else if (const auto* pending = event.get<protocol::AgentEvent::ExternalTaskPending>()) {
        send(E::ExternalTaskPending{pending->task_id, pending->lane, pending->command_type, pending->payload,
                                    pending->timeout_ms});
      } else if (const auto* completed = event.get<protocol::AgentEvent::ExternalTaskCompleted>()) {
        send(E::ExternalTaskCompleted{completed->task_id, completed->success});
      } else {
        send(E::Internal{std::move(event)});
      }
    }
  }

  RunnerParts p_;
};

}  // namespace

api::SessionOptions child_options(const SubAgentConfig& config, const api::SessionOptions& inherited,
                                  const subagents::AgentDefinition* definition) {
  api::SessionOptions o;
  o.permission_checker = inherited.permission_checker;
  o.confirmation_manager = inherited.confirmation_manager;
  o.hook_executor = inherited.hook_executor;
  o.supervisor_warning = inherited.supervisor_warning;
  o.security_provider = inherited.security_provider;
  o.sandbox_handle = inherited.sandbox_handle;
  if (config.permissive) {
    auto denies = permissions::PermissionPolicy()
                      .with_default_decision(permissions::PermissionDecision::Allow)
                      .deny_all(config.permissive_deny);
    if (definition)
      for (const auto& rule : definition->permissions.deny_rules()) denies = denies.deny(rule.rule());
    if (inherited.permission_checker) {
      // The session puts only a plain policy on its workspace: do it here.
      std::error_code ec;
      auto root = std::filesystem::absolute(config.workspace, ec);
      if (!ec) denies = denies.with_workspace(root);
      // The parent's own "ask" stands: permissive relaxes only what the
      // subagent's definition would ask (its bound, options_for_agent).
      o.permission_checker = std::make_shared<subagents::ChildPermissions>(inherited.permission_checker,
                                                                           std::move(denies), true);
    } else {
      o.permission_checker = std::make_shared<permissions::PermissionPolicy>(std::move(denies));
    }
  }
  for (const auto& dir : config.agent_dirs) o = std::move(o).with_agent_dir(dir);
  o.skill_dirs.insert(o.skill_dirs.end(), config.skill_dirs.begin(), config.skill_dirs.end());
  if (config.max_steps) o.max_tool_rounds = config.max_steps;
  if (config.lane_config) o.queue_config = config.lane_config;
  return o;
}

rt::Task<void> run_subagent(RunnerParts parts) {
  struct Finish {
    FinishedFlag flag;
    ~Finish() {
      if (flag) flag->store(true, std::memory_order_release);
    }
  } finish{parts.finished};
  Runner runner(std::move(parts));
  co_await runner.execute();
}

}  // namespace qavo::orchestrator
