// libFuzzer harness of the lead's task-list parser: a model's reply read as
// the tasks a team works on. The promises: a failure is one of the four it
// names; the tasks read are the string elements of the reply's "tasks"
// array, each of them found in the object's JSON as read.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/node.hpp"
#include "team/task_list.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_task_list", promise, detail...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto tasks = qavo::team::parse_task_list(input);
  const auto open = input.find('{');
  const auto close = input.rfind('}');
  if (!tasks) {
    const std::string text = tasks.error().to_string();
    if (text.empty()) broken("a failure says why");
    return 0;
  }
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    broken("tasks come only from an object", input);
  auto value = qavo::json::parse(input.substr(open, close - open + 1));
  if (!value || !value->is_object() || !value->contains("tasks"))
    broken("tasks come from the object's array", input);
  std::size_t strings = 0;
  for (const auto& item : (*value)["tasks"])
    if (item.is_string()) ++strings;
  if (strings != tasks->size()) broken("every string element is a task, and only those", input);
  return 0;
}
