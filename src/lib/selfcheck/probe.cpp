// _SelfcheckProbe and _SelfcheckFrozen: the two shapes of binding class (a
// settings-like class that Python constructs, and a read-only record that
// only the binding makes), plus a gate that shows whether a blocking call
// really lets other Python threads run.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/json.hpp"
#include "lib/py/warn.hpp"
#include "lib/selfcheck/selfcheck.hpp"
#include "platform/runtime/runtime.hpp"

namespace binding::selfcheck {
namespace {

using std::chrono::milliseconds;

// A waiter registers and waits to be let through; another thread waits for a
// waiter to be there and lets it through. All waits are bounded.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  int opened = 0;

  bool wait(milliseconds timeout) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    bool passed = cv.wait_for(lock, timeout, [this] { return opened > 0; });
    if (passed) --opened;
    --waiting;
    return passed;
  }
  bool await_waiter(milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return waiting > 0; });
  }
  void open() {
    std::lock_guard lock(mu);
    ++opened;
    cv.notify_all();
  }
};

struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  py::SharedRef held;
};

struct Frozen {
  std::string name;
  std::uint32_t count;
};

// Condition-variable waits block, so they run on the blocking pool. (Each
// lambda is named: g++ 12 mishandles a lambda temporary across a co_await.)
qavo::rt::Task<bool> gate_wait(std::shared_ptr<Gate> gate, milliseconds timeout) {
  auto wait = [gate, timeout] { return gate->wait(timeout); };
  co_return co_await qavo::rt::spawn_blocking(std::move(wait));
}
// Calls the callable on a blocking-pool thread, holding the GIL for the call only.
qavo::rt::Task<qavo::Result<py::SharedRef>> call_in_pool(py::SharedRef callable) {
  auto call = [callable = std::move(callable)]() mutable -> qavo::Result<py::SharedRef> {
    py::Gil gil;
    py::Ref result = py::Ref::steal(PyObject_CallNoArgs(callable.get()));
    callable.reset();
    if (!result)
      return std::unexpected(
          qavo::CodeError(qavo::Error("Python callable failed: " + py::take_error_text())));
    return py::SharedRef(result.get());
  };
  co_return co_await qavo::rt::spawn_blocking(std::move(call));
}

// Drops the reference on a blocking-pool thread, where the GIL is not held:
// the release is queued and done once the calling thread has the GIL again.
qavo::rt::Task<void> release_in_pool(py::SharedRef ref) {
  auto drop = [ref = std::move(ref)]() mutable { ref.reset(); };
  co_await qavo::rt::spawn_blocking(std::move(drop));
}

// A C++ exception thrown on the blocking pool: it crosses back through the
// coroutine and block_on and reaches Python as the internal failure.
qavo::rt::Task<void> throw_in_pool(std::string message) {
  auto fail = [message = std::move(message)] { throw std::runtime_error(message); };
  co_await qavo::rt::spawn_blocking(std::move(fail));
}

std::optional<Probe> probe_new(const py::Args& a) {
  Probe p;
  if (!a.get(0, p.name) || !a.get(1, p.count)) return std::nullopt;
  return p;
}

PyObject* probe_label(Probe& p) { return py::to_py(p.name + "#" + std::to_string(p.count)); }

PyObject* probe_wait(Probe& p, const py::Args& a) {
  std::uint64_t timeout_ms = 0;
  if (!a.get(0, timeout_ms)) return nullptr;
  auto passed =
      py::call_blocking([gate = p.gate, timeout_ms] { return gate_wait(gate, milliseconds(timeout_ms)); });
  if (!passed) return nullptr;
  if (!*passed) py::warn("selfcheck gate timed out after " + std::to_string(timeout_ms) + " ms");
  return py::to_py(*passed);
}

// Waits on the calling thread itself with the GIL released (no runtime), so
// the check does not depend on a second blocking-pool thread being free.
PyObject* probe_await_waiter(Probe& p, const py::Args& a) {
  std::uint64_t timeout_ms = 0;
  if (!a.get(0, timeout_ms)) return nullptr;
  bool seen;
  {
    py::NoGil released;
    seen = p.gate->await_waiter(milliseconds(timeout_ms));
  }
  return py::to_py(seen);
}

PyObject* probe_open(Probe& p) {
  p.gate->open();
  return py::none();
}

PyObject* probe_call_in_pool(Probe&, const py::Args& a) {
  PyObject* fn = nullptr;
  if (!a.get(0, fn)) return nullptr;
  auto out = py::call_blocking_result("Selfcheck failed: ", [callable = py::SharedRef(fn)]() mutable {
    return call_in_pool(std::move(callable));
  });
  if (!out) return nullptr;
  return Py_NewRef(out->get());
}

PyObject* probe_hold(Probe& p, const py::Args& a) {
  PyObject* obj = nullptr;
  if (!a.get(0, obj)) return nullptr;
  p.held = py::SharedRef(obj);
  return py::none();
}

PyObject* probe_release_in_pool(Probe& p) {
  auto done =
      py::call_blocking([ref = std::move(p.held)]() mutable { return release_in_pool(std::move(ref)); });
  return done ? py::none() : nullptr;
}

PyObject* probe_throw_in_pool(Probe&, const py::Args& a) {
  std::string message;
  if (!a.get(0, message)) return nullptr;
  auto done = py::call_blocking([m = std::move(message)]() mutable { return throw_in_pool(std::move(m)); });
  return done ? py::none() : nullptr;
}

PyObject* probe_freeze(Probe& p) {
  if (frozen_type() == nullptr) return nullptr;
  return py::Class<Frozen>::create(Frozen{p.name, p.count}).release();
}

// The record's own JSON text, keys in declaration order (not byte order).
PyObject* probe_as_json(Probe& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["count"] = p.count;
  j["tags"] = p.tags;
  return py::from_json(j).release();
}

PyObject* probe_repr(Probe& p) {
  return py::to_py("_SelfcheckProbe(name='" + p.name + "', count=" + std::to_string(p.count) + ")");
}

PyObject* frozen_repr(Frozen& f) {
  return py::to_py("_SelfcheckFrozen(name='" + f.name + "', count=" + std::to_string(f.count) + ")");
}

}  // namespace

PyTypeObject* probe_type() {
  return py::Class<Probe>::get_or_build([] {
    return py::ClassDef<Probe>("_SelfcheckProbe", "(name, count=0)", "Internal: exercises the binding layer.")
        .init<&probe_new>()
        .method<&probe_wait, py::Borrow::Exclusive>(
            "wait($self, timeout_ms)",
            "Block (GIL released, object borrowed exclusively) until the gate opens; False on timeout.")
        .method<&probe_await_waiter, py::Borrow::None>("await_waiter($self, timeout_ms)",
                                                       "Block (GIL released) until a waiter is at the gate.")
        .method<&probe_open, py::Borrow::None>("open($self)", "Let one waiter through.")
        .method<&probe_call_in_pool>("call_in_pool($self, fn)",
                                     "Call fn() on a blocking-pool thread and return its result.")
        .method<&probe_hold, py::Borrow::Exclusive>("hold($self, obj)", "Keep a reference to obj.")
        .method<&probe_release_in_pool, py::Borrow::Exclusive>(
            "release_in_pool($self)", "Drop the kept reference on a thread that does not hold the GIL.")
        .method<&probe_throw_in_pool>("throw_in_pool($self, message)",
                                      "Throw a C++ exception with message on a blocking-pool thread.")
        .method<&probe_freeze>("freeze($self)", "A read-only copy.")
        .method<&probe_as_json>("as_json($self)", "The probe as a dict, through its JSON text.")
        .field<&Probe::name>("name", "The name.")
        .field<&Probe::count>("count", nullptr)
        .field<&Probe::tags>("tags", nullptr)
        .property<&probe_label>("label", nullptr)
        .constant("KIND", "probe")
        .repr<&probe_repr>();
  });
}

PyTypeObject* frozen_type() {
  return py::Class<Frozen>::get_or_build([] {
    return py::ClassDef<Frozen>("_SelfcheckFrozen", nullptr, "Internal: a read-only record.")
        .readonly_field<&Frozen::name>("name", nullptr)
        .readonly_field<&Frozen::count>("count", nullptr)
        .repr<&frozen_repr>();
  });
}

}  // namespace binding::selfcheck
