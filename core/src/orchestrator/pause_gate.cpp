/*
 * Holds a child session's next model or tool call while its subagent is paused, then passes the
 * event on. fire waits in hold, which polls the shared state, and only then asks target for an
 * executor. The host wins until it reports itself lost, then the engine stored by set_own under
 * the mutex.
 */
#include "orchestrator/pause_gate.hpp"

#include <chrono>
#include <utility>

#include "platform/runtime/time.hpp"

namespace qavo::orchestrator {
namespace {

using namespace std::chrono_literals;

// How often a held child looks whether the pause is over.
constexpr auto kHoldPoll = 20ms;

bool holds_at(hooks::HookEventType type) {
  return type == hooks::HookEventType::GenerateStart || type == hooks::HookEventType::PreToolUse;
}

}  // namespace

PauseGate::PauseGate(SharedState state, std::shared_ptr<hooks::HookExecutor> host)
    : state_(std::move(state)), host_(std::move(host)) {}

void PauseGate::set_own(std::shared_ptr<hooks::HookExecutor> own) {
  std::lock_guard lock(mu_);
  own_ = std::move(own);
}

std::string PauseGate::debug_text() const {
  auto inner = target();
  return "PauseGate(" + (inner ? inner->debug_text() : std::string("no hooks")) + ")";
}

std::shared_ptr<hooks::HookExecutor> PauseGate::target() const {
  if (host_ && !host_->lost()) return host_;
  std::lock_guard lock(mu_);
  return own_;
}

rt::Task<void> PauseGate::hold() const {
  // The run's own cancellation ends this wait, as it ends any hook's.
  for (;;) {
    // The read guard must end before the sleep, or the writer that lifts the pause would be
    // blocked by it.
    bool paused = false;
    {
      auto guard = co_await state_->read();
      paused = std::holds_alternative<SubAgentState::Paused>(guard->kind);
    }
    if (!paused) co_return;
    co_await rt::sleep(kHoldPoll);
  }
}

rt::Task<hooks::HookResult> PauseGate::fire(const hooks::HookEvent& event) {
  if (holds_at(event.event_type())) co_await hold();
  // Chosen after the hold, so a host lost during the pause is noticed; with no executor at all the
  // event gets a default result.
  auto inner = target();
  if (!inner) co_return hooks::HookResult{};
  co_return co_await inner->fire(event);
}

}  // namespace qavo::orchestrator
