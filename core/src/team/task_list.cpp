#include "team/task_list.hpp"

#include "platform/json/node.hpp"

namespace qavo::team {

// The lead is asked for bare JSON but often wraps it in prose or a code
// fence: everything from the first "{" to the last "}" is taken as the object.
Result<std::vector<std::string>> parse_task_list(std::string_view reply) {
  const auto open = reply.find('{');
  if (open == std::string_view::npos)
    return std::unexpected(CodeError(Error("lead response contains no JSON object: " + std::string(reply))));
  const auto close = reply.rfind('}');
  if (close == std::string_view::npos || close < open)
    return std::unexpected(CodeError(Error("lead response JSON object is unclosed")));
  auto value = json::parse(reply.substr(open, close - open + 1));
  if (!value) return std::unexpected(CodeError(Error(value.error().to_string())));
  const auto tasks = value->is_object() ? value->find("tasks") : value->end();
  if (!value->is_object() || tasks == value->end() || !tasks->is_array())
    return std::unexpected(CodeError(Error("lead JSON response missing 'tasks' array")));
  std::vector<std::string> out;
  for (const auto& item : *tasks)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace qavo::team
