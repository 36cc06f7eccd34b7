#include "lib/py/gil.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace py {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

bool on_main_thread() {
  // threading's own answer, asked once: the module may have been imported
  // on another thread. Unknown counts as the main thread, which only costs
  // the wait that Ctrl-C needs.
  static const unsigned long main_ident = [] {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    unsigned long ident = 0;
    if (PyObject* threading = PyImport_ImportModule("threading")) {
      if (PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr)) {
        if (PyObject* number = PyObject_GetAttrString(main, "ident")) {
          ident = PyLong_AsUnsignedLong(number);
          Py_DECREF(number);
        }
        Py_DECREF(main);
      }
      Py_DECREF(threading);
    }
    if (PyErr_Occurred()) ident = 0;
    PyErr_Restore(type, value, traceback);
    return ident;
  }();
  return main_ident == 0 || PyThread_get_thread_ident() == main_ident;
}

namespace {

std::mutex g_pending_mu;
std::vector<PyObject*> g_pending;
// Whether g_pending may hold anything: every GIL guard asks, and most find
// nothing, so they ask without taking the lock that every thread shares.
std::atomic<bool> g_any_pending{false};

int release_pending_call(void*) {
  release_pending_refs();
  return 0;
}

// Called without the GIL: the decrement waits for a thread that holds it. The
// interpreter's pending-call hook makes sure that happens even when no binding
// call comes along.
void defer_release(PyObject* obj) {
  bool first;
  {
    std::lock_guard lock(g_pending_mu);
    first = g_pending.empty();
    g_pending.push_back(obj);
    g_any_pending.store(true, std::memory_order_release);
  }
  if (first) Py_AddPendingCall(release_pending_call, nullptr);
}

}  // namespace

Gil::Gil() : state_(PyGILState_Ensure()) { release_pending_refs(); }
Gil::~Gil() {
  if (held_) PyGILState_Release(state_);
}

NoGil::~NoGil() {
  PyEval_RestoreThread(saved_);
  release_pending_refs();
}

SharedRef::SharedRef(PyObject* obj) : holder_(std::make_shared<Holder>(Py_NewRef(obj))) {}

SharedRef::Holder::~Holder() {
  // After the interpreter has finalised there is nothing left to release.
  if (!Py_IsInitialized()) return;
  if (PyGILState_Check()) {
    Py_DECREF(obj);
  } else {
    defer_release(obj);
  }
}

void release_pending_refs() {
  if (!g_any_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(g_pending_mu);
    if (g_pending.empty()) return;
    batch.swap(g_pending);
    g_any_pending.store(false, std::memory_order_relaxed);
  }
  for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace py
