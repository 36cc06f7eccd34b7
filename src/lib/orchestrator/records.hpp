#pragma once
// The records behind the orchestration classes, shared by their files.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/py/python.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/records.hpp"
#include "platform/runtime/mutex.hpp"

namespace binding::orchestrator {

struct SubAgentConfigRecord {
  qavo::orchestrator::SubAgentConfig core;
};
struct AgentSlotRecord {
  qavo::orchestrator::AgentSlot core;
};

// Calls on one Python object take turns through its lock; separate objects
// never wait for each other.
using CallLock = std::shared_ptr<qavo::rt::Mutex<>>;

struct OrchestratorRecord {
  std::shared_ptr<qavo::orchestrator::AgentOrchestrator> core;
  CallLock lock;
};
struct HandleRecord {
  std::shared_ptr<const qavo::orchestrator::SubAgentHandle> core;
  CallLock lock;
};
// Events a stream has taken for an `async for` step that was cancelled
// before they came (asyncio.wait_for, say): the next step hands them out.
struct KeptEvents {
  std::mutex mu;
  std::deque<qavo::orchestrator::OrchestratorEvent> events;
};
struct StreamRecord {
  std::shared_ptr<const qavo::orchestrator::SubAgentEventStream> core;
  std::shared_ptr<const qavo::orchestrator::SubAgentHandle> handle;  // whether its subagent has ended
  CallLock lock;
  std::shared_ptr<std::atomic<bool>> done;  // iteration has seen the completed event
  std::shared_ptr<KeptEvents> kept;
};
struct InfoRecord {
  qavo::orchestrator::SubAgentInfo core;
};
struct ActivityRecord {
  std::string activity_type;
  std::optional<std::string> data;
};

// New Python objects over core values (nullptr with the error set).
PyObject* make_handle(qavo::orchestrator::SubAgentHandle handle);
PyObject* make_info(qavo::orchestrator::SubAgentInfo info);
PyObject* make_activity(const qavo::orchestrator::SubAgentActivity& activity);

}  // namespace binding::orchestrator
