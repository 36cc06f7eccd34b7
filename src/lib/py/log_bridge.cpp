#include "lib/py/log_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/py/python.hpp"
#include "lib/py/ref.hpp"
#include "lib/py/warn.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/wait_end.hpp"
#include "platform/trace/forward.hpp"

namespace py::log_bridge {
namespace {

using qavo::trace::Level;

// Enough for a burst of debug records between two deliveries; beyond it
// records are counted, not kept.
constexpr std::size_t kCapacity = 10000;

struct Entry {
  Level level;
  std::string text;
};

struct Queue {
  std::mutex mu;
  std::deque<Entry> entries;
  std::uint64_t dropped = 0;
  bool scheduled = false;  // a pending call is on its way
  bool rung = false;       // a waiting thread was rung since the last delivery
  bool closed = false;     // past the flush at exit: warnings go to stderr
};

// Never destroyed: runtime threads may still log while the process exits.
// A child made by fork starts with an empty queue of its own: the records
// queued in the parent are the parent's to deliver, and its lock may have
// been held by a thread that the child does not have.
Queue& queue() {
  static qavo::rt::PerProcess<Queue> instance;
  return instance.get();
}

// The logger, a strong reference kept for the life of the process; touched
// with the GIL only.
PyObject* g_logger = nullptr;
Level g_level = Level::Off;  // what the forwarder passes on now; with the GIL

int python_level(Level level) {
  switch (level) {
    case Level::Debug: return 10;
    case Level::Info: return 20;
    case Level::Warn: return 30;
    case Level::Error: return 40;
    case Level::Off: break;
  }
  return 50;
}

// Only the pending call clears `scheduled`: a delivery at a boundary leaves
// the call on its way, and it finds the queue empty.
int deliver_pending(void*) {
  {
    auto& q = queue();
    std::lock_guard lock(q.mu);
    q.scheduled = false;
  }
  deliver();
  return 0;
}

// Where a record goes when logging cannot take it: past the flush at exit,
// or when the logging package cannot be had.
void to_stderr(Level level, std::string_view text) {
  if (level >= Level::Warn) warn(fmt::format("{} {}", qavo::trace::level_name(level), text));
}

void forward(Level level, std::string_view text) {
  auto& q = queue();
  std::unique_lock lock(q.mu);
  if (q.closed) {
    lock.unlock();
    to_stderr(level, text);
    return;
  }
  if (q.entries.size() < kCapacity) {
    q.entries.push_back(Entry{level, std::string(text)});
  } else {
    ++q.dropped;
  }
  // Under the lock, so that the flush at exit, which closes the queue, is
  // never followed by a pending call into a finalising interpreter.
  if (!q.scheduled) q.scheduled = Py_AddPendingCall(deliver_pending, nullptr) == 0;
  // A pending call runs only where Python code runs: a thread asleep in a
  // blocking call delivers the records instead, once rung (or, with none
  // asleep, the next one to wait).
  if (!std::exchange(q.rung, true)) qavo::rt::wake_a_waiting_thread();
}

// Whether the logger takes records of `level`: nullopt, the error cleared,
// when asking fails. The method name is interned once; the level is a small
// int the interpreter keeps.
std::optional<bool> enabled_for(Level level) {
  static PyObject* const name = PyUnicode_InternFromString("isEnabledFor");
  if (name == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref number = Ref::steal(PyLong_FromLong(python_level(level)));
  if (!number) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyObject* args[] = {g_logger, number.get()};
  Ref on = Ref::steal(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  int truth = on ? PyObject_IsTrue(on.get()) : -1;
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth == 1;
}

// The stock Logger.isEnabledFor, kept from install(); nullptr when the
// logger is of another class, which may answer in its own way.
PyObject* g_stock_is_enabled_for = nullptr;

// Whether the logger still answers as it did when `g_level` was found,
// without running its method: the stock Logger keeps its answers in the
// dict `_cache` of the instance, which logging empties on every change of a
// level or of logging.disable, and answers False for all while `disabled`.
// So while that dict still holds the one or two answers the search below
// would ask for first, with the values that made it settle on `g_level`,
// asking again would only repeat them. False whenever that cannot be told
// (another class or method, no such dict): the search then asks the logger.
bool answers_unchanged() {
  static PyObject* const method = PyUnicode_InternFromString("isEnabledFor");
  static PyObject* const cache_name = PyUnicode_InternFromString("_cache");
  static PyObject* const disabled_name = PyUnicode_InternFromString("disabled");
  if (g_stock_is_enabled_for == nullptr || method == nullptr || cache_name == nullptr ||
      disabled_name == nullptr)
    return false;
  Ref own = Ref::steal(PyObject_GenericGetDict(g_logger, nullptr));
  if (!own) {
    PyErr_Clear();
    return false;
  }
  // An instance's own isEnabledFor, or another one set on its class.
  if (PyDict_GetItemWithError(own.get(), method) != nullptr || PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  Ref on_class = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(g_logger)), method));
  if (on_class.get() != g_stock_is_enabled_for) {
    PyErr_Clear();
    return false;
  }
  PyObject* disabled = PyDict_GetItemWithError(own.get(), disabled_name);
  PyObject* cache = PyDict_GetItemWithError(own.get(), cache_name);
  if (disabled != Py_False || cache == nullptr || !PyDict_CheckExact(cache)) {
    PyErr_Clear();
    return false;
  }
  auto answered = [cache](Level level, PyObject* expected) {
    Ref key = Ref::steal(PyLong_FromLong(python_level(level)));
    if (!key) return false;
    PyObject* got = PyDict_GetItemWithError(cache, key.get());
    return got == expected;
  };
  bool same = false;
  switch (g_level) {
    case Level::Off: same = answered(Level::Error, Py_False); break;
    case Level::Debug: same = answered(Level::Debug, Py_True); break;
    case Level::Info: same = answered(Level::Info, Py_True) && answered(Level::Debug, Py_False); break;
    case Level::Warn: same = answered(Level::Warn, Py_True) && answered(Level::Info, Py_False); break;
    case Level::Error: same = answered(Level::Error, Py_True) && answered(Level::Warn, Py_False); break;
  }
  PyErr_Clear();
  return same;
}

// The lowest level the logger takes (isEnabledFor honours logging.disable
// and the handlers' configuration of the logger's ancestors); Off when it
// takes none. The levels it takes are those from some level up, so the
// search starts at the level found last: unchanged, that is two questions.
Level logger_level() {
  constexpr std::array<Level, 4> kLevels = {Level::Debug, Level::Info, Level::Warn, Level::Error};
  std::size_t i = 0;
  while (i < kLevels.size() && kLevels[i] != g_level) ++i;  // kLevels.size() for Off
  auto on = enabled_for(kLevels[std::min(i, kLevels.size() - 1)]);
  if (!on) return g_level;
  if (i == kLevels.size()) {
    if (!*on) return Level::Off;
    i = kLevels.size() - 1;
  } else if (!*on) {
    // Fewer levels than before: the lowest taken lies above.
    for (++i; i < kLevels.size(); ++i) {
      on = enabled_for(kLevels[i]);
      if (!on) return g_level;
      if (*on) return kLevels[i];
    }
    return Level::Off;
  }
  // kLevels[i] is taken: go down while the level below is too.
  for (; i > 0; --i) {
    on = enabled_for(kLevels[i - 1]);
    if (!on) return g_level;
    if (!*on) break;
  }
  return kLevels[i];
}

void log_to_python(Level level, std::string_view text) {
  Ref message =
      Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  Ref done = message
                 ? Ref::steal(PyObject_CallMethod(g_logger, "log", "iO", python_level(level), message.get()))
                 : Ref();
  if (!done) PyErr_WriteUnraisable(g_logger);
}

PyObject* flush_at_exit(PyObject*, PyObject*) {
  deliver();
  {
    auto& q = queue();
    std::lock_guard lock(q.mu);
    q.closed = true;
  }
  deliver();  // what arrived since
  g_level = Level::Warn;
  qavo::trace::set_forward_level(Level::Warn);
  return Py_NewRef(Py_None);
}

PyMethodDef g_flush_def = {"_flush_logs", flush_at_exit, METH_NOARGS, nullptr};

// Takes the logger "qavo_code" from the logging package: the one already
// imported, or with `import_it` imported now. False, with no error left
// set, when there is none yet (or it cannot be had); the forwarder's level
// then stays at Warn.
bool bind_logger(bool import_it) {
  if (g_logger != nullptr) return true;
  static PyObject* const name = PyUnicode_InternFromString("logging");
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  Ref logging = Ref::steal(import_it ? PyImport_Import(name) : PyImport_GetModule(name));
  Ref logger =
      logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "qavo_code")) : Ref();
  if (!logger) {
    // Also a module still being imported by this thread, which has no
    // getLogger yet.
    PyErr_Clear();
    return false;
  }
  Ref stock = Ref::steal(PyObject_GetAttrString(logging.get(), "Logger"));
  if (stock && reinterpret_cast<PyObject*>(Py_TYPE(logger.get())) == stock.get())
    g_stock_is_enabled_for = PyObject_GetAttrString(stock.get(), "isEnabledFor");  // kept for the process
  PyErr_Clear();
  g_logger = logger.release();  // kept for the process
  g_level = logger_level();
  qavo::trace::set_forward_level(g_level);
  return true;
}

}  // namespace

// Importing logging costs more than the rest of the module's import, so it
// waits for the first record that has to reach it. Until the host imports
// logging nobody can have configured it, and an unconfigured logger takes
// warnings and errors only: those are the records passed on meanwhile.
bool install() {
  static bool installed = false;
  if (installed) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref flush = Ref::steal(PyCFunction_New(&g_flush_def, nullptr));
  if (!flush) return false;
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", flush.get()));
  if (!registered) return false;
  installed = true;
  g_level = Level::Warn;
  qavo::trace::set_forwarder(g_level, &forward);
  bind_logger(false);  // a host that configured logging first is followed from here
  return true;
}

void refresh_level() {
  {
    auto& q = queue();
    std::lock_guard lock(q.mu);
    if (q.closed) return;
  }
  if (g_logger == nullptr) {
    // Binds once the host has imported logging; until then a look-up in
    // sys.modules.
    bind_logger(false);
    return;
  }
  if (answers_unchanged()) return;
  Level now = logger_level();
  if (now == g_level) return;
  g_level = now;
  qavo::trace::set_forward_level(now);
}

void deliver() {
  std::optional<std::deque<Entry>> batch;  // made only when there is something to take
  std::uint64_t dropped = 0;
  {
    auto& q = queue();
    std::lock_guard lock(q.mu);
    q.rung = false;
    if (q.entries.empty() && q.dropped == 0) return;
    batch.emplace().swap(q.entries);
    dropped = std::exchange(q.dropped, 0);
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The first record to deliver imports logging; one that cannot be had
  // leaves the records to standard error, in their order.
  auto emit = bind_logger(true) ? &log_to_python : &to_stderr;
  for (const auto& entry : *batch) emit(entry.level, entry.text);
  if (dropped > 0) {
    emit(Level::Warn, fmt::format("{} log records were dropped: more arrived between two deliveries "
                                  "than the queue holds ({})",
                                  dropped, kCapacity));
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace py::log_bridge
