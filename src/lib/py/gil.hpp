#pragma once
// Interpreter-lock guards, and a reference that core objects may hold and drop
// on any thread.
#include <memory>

#include "lib/py/python.hpp"

namespace py {

// Whether the interpreter is shutting down: taking the GIL then ends the
// calling thread (a hook thread, a waiting call's poll), so such threads ask
// first.
bool interpreter_finalizing();

// Whether this thread is the interpreter's main thread, the only one on
// which signal handlers run (so the only one a Ctrl-C can interrupt). Needs
// the GIL.
bool on_main_thread();

// Takes the GIL on any thread (a runtime or blocking-pool thread included) and
// gives it back when destroyed: for calls into Python from core tasks.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  // Gives nothing back when destroyed: for a thread that the interpreter,
  // shutting down, took the GIL from and is ending.
  void abandon() { held_ = false; }

 private:
  PyGILState_STATE state_;
  bool held_ = true;
};

// Releases the GIL held by this thread and takes it back, on the same thread,
// when destroyed. Touch no Python object while it lives.
class NoGil {
 public:
  NoGil() : saved_(PyEval_SaveThread()) {}
  ~NoGil();
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  PyThreadState* saved_;
};

// A shared handle to one Python reference. Copies share the reference; making
// the first one needs the GIL, dropping the last one does not: without the GIL
// the release is queued and done the next time a thread of the binding holds
// the GIL (or the interpreter runs its pending calls).
class SharedRef {
 public:
  SharedRef() = default;
  // Adds a reference to obj; needs the GIL.
  explicit SharedRef(PyObject* obj);
  // The object, borrowed; use it only with the GIL held.
  PyObject* get() const { return holder_ ? holder_->obj : nullptr; }
  // Drops this handle's share (see above for the GIL).
  void reset() { holder_.reset(); }
  explicit operator bool() const { return holder_ != nullptr; }

 private:
  struct Holder {
    PyObject* obj;
    ~Holder();
  };
  std::shared_ptr<Holder> holder_;
};

// Does the queued releases of SharedRef now; needs the GIL. The guards above
// call it, so a caller rarely needs to.
void release_pending_refs();

}  // namespace py
