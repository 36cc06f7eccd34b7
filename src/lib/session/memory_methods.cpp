// The memory methods of Session: the session's memory facade from Python.
// Each converts its arguments first, then checks that the session has
// memory, then runs the facade's operation with the GIL released; items and
// stats reach Python through their JSON text and json.loads.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/agent_session.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/json.hpp"
#include "lib/session/py_session.hpp"
#include "memory/agent_memory.hpp"
#include "platform/json/write.hpp"

namespace binding::session {
namespace {

using qavo::memory::AgentMemory;
using qavo::memory::MemoryItem;
using Memory = std::shared_ptr<const AgentMemory>;

// The session's facade; RuntimeError when it has none.
Memory memory_of(const PySession& self) {
  // The raise does not leave the function: the null pointer is still returned, so each caller must
  // test it and return nullptr at once. The share returned keeps the facade alive for the whole
  // call.
  if (!self.session->memory) py::raise_runtime_error("Memory not configured for this session");
  return self.session->memory;
}

// A facade operation returning Expected<T>, with the GIL released; its
// failure raises RuntimeError `prefix` and the store's outermost message.
template <class F>
auto run_fallible(std::string_view prefix, F make_task) {
  // There are two layers to open: the outer one is empty when the call itself did not go through,
  // the inner one is the facade's Expected, holding a value or an error.
  auto result = py::call_blocking(std::move(make_task));
  using Value = typename std::remove_reference_t<decltype(*result)>::value_type;
  using Out = std::optional<std::conditional_t<std::is_void_v<Value>, std::monostate, Value>>;
  // The Python error is already pending here, so none is raised over it.
  if (!result) return Out{};
  if (!result->has_value()) {
    py::raise_runtime_error(std::string(prefix) + result->error().message());
    return Out{};
  }
  // The choice has to be made at compile time, because a void Expected has no value to move and
  // the other branch would not compile for it.
  if constexpr (std::is_void_v<Value>) {
    return Out{std::monostate{}};
  } else {
    // The first star opens the call's result, the second the Expected inside it.
    return Out{std::move(**result)};
  }
}

// Items as a list of dicts, the stats as a dict.
PyObject* items_to_py(const std::vector<MemoryItem>& items) { return py::record_as(items, py::expect_list); }

// Shared by both remember methods, as the recall prefix is by the three recall methods; a store
// message "disk full" would reach Python as "Remember failed: disk full".
constexpr const char* kRememberFailed = "Remember failed: ";
constexpr const char* kRecallFailed = "Recall failed: ";

PyObject* remember_success(PySession& self, const py::Args& a) {
  std::string task, result;
  std::vector<std::string> tools;
  // Converting before asking for the memory means that a wrong argument is reported as such even
  // on a session without memory.
  if (!a.get(0, task) || !a.get(1, tools) || !a.get(2, result)) return nullptr;
  Memory memory = memory_of(self);
  if (!memory) return nullptr;
  // The strings move into the closure and `memory` is copied in, so the task refers to neither
  // `self` nor any Python object while the GIL is released. `mutable` lets the captures be moved
  // on into the facade, so the closure is good for a single run.
  auto done = run_fallible(kRememberFailed, [memory, task = std::move(task), tools = std::move(tools),
                                             result = std::move(result)]() mutable {
    return memory->remember_success(std::move(task), std::move(tools), std::move(result));
  });
  // Only success matters here, as the optional holds just a monostate.
  return done ? py::none() : nullptr;
}

PyObject* remember_failure(PySession& self, const py::Args& a) {
  std::string task, error;
  std::vector<std::string> tools;
  // The error comes before the tools here, while remember_success takes the tools second. These
  // positions must match the signature text in add_memory_methods.
  if (!a.get(0, task) || !a.get(1, error) || !a.get(2, tools)) return nullptr;
  Memory memory = memory_of(self);
  if (!memory) return nullptr;
  auto done = run_fallible(kRememberFailed, [memory, task = std::move(task), error = std::move(error),
                                             tools = std::move(tools)]() mutable {
    return memory->remember_failure(std::move(task), std::move(error), std::move(tools));
  });
  return done ? py::none() : nullptr;
}

PyObject* recall_similar(PySession& self, const py::Args& a) {
  std::string query;
  // Applies when the argument is left out. The signature text and the docstring repeat the number,
  // so all three change together.
  std::uint64_t limit = 5;
  if (!a.get(0, query) || !a.get(1, limit)) return nullptr;
  Memory memory = memory_of(self);
  if (!memory) return nullptr;
  auto items = run_fallible(kRecallFailed, [memory, query = std::move(query), limit]() mutable {
    return memory->recall_similar(std::move(query), limit);
  });
  // This tests the optional and not the list: a search that finds nothing still holds an empty
  // vector and gives Python [], while nullptr is kept for a raised error.
  return items ? items_to_py(*items) : nullptr;
}

PyObject* recall_by_tags(PySession& self, const py::Args& a) {
  std::vector<std::string> tags;
  std::uint64_t limit = 10;
  if (!a.get(0, tags) || !a.get(1, limit)) return nullptr;
  Memory memory = memory_of(self);
  if (!memory) return nullptr;
  // The tags are moved on and so need a `mutable` closure; the limit is simply copied.
  auto items = run_fallible(kRecallFailed, [memory, tags = std::move(tags), limit]() mutable {
    return memory->recall_by_tags(std::move(tags), limit);
  });
  return items ? items_to_py(*items) : nullptr;
}

PyObject* memory_recent(PySession& self, const py::Args& a) {
  std::uint64_t limit = 10;
  if (!a.get(0, limit)) return nullptr;
  Memory memory = memory_of(self);
  if (!memory) return nullptr;
  // Nothing is moved out of this closure, so it need not be `mutable`.
  auto items = run_fallible(kRecallFailed, [memory, limit] { return memory->get_recent(limit); });
  return items ? items_to_py(*items) : nullptr;
}

PyObject* memory_stats(PySession& self) {
  Memory memory = memory_of(self);
  if (!memory) return nullptr;
  // Reading the stats can fail in the store, so it goes through run_fallible like the recalls,
  // with a prefix of its own.
  auto stats = run_fallible("Stats failed: ", [memory] { return memory->stats(); });
  if (!stats) return nullptr;
  // The stats are a single record, hence a dict is expected where the item methods expect a list.
  return py::record_as(*stats, py::expect_dict);
}

// The list operations cannot fail.
template <auto Get>
PyObject* list_items(PySession& self) {
  Memory memory = memory_of(self);
  if (!memory) return nullptr;
  // `Get` is a pointer to a member function, fixed at compile time for each method registered
  // below. Memory points to a const facade, so `Get` must be a const member. Its result is the
  // list itself and not an Expected, which is why run_fallible is not used.
  auto items = py::call_blocking([memory] { return ((*memory).*Get)(); });
  return items ? items_to_py(*items) : nullptr;
}

// The counterpart of list_items for operations that give nothing back: only whether the call went
// through is looked at. The const rule for the member pointer holds here as well.
template <auto Clear>
PyObject* clear_items(PySession& self) {
  Memory memory = memory_of(self);
  if (!memory) return nullptr;
  return py::call_blocking([memory] { return ((*memory).*Clear)(); }) ? py::none() : nullptr;
}

// Tests the pointer directly, since memory_of would raise for the very case this has to answer
// with False. It is a plain pointer test, so the GIL is kept.
PyObject* has_memory(PySession& self) { return py::to_py(self.session->memory != nullptr); }

constexpr const char* kRememberSuccessDoc =
    "Remember a successful task execution.\n\n"
    "Args:\n"
    "    task: Description of the task\n"
    "    tools: List of tool names used\n"
    "    result: Summary of the result";
constexpr const char* kRememberFailureDoc =
    "Remember a failed task execution.\n\n"
    "Args:\n"
    "    task: Description of the task\n"
    "    error: Error message\n"
    "    tools: List of tool names attempted";
constexpr const char* kRecallSimilarDoc =
    "Recall memories similar to a query.\n\n"
    "Args:\n"
    "    query: Search query\n"
    "    limit: Maximum number of results (default: 5)\n\n"
    "Returns:\n"
    "    List of memory item dicts.";
constexpr const char* kRecallByTagsDoc =
    "Recall memories by tags.\n\n"
    "Args:\n"
    "    tags: List of tags to search for\n"
    "    limit: Maximum number of results (default: 10)\n\n"
    "Returns:\n"
    "    List of memory item dicts.";
constexpr const char* kMemoryRecentDoc =
    "Get recent memory items.\n\n"
    "Args:\n"
    "    limit: Maximum number of results (default: 10)\n\n"
    "Returns:\n"
    "    List of memory item dicts.";
// The keys named here are not set in this code: they come from the JSON text of the stats record,
// so a field renamed there must be renamed here too.
constexpr const char* kMemoryStatsDoc =
    "Get memory statistics.\n\n"
    "Returns:\n"
    "    Dict with long_term_count, short_term_count, working_count.";
constexpr const char* kGetWorkingDoc =
    "Get current working memory items.\n\n"
    "Working memory holds the active context items for the current task.\n\n"
    "Returns:\n"
    "    List of memory item dicts currently in working memory.";
constexpr const char* kClearWorkingDoc =
    "Clear working memory.\n\n"
    "Removes all items from working memory without affecting short-term or long-term memory.";
constexpr const char* kGetShortTermDoc =
    "Get current short-term memory items.\n\n"
    "Short-term memory contains items stored during this session.\n\n"
    "Returns:\n"
    "    List of memory item dicts in short-term memory for this session.";
constexpr const char* kClearShortTermDoc =
    "Clear short-term memory for this session.\n\n"
    "Removes all session-scoped memory items without affecting long-term or working memory.";

}  // namespace

py::ClassDef<PySession> add_memory_methods(py::ClassDef<PySession> def) {
  // Positions in the Args count from the first name after `$self`, so reordering a signature means
  // changing the `a.get` indexes of its method. The working and short-term methods are instances
  // of the two templates, told apart only by the member pointer. `has_memory` is a property, read
  // from Python without a call.
  return std::move(def)
      .method<&remember_success>("remember_success($self, task, tools, result)", kRememberSuccessDoc)
      .method<&remember_failure>("remember_failure($self, task, error, tools)", kRememberFailureDoc)
      .method<&recall_similar>("recall_similar($self, query, limit=5)", kRecallSimilarDoc)
      .method<&recall_by_tags>("recall_by_tags($self, tags, limit=10)", kRecallByTagsDoc)
      .method<&memory_recent>("memory_recent($self, limit=10)", kMemoryRecentDoc)
      .method<&memory_stats>("memory_stats($self)", kMemoryStatsDoc)
      .method<&list_items<&AgentMemory::get_working>>("get_working($self)", kGetWorkingDoc)
      .method<&clear_items<&AgentMemory::clear_working>>("clear_working($self)", kClearWorkingDoc)
      .method<&list_items<&AgentMemory::get_short_term>>("get_short_term($self)", kGetShortTermDoc)
      .method<&clear_items<&AgentMemory::clear_short_term>>("clear_short_term($self)", kClearShortTermDoc)
      .property<&has_memory>("has_memory", "Check if memory is configured for this session.");
}

}  // namespace binding::session
