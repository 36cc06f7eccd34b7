#pragma once
// The hook methods of Session: register_hook, unregister_hook, hook_count.
#include "lib/py/class_def.hpp"
#include "lib/session/py_session.hpp"

namespace binding::session {

// The definition with the hook methods added.
py::ClassDef<PySession> add_hook_methods(py::ClassDef<PySession> def);

}  // namespace binding::session
