#pragma once
// Whether a sed script can run a command or write a file: the commands e,
// w and W and the s command's flags e and w. Conservative: a script it
// cannot read through counts as one that can.
#include <string_view>

namespace qavo::permissions {

bool sed_script_runs_or_writes(std::string_view script);

}  // namespace qavo::permissions
