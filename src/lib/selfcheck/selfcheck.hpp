#pragma once
// Internal checks of the binding layer, reachable from Python under
// underscore names for the binding's own tests; not part of the API.
#include "lib/py/class_def.hpp"
#include "lib/py/functions.hpp"

namespace binding::selfcheck {

// Adds _binding_selfcheck, _binding_selfcheck_probe and, through
// add_event_functions, the event entries.
void add_functions(py::Functions& fns);

// Adds the entries of the event and result classes' own tests.
void add_event_functions(py::Functions& fns);

// The unexported classes _SelfcheckProbe (made by Python) and
// _SelfcheckFrozen (made only by the binding).
PyTypeObject* probe_type();
PyTypeObject* frozen_type();
// _SelfcheckFeed: the sending side of a fed event stream.
PyTypeObject* feed_type();

}  // namespace binding::selfcheck
