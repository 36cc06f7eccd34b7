#pragma once
// The lead's reply read as a task list.
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace qavo::team {

// The string elements of the "tasks" array of the JSON object that spans
// from the reply's first "{" to its last "}"; other elements are skipped.
// Errors: "lead response contains no JSON object: {reply}", "lead response
// JSON object is unclosed", the JSON reader's message, "lead JSON response
// missing 'tasks' array".
Result<std::vector<std::string>> parse_task_list(std::string_view reply);

}  // namespace qavo::team
