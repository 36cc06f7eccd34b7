// The extension module qavo_code: registers its classes and functions, hands
// the core's log records to Python's logging, and starts nothing else (the
// runtime is made by the first blocking call).
#include <array>

#include "lib/agent/agent.hpp"
#include "lib/events/events.hpp"
#include "lib/options/conversion.hpp"
#include "lib/orchestrator/orchestrator.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/functions.hpp"
#include "lib/py/log_bridge.hpp"
#include "lib/py/python.hpp"
#include "lib/py/raise.hpp"
#include "lib/py/ref.hpp"
#include "lib/selfcheck/options_check.hpp"
#include "lib/selfcheck/selfcheck.hpp"
#include "lib/session/session.hpp"
#include "lib/settings/settings.hpp"
#include "lib/team/team.hpp"

// The build passes pyproject.toml's version to this file alone.
#ifndef QAVO_VERSION
#error "QAVO_VERSION is defined by src/lib/CMakeLists.txt"
#endif

namespace {

// Builds the Python module at import. The interpreter calls PyInit_qavo_code, which runs
// init_module inside an exception barrier; that creates the module from this definition, sets the
// version, installs the log bridge, adds the classes of kClasses in table order and finally the
// functions. The first step that fails ends the import with its Python error. The definition must
// outlive the module, hence a global, and its size of -1 tells Python that the module keeps its
// state in globals and does not support several sub-interpreters.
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
    &binding::agent::agent_type,                         // 1
    &binding::session::session_type,                     // 2
    &binding::events::agent_result_type,                 // 3
    &binding::events::agent_event_type,                  // 4
    &binding::events::tool_result_type,                  // 5
    &binding::events::btw_result_type,                   // 6
    &binding::events::event_stream_type,                 // 7
    &binding::events::skill_info_type,                   // 8
    &binding::settings::file_memory_store_type,          // 9
    &binding::settings::file_session_store_type,         // 10
    &binding::settings::memory_session_store_type,       // 11
    &binding::settings::default_security_provider_type,  // 12
    &binding::settings::document_parser_registry_type,   // 13
    &binding::settings::agentic_search_type,             // 14
    &binding::settings::agentic_parse_type,              // 15
    &binding::settings::skill_plugin_type,               // 16
    &binding::settings::stdio_transport_type,            // 17
    &binding::settings::http_transport_type,             // 18
    &binding::settings::websocket_transport_type,        // 19
    &binding::settings::unix_socket_transport_type,      // 20
    &binding::options::session_options_type,             // 21
    &binding::settings::session_queue_config_type,       // 22
    &binding::settings::search_config_type,              // 23
    &binding::settings::search_engine_config_type,       // 24
    &binding::settings::search_health_config_type,       // 25
    &binding::events::event_type_type,                   // 26
    &binding::team::team_config_type,                    // 27
    &binding::team::team_task_type,                      // 28
    &binding::team::team_run_result_type,                // 29
    &binding::team::team_task_board_type,                // 30
    &binding::team::team_type,                           // 31
    &binding::team::team_runner_type,                    // 32
    &binding::orchestrator::orchestrator_type,           // 33
    &binding::orchestrator::subagent_config_type,        // 34
    &binding::orchestrator::agent_slot_type,             // 35
    &binding::orchestrator::subagent_handle_type,        // 36
    &binding::orchestrator::subagent_event_stream_type,  // 37
    &binding::orchestrator::subagent_info_type,          // 38
    &binding::orchestrator::subagent_activity_type,      // 39
});

// Holds the module in a Ref until the end, so an early return gives up the half-filled module
// without cleanup code of its own. Failures are passed on as nullptr, with the error set by the
// step that failed.
PyObject* init_module() {
  py::Ref module = py::Ref::steal(PyModule_Create(&g_module));
  if (!module) return nullptr;
  // This call reports failure with a negative number, unlike the bool results of the py helpers
  // below.
  if (PyModule_AddStringConstant(module.get(), "__version__", QAVO_VERSION) < 0) return nullptr;
  // The core's records go to logging.getLogger("qavo_code").
  if (!py::log_bridge::install()) return nullptr;
  // The getters run here, so the classes are built during import and not at their first use by a
  // caller. A getter's result goes straight to add_type, which is relied on to report a nullptr as
  // failure. To export another class, add its getter to kClasses.
  for (TypeFn type : kClasses) {
    if (!py::add_type(module.get(), type())) return nullptr;
  }
  // The three calls only collect entries in this local table; the module gets them in one go from
  // add_to. The table is moved into that call and must not be used afterwards.
  py::Functions functions;
  binding::events::add_functions(functions);
  binding::selfcheck::add_functions(functions);
  binding::selfcheck::add_options_functions(functions);
  if (!std::move(functions).add_to(module.get())) return nullptr;
  // Gives up ownership, so the Ref does not drop the reference that the interpreter receives.
  return module.release();
}

}  // namespace

// The name must be PyInit_ followed by the module's name, or the import finds no entry point. The
// catch-all is needed because the caller is the interpreter's C code, through which a C++
// exception, such as std::bad_alloc from building a string, must not pass.
PyMODINIT_FUNC PyInit_qavo_code() {
  try {
    return init_module();
  } catch (...) {
    // Has to be called inside the handler, the only place where there is a current exception to
    // translate.
    return py::raise_current_exception();
  }
}
