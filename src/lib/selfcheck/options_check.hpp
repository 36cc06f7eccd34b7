#pragma once
// _binding_selfcheck_options: the core options that a Python SessionOptions
// converts into, as a dict, for the binding's own tests; not part of the API.
#include "lib/py/functions.hpp"

namespace binding::selfcheck {

void add_options_functions(py::Functions& fns);

}  // namespace binding::selfcheck
