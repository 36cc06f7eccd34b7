// EventStream: the events of a streamed run, for `for` and `async for`; and
// BlockingRecv, the callable that runs one receive on the event loop's
// default executor for `async for`.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "api/agent_session.hpp"
#include "lib/events/events.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/class_def.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/mutex.hpp"
#include "protocol/agent_event.hpp"

namespace binding::events {
namespace {

using CoreEvent = qavo::protocol::AgentEvent;
// Receivers on several executor threads take turns through the mutex.
using SharedReceiver = std::shared_ptr<qavo::rt::Mutex<qavo::rt::Receiver<CoreEvent>>>;
using DoneFlag = std::shared_ptr<std::atomic<bool>>;

struct Stream {
  SharedReceiver receiver;
  DoneFlag done;
  qavo::rt::JoinHandle<void> run;     // detached with the stream: the run ends by itself
  std::shared_ptr<const void> owner;  // while the stream is held, so is its session
  std::function<void()> cancel;       // ends the run on Ctrl-C; empty: abort `run`
};

// A second share of a stream's handles, for one receive.
struct Recv {
  SharedReceiver receiver;
  DoneFlag done;
};

constexpr const char* kExhausted = "stream exhausted";

qavo::rt::Task<std::optional<CoreEvent>> receive(SharedReceiver receiver) {
  auto guard = co_await receiver->lock();
  co_return co_await guard->recv();
}

// One receive; only an empty channel waits, with the GIL released. `stop`
// is raised once the channel is closed and drained. The end and error
// events of the run's own (not a relayed child's) finish the stream.
// `on_interrupt` ends the run when Ctrl-C interrupts the wait (which then
// waits for the channel to close).
PyObject* receive_event(const SharedReceiver& receiver, const DoneFlag& done, PyObject* stop,
                        std::function<void()> on_interrupt = {}) {
  // With the receiver free (no other thread receives), an event already
  // queued is taken without a trip through the runtime, and otherwise the
  // thread waits on the channel itself: no task, strand or coroutine is made
  // per event. The waiting thread serves the runtime meanwhile: the reply's
  // bytes wake it and are read, parsed and handed over on it, one wake per
  // chunk.
  std::optional<std::optional<CoreEvent>> event;
  auto guard = receiver->try_lock();
  if (guard) {
    auto ready = (*guard)->try_recv();
    if (ready) {
      event.emplace(std::move(*ready));
    } else if (ready.error() == qavo::rt::TryRecvError::Closed) {
      event.emplace();
    }
  }
  if (!event) {
    // The receiver's lock goes with the wait, released before the GIL returns.
    auto wait = [&receiver, guard = std::move(guard)](
                    const qavo::rt::WaitPoll& poll) -> std::optional<std::optional<CoreEvent>> {
      if (guard) return (*guard)->recv_blocking(poll);
      return qavo::rt::block_on(receive(receiver), poll);
    };
    auto waited = py::wait_blocking(std::move(wait), std::move(on_interrupt));
    if (waited) event = std::move(*waited);
  }
  if (!event) return nullptr;
  if (!*event) {
    done->store(true, std::memory_order_relaxed);
    return py::raise(stop, kExhausted);
  }
  // A delegated child's end, relayed into the run, is not the run's end.
  const bool last = (*event)->ends_run();
  PyObject* out = make_agent_event(std::move(**event));
  if (last) done->store(true, std::memory_order_relaxed);
  return out;
}

PyObject* stream_next(Stream& s) {
  if (s.done->load(std::memory_order_relaxed)) return py::raise(PyExc_StopIteration, kExhausted);
  // The stream object outlives this call: its caller holds it.
  std::function<void()> cancel =
      s.cancel ? s.cancel : std::function<void()>([run = &s.run] { run->abort(); });
  return receive_event(s.receiver, s.done, PyExc_StopIteration, std::move(cancel));
}

// Never blocks the loop: the receive runs on the loop's default executor.
PyObject* stream_anext(Stream& s) {
  if (s.done->load(std::memory_order_relaxed)) return py::raise(PyExc_StopAsyncIteration, kExhausted);
  if (blocking_recv_type() == nullptr) return nullptr;
  py::Ref recv = py::Class<Recv>::create(Recv{s.receiver, s.done});
  if (!recv) return nullptr;
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  py::Ref loop = py::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  return PyObject_CallMethod(loop.get(), "run_in_executor", "OO", Py_None, recv.get());
}

PyObject* recv_call(Recv& r, const py::Args&) {
  return receive_event(r.receiver, r.done, PyExc_StopAsyncIteration);
}

}  // namespace

PyTypeObject* event_stream_type() {
  return py::Class<Stream>::get_or_build([] {
    return py::ClassDef<Stream>(
               "EventStream", nullptr,
               "Iterator / async-iterator that yields AgentEvents from a streaming execution.\n\n"
               "Sync usage:  `for event in session.stream(prompt):`\n"
               "Async usage: `async for event in session.stream(prompt):`")
        .process_bound()
        .iter_self()
        .next<&stream_next>()
        .aiter_self()
        .anext<&stream_anext>();
  });
}

PyTypeObject* blocking_recv_type() {
  return py::Class<Recv>::get_or_build([] {
    return py::ClassDef<Recv>("BlockingRecv", nullptr,
                              "One-shot callable used by `run_in_executor` for async iteration.\n\n"
                              "Each `__anext__` call creates a new instance; `__call__` blocks on the\n"
                              "next channel receive and raises `StopAsyncIteration` when done.")
        .process_bound()
        .call<&recv_call>("($self)");
  });
}

PyObject* make_event_stream(qavo::api::StreamHandle handle, std::shared_ptr<const void> owner,
                            std::function<void()> cancel) {
  if (event_stream_type() == nullptr) return nullptr;
  auto receiver = std::make_shared<qavo::rt::Mutex<qavo::rt::Receiver<CoreEvent>>>(std::move(handle.events));
  return py::Class<Stream>::create(Stream{std::move(receiver), std::make_shared<std::atomic<bool>>(false),
                                          std::move(handle.done), std::move(owner), std::move(cancel)})
      .release();
}

}  // namespace binding::events
