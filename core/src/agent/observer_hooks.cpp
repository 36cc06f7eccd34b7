// The hooks that only observe a run. Each event goes to the hook engine on a
// detached task that owns the event and a reference to the engine, so a slow
// handler costs the run only the copy of the event. A notification has a
// time limit, and the notifications in flight per engine are bounded, so a
// silent endpoint cannot pile up tasks: what exceeds either is dropped with
// a warning.
#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agent/call_checks.hpp"
#include "agent/loop.hpp"
#include "agent/run_state.hpp"
#include "hooks/hook_engine.hpp"
#include "hooks/hook_executor.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent {
namespace {

// Notifications in flight per executor. Keyed by address: each notification
// holds a reference to its executor, so an address is not reused while its
// count is above zero.
class InFlight {
 public:
  bool try_enter(const hooks::HookExecutor* key, std::size_t bound) {
    std::lock_guard lock(mu_);
    auto& n = counts_[key];
    if (n >= bound) {
      if (n == 0) counts_.erase(key);
      return false;
    }
    ++n;
    return true;
  }
  void leave(const hooks::HookExecutor* key) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<const hooks::HookExecutor*, std::size_t> counts_;
};

// Never destroyed: detached notifications may still end while static
// destructors run, as the runtime's workers may. Per process: a child made
// by fork counts its own notifications, under a lock of its own.
InFlight& in_flight() {
  static auto* counts = new rt::PerProcess<InFlight>;
  return counts->get();
}

// One place among the notifications in flight, given back when the
// notification's task ends.
class Slot {
 public:
  explicit Slot(const hooks::HookExecutor* key) : key_(key) {}
  Slot(Slot&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (key_) in_flight().leave(key_);
  }

 private:
  const hooks::HookExecutor* key_;
};

std::string_view kind_of(const hooks::HookEvent& event) {
  return hooks::json_names(hooks::HookEventType{})[static_cast<std::size_t>(event.event_type())];
}

// `slot` is held for the task's whole life and given back as it ends.
rt::Task<void> notify(std::shared_ptr<hooks::HookExecutor> engine, hooks::HookEvent event,
                      std::chrono::milliseconds limit, [[maybe_unused]] Slot slot) {
  const auto started = std::chrono::steady_clock::now();
  auto done = co_await rt::timeout(limit, engine->fire(event));
  // An executor may turn the cancellation into an answer; the clock decides.
  if (!done || std::chrono::steady_clock::now() - started >= limit)
    trace::warn(fmt::format("Observer hook '{}' timed out after {}ms; notification dropped", kind_of(event),
                            limit.count()),
                {{"executor", engine->debug_text()}});
}

// On `caller` (the run's own strand) a notification starts inline: one the
// engine answers at once ends before this returns, and only one that waits
// goes on there, detached. Elsewhere it starts on a strand of its own.
void start(const std::shared_ptr<hooks::HookExecutor>& engine, detail::ObserverLimits limits,
           hooks::HookEvent event, const rt::Executor* caller = nullptr) {
  if (!in_flight().try_enter(engine.get(), limits.max_in_flight)) {
    trace::warn(fmt::format("Observer hook '{}' dropped: {} notifications already in flight", kind_of(event),
                            limits.max_in_flight),
                {{"executor", engine->debug_text()}});
    return;
  }
  auto task = notify(engine, std::move(event), limits.timeout, Slot(engine.get()));
  if (!caller || !rt::detail::is_strand(*caller)) {
    rt::spawn(std::move(task)).detach();
    return;
  }
  boost::asio::co_spawn(*caller, std::move(task), [](std::exception_ptr e) {
    if (e) rt::report_task_failure(rt::JoinError(rt::JoinError::Kind::Failed, e).message());
  });
}

// The loop's own notifications, tagged with its parent session.
void start(const AgentLoop& loop, hooks::HookEvent event, const rt::Executor* caller = nullptr) {
  event.parent_session_id = loop.config.parent_session_id;
  start(loop.config.hook_engine, {loop.timings.observer_timeout, loop.timings.max_observers_in_flight},
        std::move(event), caller);
}

}  // namespace

namespace detail {

bool hooks_idle(const hooks::HookExecutor* engine) {
  // A host's executor (a supervisor) is asked every event; only the
  // session's own engine is known to answer nothing without hooks.
  const auto* own = dynamic_cast<const hooks::HookEngine*>(engine);
  return own && own->hook_count() == 0;
}

void fire_post_tool_use(const std::shared_ptr<hooks::HookExecutor>& engine, ObserverLimits limits,
                        hooks::HookEvent event, const rt::Executor* caller) {
  if (!engine || hooks_idle(engine.get())) return;
  start(engine, limits, std::move(event), caller);
}

hooks::TokenUsageInfo hook_usage(const llm::TokenUsage& usage) {
  return {static_cast<std::int32_t>(usage.prompt_tokens), static_cast<std::int32_t>(usage.completion_tokens),
          static_cast<std::int32_t>(usage.total_tokens)};
}

}  // namespace detail

bool AgentLoop::hooks_idle() const { return detail::hooks_idle(config.hook_engine.get()); }

void AgentLoop::fire_post_tool_use(std::string session_id, std::string tool, const json::Value& args,
                                   std::string output, bool success, std::uint64_t duration_ms,
                                   const rt::Executor* caller) const {
  if (!config.hook_engine || hooks_idle()) return;
  hooks::ToolResultData result{success, std::move(output), success ? 0 : 1, duration_ms};
  start(*this,
        hooks::HookEvent{
            hooks::PostToolUseEvent{std::move(session_id), std::move(tool), args, std::move(result)}},
        caller);
}

void AgentLoop::fire_post_response(std::string session_id, std::string response_text,
                                   std::uint64_t tool_calls_count, const llm::TokenUsage& usage,
                                   std::uint64_t duration_ms) const {
  if (!config.hook_engine || hooks_idle()) return;
  start(*this,
        hooks::HookEvent{hooks::PostResponseEvent{std::move(session_id), std::move(response_text),
                                                  tool_calls_count, detail::hook_usage(usage), duration_ms}});
}

void AgentLoop::fire_on_error(std::string session_id, hooks::ErrorType error_type, std::string message,
                              json::Value context) const {
  if (!config.hook_engine || hooks_idle()) return;
  start(*this, hooks::HookEvent{hooks::OnErrorEvent{std::move(session_id), error_type, std::move(message),
                                                    std::move(context)}});
}

}  // namespace qavo::agent
