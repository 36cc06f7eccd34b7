#include "api/runtime_tracking.hpp"

#include <utility>

#include "protocol/agent_event.hpp"

namespace qavo::api {
namespace {

using Event = protocol::AgentEvent;

// The id of the call that this event ends for the tracking's purposes. A
// confirmation step counts as an end: the call waits on a human, not on a
// tool, and the pending-confirmation list reports it from there.
const std::string* ended_call(const Event& event) {
  if (auto* e = event.get<Event::ToolEnd>()) return &e->id;
  if (auto* e = event.get<Event::ConfirmationRequired>()) return &e->tool_id;
  if (auto* e = event.get<Event::ConfirmationReceived>()) return &e->tool_id;
  if (auto* e = event.get<Event::ConfirmationTimeout>()) return &e->tool_id;
  if (auto* e = event.get<Event::PermissionDenied>()) return &e->tool_id;
  return nullptr;
}

}  // namespace

RuntimeTracking::RuntimeTracking(std::shared_ptr<const ids::Clock> clock) : clock_(std::move(clock)) {}

std::uint64_t RuntimeTracking::now_ms() const { return ids::unix_millis(clock_->now()); }

rt::Task<void> apply_runtime_event(RuntimeTracking& tracking, const protocol::AgentEvent& event,
                                   std::uint64_t run) {
  if (auto* start = event.get<Event::ToolStart>()) {
    ActiveToolCall call{start->name, tracking.now_ms(), run};
    auto calls = co_await tracking.calls().write();
    calls->insert_or_assign(start->id, std::move(call));
    co_return;
  }
  if (const std::string* id = ended_call(event)) {
    // An id that a later start of another run took over is that run's now.
    auto calls = co_await tracking.calls().write();
    auto it = calls->find(*id);
    if (it != calls->end() && it->second.run == run) calls->erase(it);
  }
}

bool changes_runtime_tracking(const protocol::AgentEvent& event) {
  return event.get<Event::ToolStart>() != nullptr || ended_call(event) != nullptr;
}

rt::Task<void> end_run_tracking(RuntimeTracking& tracking, std::uint64_t run) {
  auto calls = co_await tracking.calls().write();
  std::erase_if(*calls, [run](const auto& entry) { return entry.second.run == run; });
}

rt::Task<void> clear_runtime_tracking(RuntimeTracking& tracking) {
  auto calls = co_await tracking.calls().write();
  calls->clear();
}

}  // namespace qavo::api
