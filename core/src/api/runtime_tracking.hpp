#pragma once
// The session's live record of the tool calls of its runs that have started
// and not yet ended, fed from the runs' events and read by side questions.
// Shared by reference count between a session and the event forwarders of
// its runs. Each entry names the run that started it, so runs that overlap
// on one session never remove each other's entries.
#include <atomic>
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
  std::uint64_t run = 0;            // the run whose tool_start made it (0: no run given)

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

  // A run id not handed out before (never 0).
  std::uint64_t next_run() { return next_run_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<const ids::Clock> clock_;
  rt::RwLock<ActiveToolCalls> calls_;
  std::atomic<std::uint64_t> next_run_ = 1;
};

// tool_start records the call for `run` (replacing one with the same id);
// tool_end, the three confirmation events and permission_denied forget it
// when `run` started it; any other event changes nothing. Takes the writer
// lock for that one change. Both references are borrowed until the task
// completes.
rt::Task<void> apply_runtime_event(RuntimeTracking& tracking, const protocol::AgentEvent& event,
                                   std::uint64_t run = 0);

// Whether apply_runtime_event changes anything for `event`: a tool_start or
// one of the events that end a call. A run's other events (most of them)
// need not wait for the lock.
bool changes_runtime_tracking(const protocol::AgentEvent& event);

// Forgets the calls that `run` started, leaving other runs' calls in place:
// what a run's end does. Borrowed until the task completes.
rt::Task<void> end_run_tracking(RuntimeTracking& tracking, std::uint64_t run);

// Forgets every call; borrowed until the task completes.
rt::Task<void> clear_runtime_tracking(RuntimeTracking& tracking);

}  // namespace qavo::api
