#pragma once
// Internal checks of the binding layer, reachable from Python under
// underscore names for the binding's own tests; not part of the API.
#include "py/class_def.hpp"
#include "py/functions.hpp"

namespace binding::selfcheck {

// Adds _binding_selfcheck and _binding_selfcheck_probe.
void add_functions(py::Functions& fns);

// The unexported classes _SelfcheckProbe (made by Python) and
// _SelfcheckFrozen (made only by the binding).
PyTypeObject* probe_type();
PyTypeObject* frozen_type();

}  // namespace binding::selfcheck
