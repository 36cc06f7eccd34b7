#pragma once
// The session's live record of the tool calls of its current run that have
// started and not yet ended, fed from the run's events and read by side
// questions. Shared by reference count between a session and the event
// forwarders of its runs.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/ids/clock.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::protocol {
struct AgentEvent;
}

namespace qavo::api {

struct ActiveToolCall {
  std::string tool_name;            // from the tool_start event
  std::uint64_t started_at_ms = 0;  // epoch milliseconds when tool_start was handled

  friend bool operator==(const ActiveToolCall&, const ActiveToolCall&) = default;
};

// Tool-call id to the running call; at most one entry per id.
using ActiveToolCalls = std::map<std::string, ActiveToolCall>;

class RuntimeTracking {
 public:
  explicit RuntimeTracking(std::shared_ptr<const ids::Clock> clock = ids::system_clock());

  // Whole milliseconds since the Unix epoch on the tracking's clock; 0 before it.
  std::uint64_t now_ms() const;

  // The map behind its asynchronous reader-writer lock.
  const rt::RwLock<ActiveToolCalls>& calls() const { return calls_; }

 private:
  std::shared_ptr<const ids::Clock> clock_;
  rt::RwLock<ActiveToolCalls> calls_;
};

// tool_start records the call (replacing one with the same id); tool_end, the
// three confirmation events and permission_denied forget it; any other event
// changes nothing. Takes the writer lock for that one change. Both arguments
// are borrowed until the task completes.
rt::Task<void> apply_runtime_event(RuntimeTracking& tracking, const protocol::AgentEvent& event);

// Forgets every call; borrowed until the task completes.
rt::Task<void> clear_runtime_tracking(RuntimeTracking& tracking);

}  // namespace qavo::api
