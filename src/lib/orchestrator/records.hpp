#pragma once
// The records behind the orchestration classes, shared by their files.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/py/python.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/records.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/spawn.hpp"

namespace binding::orchestrator {

struct SubAgentConfigRecord {
  qavo::orchestrator::SubAgentConfig core;
};
struct AgentSlotRecord {
  qavo::orchestrator::AgentSlot core;
};

// Ctrl-C in a wait on subagents (SubAgentHandle.wait, Orchestrator.wait_all):
// the subagents waited for are sent a cancel, so that their runs end and the
// process groups of their tools with them, as an interrupted session's run
// does; the wait itself ends at once, without waiting for them to obey.
struct InterruptedWait {
  qavo::rt::CancellationToken token;

  // The call_blocking interrupt: `cancel()` runs on the runtime, detached
  // (so the task it makes must own what it uses: no coroutine lambda).
  template <class Cancel>
  std::function<void()> on_interrupt(Cancel cancel) const {
    return [token = token, cancel = std::move(cancel)] {
      qavo::rt::spawn(cancel()).detach();
      token.cancel();
    };
  }
  // `wait`'s value, or `otherwise` once interrupted (the call then raises
  // KeyboardInterrupt whatever it returns).
  template <class T>
  static qavo::rt::Task<T> run(qavo::rt::CancellationToken token, qavo::rt::Task<T> wait, T otherwise) {
    auto done = co_await qavo::rt::with_cancel(std::move(token), std::move(wait));
    if (!done) co_return otherwise;
    co_return std::move(*done);
  }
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
