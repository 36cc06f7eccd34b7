// The extension module qavo_code: registers its classes and functions and
// starts nothing else (the runtime is made by the first blocking call).
#include <array>

#include "events/events.hpp"
#include "py/class_def.hpp"
#include "py/functions.hpp"
#include "py/python.hpp"
#include "py/raise.hpp"
#include "py/ref.hpp"
#include "selfcheck/selfcheck.hpp"

namespace {

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "qavo_code",
    "QAVO Code - Native AI coding agent library for Python.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

using TypeFn = PyTypeObject* (*)();

// The exported classes, in registration order.
constexpr auto kClasses = std::to_array<TypeFn>({
    // 1-2: Agent, Session
    &binding::events::agent_result_type, &binding::events::agent_event_type,
    &binding::events::tool_result_type, &binding::events::btw_result_type,
    &binding::events::event_stream_type, &binding::events::skill_info_type,
    // 9-25: stores, security and search plugins, transports, options
    &binding::events::event_type_type,
    // 27-39: orchestration and teams
});

PyObject* init_module() {
  py::Ref module = py::Ref::steal(PyModule_Create(&g_module));
  if (!module) return nullptr;
  for (TypeFn type : kClasses) {
    if (!py::add_type(module.get(), type())) return nullptr;
  }
  py::Functions functions;
  binding::events::add_functions(functions);
  binding::selfcheck::add_functions(functions);
  if (!std::move(functions).add_to(module.get())) return nullptr;
  return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_qavo_code() {
  try {
    return init_module();
  } catch (...) {
    return py::raise_current_exception();
  }
}
