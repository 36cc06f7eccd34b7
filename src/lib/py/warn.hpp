#pragma once
// The binding's non-fatal notices: one line "qavo-code: {message}" on the
// process's standard error.
#include <string_view>

namespace py {

// Writes the line with one write call, so lines of concurrent callers do not
// interleave. Needs no GIL.
void warn(std::string_view message);

}  // namespace py
