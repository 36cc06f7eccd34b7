// SubAgentHandle, SubAgentEventStream (with the unexported SubAgentRecv
// behind its async iteration), SubAgentInfo and SubAgentActivity.
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "lib/orchestrator/orchestrator.hpp"
#include "lib/orchestrator/records.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/json.hpp"
#include "lib/py/raise.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/time.hpp"

namespace binding::orchestrator {
namespace {

namespace core = qavo::orchestrator;
namespace rt = qavo::rt;
using Event = core::OrchestratorEvent;
using Handle = std::shared_ptr<const core::SubAgentHandle>;

// --- SubAgentHandle ---

PyObject* handle_id(HandleRecord& h) { return py::Convert<std::string>::to(h.core->id).release(); }

PyObject* handle_state(HandleRecord& h) {
  auto text = py::call_blocking([core = h.core, lock = h.lock]() -> rt::Task<std::string> {
    auto turn = co_await lock->lock();
    co_return (co_await core->state_async()).text();
  });
  if (!text) return nullptr;
  return py::Convert<std::string>::to(*text).release();
}

template <qavo::rt::Task<qavo::Result<void>> (core::SubAgentHandle::*Send)() const>
PyObject* handle_signal(HandleRecord& h, const char* prefix) {
  auto sent =
      py::call_blocking_result(prefix, [core = h.core, lock = h.lock]() -> rt::Task<qavo::Result<void>> {
        auto turn = co_await lock->lock();
        co_return co_await ((*core).*Send)();
      });
  if (!sent) return nullptr;
  Py_RETURN_NONE;
}

PyObject* handle_pause(HandleRecord& h) {
  return handle_signal<&core::SubAgentHandle::pause>(h, "Pause failed: ");
}
PyObject* handle_resume(HandleRecord& h) {
  return handle_signal<&core::SubAgentHandle::resume>(h, "Resume failed: ");
}
PyObject* handle_cancel(HandleRecord& h) {
  return handle_signal<&core::SubAgentHandle::cancel>(h, "Cancel failed: ");
}

rt::Task<void> cancel_handle(Handle core) { (void)co_await core->cancel(); }

// The handle's lock is taken for each state read only, not across the
// sleeps: a paused subagent can then still be resumed or cancelled through
// this same handle while another thread waits on it. Ctrl-C cancels the
// subagent (see InterruptedWait).
PyObject* handle_wait(HandleRecord& h) {
  InterruptedWait interrupted;
  auto wait = [core = h.core, lock = h.lock]() -> rt::Task<qavo::Result<std::string>> {
    using namespace std::chrono_literals;
    for (;;) {
      core::SubAgentState now;
      {
        auto turn = co_await lock->lock();
        now = co_await core->state_async();
      }
      if (!now.is_active()) co_return co_await core->wait();  // answers at once now
      co_await rt::sleep(100ms);
    }
  };
  auto output = py::call_blocking_result(
      "Wait failed: ",
      [token = interrupted.token, wait] {
        return InterruptedWait::run(token, wait(), qavo::Result<std::string>(std::string()));
      },
      interrupted.on_interrupt([core = h.core] { return cancel_handle(core); }));
  if (!output) return nullptr;
  return py::Convert<std::string>::to(*output).release();
}

PyObject* make_stream(core::SubAgentEventStream stream, Handle handle);

PyObject* handle_events(HandleRecord& h) { return make_stream(h.core->events(), h.core); }

PyObject* handle_repr(HandleRecord&) { return py::Convert<std::string>::to("SubAgentHandle(...)").release(); }

// --- SubAgentEventStream ---

using Stream = std::shared_ptr<const core::SubAgentEventStream>;

// The event as a dict of its JSON form (keys in ascending order).
PyObject* event_dict(const Event& e) {
  std::string text;
  try {
    text = qavo::json::dump(core::to_value(e));
  } catch (const std::exception& ex) {
    return py::raise_runtime_error(std::string("Failed to encode event json: ") + ex.what());
  }
  return py::from_json_text(text).release();
}

// The oldest event kept for a cancelled `async for` step, handed out first.
std::optional<Event> take_kept(const StreamRecord& s) {
  std::lock_guard lock(s.kept->mu);
  if (s.kept->events.empty()) return std::nullopt;
  Event e = std::move(s.kept->events.front());
  s.kept->events.pop_front();
  return e;
}

// One receive with the GIL released: at most `limit`, or until an event or
// the broadcast's end without one.
std::optional<std::optional<Event>> receive(const StreamRecord& s,
                                            std::optional<std::chrono::milliseconds> limit) {
  return py::call_blocking([core = s.core, lock = s.lock, limit]() -> rt::Task<std::optional<Event>> {
    auto turn = co_await lock->lock();
    if (limit) co_return co_await core->recv_for(*limit);
    co_return co_await core->recv();
  });
}

PyObject* stream_recv(StreamRecord& s, const py::Args& a) {
  std::optional<std::uint64_t> timeout_ms;
  if (!a.get(0, timeout_ms)) return nullptr;
  if (auto kept = take_kept(s)) return event_dict(*kept);
  const std::uint64_t ms = timeout_ms.value_or(1000);
  // A limit too large for the clock means no deadline.
  std::optional<std::chrono::milliseconds> limit;
  if (ms < static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) * 1000ull)
    limit = std::chrono::milliseconds(ms);
  auto event = receive(s, limit);
  if (!event) return nullptr;
  if (!*event) Py_RETURN_NONE;
  return event_dict(**event);
}

// The next event for iteration; none once the subagent has ended and
// nothing of it is left to take (a stream made after the end has nothing).
std::optional<std::optional<Event>> receive_next(const StreamRecord& s) {
  return py::call_blocking(
      [core = s.core, lock = s.lock, handle = s.handle]() -> rt::Task<std::optional<Event>> {
        using namespace std::chrono_literals;
        auto turn = co_await lock->lock();
        for (;;) {
          // Read before the receive: a runner that has ended has sent everything.
          const bool ended = handle->finished();
          auto event = co_await core->recv_for(100ms);
          if (event || ended) co_return event;
        }
      });
}

// Iteration ends after the subagent's completed event, or once the
// subagent has ended with nothing left for this stream.
PyObject* next_event(const StreamRecord& s, PyObject* stop) {
  if (auto kept = take_kept(s)) return event_dict(*kept);
  if (s.done->load()) return py::raise(stop, "stream exhausted");
  auto event = receive_next(s);
  if (!event) return nullptr;
  if (!*event) {
    s.done->store(true);
    return py::raise(stop, "stream exhausted");
  }
  if (std::holds_alternative<Event::Completed>((*event)->kind)) s.done->store(true);
  return event_dict(**event);
}

PyObject* stream_next(StreamRecord& s) { return next_event(s, PyExc_StopIteration); }

struct RecvRecord {
  StreamRecord stream;
};

// On the loop's executor: the next event is kept, not returned, so that
// deliver hands it out on the loop, or keeps it when the step was cancelled
// meanwhile. Nothing kept means the end (or the receive's error).
PyObject* recv_call(RecvRecord& r, const py::Args&) {
  // Kept inside the stream's turn, so that receives waiting one after the
  // other keep their events in the order they came.
  auto taken = py::call_blocking([s = r.stream]() -> rt::Task<bool> {
    using namespace std::chrono_literals;
    auto turn = co_await s.lock->lock();
    if (s.done->load()) co_return true;
    for (;;) {
      const bool ended = s.handle->finished();
      auto event = co_await s.core->recv_for(100ms);
      if (event) {
        if (std::holds_alternative<Event::Completed>(event->kind)) s.done->store(true);
        std::lock_guard lock(s.kept->mu);
        s.kept->events.push_back(std::move(*event));
        co_return true;
      }
      if (ended) {
        s.done->store(true);
        co_return true;
      }
    }
  });
  if (!taken) return nullptr;
  Py_RETURN_NONE;
}

// The done callback of one receive, on the loop: completes the step's
// future with the oldest kept event, unless the step was cancelled.
struct DeliverRecord {
  StreamRecord stream;
  py::Ref future;
};

PyObject* deliver_call(DeliverRecord& d, const py::Args& a) {
  py::Ref cancelled = py::Ref::steal(PyObject_CallMethod(d.future.get(), "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) Py_RETURN_NONE;  // what it took waits for the next step
  py::Ref outcome;
  const char* how = "set_result";
  if (auto kept = take_kept(d.stream)) {
    outcome = py::Ref::steal(event_dict(*kept));
    if (!outcome) {
      PyObject *type, *value, *trace;
      PyErr_Fetch(&type, &value, &trace);
      PyErr_NormalizeException(&type, &value, &trace);
      Py_XDECREF(type);
      Py_XDECREF(trace);
      outcome = py::Ref::steal(value);
      how = "set_exception";
    }
  } else {
    how = "set_exception";
    outcome = py::Ref::steal(PyObject_CallMethod(a.raw(0), "exception", nullptr));
    if (!outcome) {  // the receive itself was cancelled: so is the step
      PyErr_Clear();
      return PyObject_CallMethod(d.future.get(), "cancel", nullptr);
    }
    if (outcome.get() == Py_None) outcome = py::Ref::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
  }
  if (!outcome) return nullptr;
  return PyObject_CallMethod(d.future.get(), how, "O", outcome.get());
}

PyTypeObject* deliver_type() {
  return py::Class<DeliverRecord>::get_or_build([] {
    return py::ClassDef<DeliverRecord>("SubAgentDeliver", nullptr,
                                       "Hands one receive of a SubAgentEventStream to its `async for` step.")
        .process_bound()
        .call<&deliver_call>("($self, receive)");
  });
}

PyTypeObject* recv_type() {
  return py::Class<RecvRecord>::get_or_build([] {
    return py::ClassDef<RecvRecord>("SubAgentRecv", nullptr,
                                    "One receive of a SubAgentEventStream for `async for`.")
        .process_bound()
        .call<&recv_call>("($self)");
  });
}

// The receive runs on the loop's default executor, never on the loop; the
// step awaits a future of its own, so that cancelling it leaves the receive
// to keep its event for the next step.
PyObject* stream_anext(StreamRecord& s) {
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  py::Ref loop = py::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  py::Ref future = py::Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  if (auto kept = take_kept(s)) {
    py::Ref event = py::Ref::steal(event_dict(*kept));
    if (!event) return nullptr;
    py::Ref set = py::Ref::steal(PyObject_CallMethod(future.get(), "set_result", "O", event.get()));
    if (!set) return nullptr;
    return future.release();
  }
  if (s.done->load()) return py::raise(PyExc_StopAsyncIteration, "stream exhausted");
  if (recv_type() == nullptr || deliver_type() == nullptr) return nullptr;
  py::Ref recv = py::Class<RecvRecord>::create(RecvRecord{s});
  if (!recv) return nullptr;
  py::Ref deliver = py::Class<DeliverRecord>::create(DeliverRecord{s, future.clone()});
  if (!deliver) return nullptr;
  py::Ref inner =
      py::Ref::steal(PyObject_CallMethod(loop.get(), "run_in_executor", "OO", Py_None, recv.get()));
  if (!inner) return nullptr;
  py::Ref added = py::Ref::steal(PyObject_CallMethod(inner.get(), "add_done_callback", "O", deliver.get()));
  if (!added) return nullptr;
  return future.release();
}

PyObject* stream_repr(StreamRecord&) {
  return py::Convert<std::string>::to("SubAgentEventStream(...)").release();
}

PyObject* make_stream(core::SubAgentEventStream stream, Handle handle) {
  if (subagent_event_stream_type() == nullptr) return nullptr;
  return py::Class<StreamRecord>::create(
             StreamRecord{std::make_shared<const core::SubAgentEventStream>(std::move(stream)),
                          std::move(handle), std::make_shared<rt::Mutex<>>(),
                          std::make_shared<std::atomic<bool>>(false), std::make_shared<KeptEvents>()})
      .release();
}

// --- SubAgentInfo ---

template <auto Member>
PyObject* info_field(InfoRecord& r) {
  using T = std::remove_cvref_t<decltype(r.core.*Member)>;
  return py::Convert<T>::to(r.core.*Member).release();
}

PyObject* info_activity(InfoRecord& r) {
  if (!r.core.current_activity) Py_RETURN_NONE;
  return make_activity(*r.core.current_activity);
}

PyObject* info_repr(InfoRecord& r) {
  return py::Convert<std::string>::to("SubAgentInfo(id=" + r.core.id + ", type=" + r.core.agent_type +
                                      ", state=" + r.core.state + ")")
      .release();
}

// --- SubAgentActivity ---

PyObject* activity_type_get(ActivityRecord& r) {
  return py::Convert<std::string>::to(r.activity_type).release();
}
PyObject* activity_data_get(ActivityRecord& r) {
  return py::Convert<std::optional<std::string>>::to(r.data).release();
}
PyObject* activity_repr(ActivityRecord& r) {
  return py::Convert<std::string>::to("SubAgentActivity(type=" + r.activity_type + ")").release();
}

}  // namespace

PyObject* make_handle(core::SubAgentHandle handle) {
  if (subagent_handle_type() == nullptr) return nullptr;
  return py::Class<HandleRecord>::create(
             HandleRecord{std::make_shared<const core::SubAgentHandle>(std::move(handle)),
                          std::make_shared<rt::Mutex<>>()})
      .release();
}

PyObject* make_info(core::SubAgentInfo info) {
  if (subagent_info_type() == nullptr) return nullptr;
  return py::Class<InfoRecord>::create(InfoRecord{std::move(info)}).release();
}

PyObject* make_activity(const core::SubAgentActivity& activity) {
  if (subagent_activity_type() == nullptr) return nullptr;
  ActivityRecord r{std::string(activity.type()), std::nullopt};
  using A = core::SubAgentActivity;
  // Compact JSON texts, keys in ascending order.
  if (const auto* tool = std::get_if<A::CallingTool>(&activity.kind)) {
    r.data = qavo::json::dump(qavo::json::Value{{"args", tool->args}, {"tool_name", tool->tool_name}});
  } else if (const auto* llm = std::get_if<A::RequestingLlm>(&activity.kind)) {
    r.data = qavo::json::dump(qavo::json::Value{{"message_count", llm->message_count}});
  } else if (const auto* wait = std::get_if<A::WaitingForControl>(&activity.kind)) {
    r.data = qavo::json::dump(qavo::json::Value{{"reason", wait->reason}});
  }
  return py::Class<ActivityRecord>::create(std::move(r)).release();
}

PyTypeObject* subagent_handle_type() {
  return py::Class<HandleRecord>::get_or_build([] {
    return py::ClassDef<HandleRecord>("SubAgentHandle", nullptr,
                                      "SubAgent handle for control and monitoring.")
        .process_bound()
        .property<&handle_id>("id", nullptr)
        .method<&handle_state>("state($self)", "Get current state (non-blocking).")
        .method<&handle_pause>("pause($self)", "Pause execution.")
        .method<&handle_resume>("resume($self)", "Resume execution.")
        .method<&handle_cancel>("cancel($self)", "Cancel execution.")
        .method<&handle_wait>("wait($self)", "Wait for completion and get result.")
        .method<&handle_events>("events($self)", "Subscribe to sub-agent events.")
        .repr<&handle_repr>();
  });
}

PyTypeObject* subagent_event_stream_type() {
  return py::Class<StreamRecord>::get_or_build([] {
    return py::ClassDef<StreamRecord>("SubAgentEventStream", nullptr,
                                      "SubAgent event stream for monitoring sub-agent events.")
        .process_bound()
        .method<&stream_recv>("recv($self, timeout_ms=None)", "Receive next event (blocking with timeout).")
        .iter_self()
        .next<&stream_next, py::Borrow::Shared>()
        .aiter_self()
        .anext<&stream_anext>()
        .repr<&stream_repr>();
  });
}

PyTypeObject* subagent_info_type() {
  return py::Class<InfoRecord>::get_or_build([] {
    using I = core::SubAgentInfo;
    return py::ClassDef<InfoRecord>("SubAgentInfo", nullptr,
                                    "SubAgent information with metadata and current activity.")
        .property<&info_field<&I::id>>("id", nullptr)
        .property<&info_field<&I::agent_type>>("agent_type", nullptr)
        .property<&info_field<&I::description>>("description", nullptr)
        .property<&info_field<&I::state>>("state", nullptr)
        .property<&info_field<&I::parent_id>>("parent_id", nullptr)
        .property<&info_field<&I::created_at>>("created_at", nullptr)
        .property<&info_field<&I::updated_at>>("updated_at", nullptr)
        .property<&info_activity>("current_activity", nullptr)
        .repr<&info_repr>();
  });
}

PyTypeObject* subagent_activity_type() {
  return py::Class<ActivityRecord>::get_or_build([] {
    return py::ClassDef<ActivityRecord>("SubAgentActivity", nullptr, "SubAgent activity type.")
        .property<&activity_type_get>(
            "activity_type", "Get activity type (idle, calling_tool, requesting_llm, waiting_for_control).")
        .property<&activity_data_get>("data", "Get activity data (JSON string for tool args, etc.).")
        .repr<&activity_repr>();
  });
}

}  // namespace binding::orchestrator
