// Session.register_hook, unregister_hook and hook_count, and the handler
// through which the session's hook engine calls a Python callable.
//
// The engine calls a handler on its own handler pool, never on a runtime worker,
// and stops waiting after the hook's timeout_ms: a callable that waits for the
// GIL or hangs costs the firing its time limit and holds no worker.
#include "lib/session/hook_methods.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/agent_session.hpp"
#include "api/session_hooks.hpp"
#include "hooks/hook_engine.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/gil.hpp"
#include "lib/py/json.hpp"
#include "lib/py/os_text.hpp"
#include "lib/py/raise.hpp"
#include "platform/json/write.hpp"
#include "platform/trace/log.hpp"

namespace binding::session {
namespace {

using qavo::hooks::HookAction;
using qavo::hooks::HookEvent;
using qavo::hooks::HookEventType;
using qavo::hooks::HookResponse;

// The reply a callable's return value stands for; anything unexpected is
// the plain continue reply. Needs the GIL.
HookResponse parse_py_hook_response(PyObject* result) {
  HookResponse reply;
  if (!PyDict_Check(result)) return reply;
  PyObject* action = PyDict_GetItemString(result, "action");
  if (action == nullptr || !PyUnicode_Check(action)) return reply;
  const char* name = PyUnicode_AsUTF8(action);
  if (name == nullptr) {
    PyErr_Clear();
    return reply;
  }
  const std::string_view a(name);
  if (a == "skip") {
    reply.action = HookAction::Skip;
  } else if (a == "block") {
    reply.action = HookAction::Block;
    reply.reason = "Blocked by hook";
    if (PyObject* reason = PyDict_GetItemString(result, "reason");
        reason != nullptr && PyUnicode_Check(reason)) {
      if (auto text = py::Convert<std::string>::from(reason)) reply.reason = std::move(*text);
    }
  } else if (a == "retry") {
    reply.action = HookAction::Retry;
    reply.delay_ms = 1000;
    if (PyObject* delay = PyDict_GetItemString(result, "delay_ms"); delay != nullptr && PyLong_Check(delay)) {
      if (auto ms = py::uint_from(delay, UINT64_MAX)) reply.delay_ms = *ms;
    }
  }
  PyErr_Clear();  // a refused reason or delay leaves nothing pending
  return reply;
}

// A Python callable as a hook handler: the event goes in as the dict
// json.loads makes of its JSON text. A failure anywhere is the plain
// continue reply; a callable that raises says so in a warning, since the
// call it was meant to judge runs all the same. The reply never carries a
// replacement value.
class PythonCallbackHandler final : public qavo::hooks::HookHandler {
 public:
  PythonCallbackHandler(std::string hook_id, PyObject* callable)
      : hook_id_(std::move(hook_id)), callable_(callable) {}

  HookResponse handle(const HookEvent& event) override {
    // A call that comes once the interpreter is shutting down or gone is not
    // made: taking the GIL then would end or crash the thread.
    if (!Py_IsInitialized() || py::interpreter_finalizing()) return {};
    const std::string text = qavo::json::dump(event);  // before the GIL: no Python needed
    py::Gil gil;
    py::Ref dict = py::from_json_text(text);
    if (!dict) {
      PyErr_Clear();
      return {};
    }
    py::Ref result;
    try {
      result = py::Ref::steal(PyObject_CallOneArg(callable_.get(), dict.get()));
    } catch (abi::__forced_unwind&) {
      // The interpreter is shutting down and ends this thread as it asks
      // for the GIL back: nothing of Python may be touched on the way out.
      (void)dict.release();
      gil.abandon();
      throw;
    }
    if (!result) {
      const auto event_name = json_names(HookEventType{})[static_cast<std::size_t>(event.event_type())];
      qavo::trace::warn("Hook '{}' raised on {} ({}); going on as if it had answered continue", hook_id_,
                        event_name, py::take_error_text());
      return {};
    }
    return parse_py_hook_response(result.get());
  }

 private:
  std::string hook_id_;
  py::SharedRef callable_;  // dropped on any thread
};

constexpr const char* kInvalidEventType =
    "Invalid hook event type: '{}'. Expected one of: pre_tool_use, post_tool_use, generate_start, "
    "generate_end, "
    "session_start, session_end, skill_load, skill_unload, pre_prompt, post_response, on_error";

std::optional<HookEventType> parse_event_type(std::string_view name) {
  const auto names = json_names(HookEventType{});
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<HookEventType>(i);
  return std::nullopt;
}

// dict[key] converted into `out` when present; false with the error raised
// (TypeError, or OverflowError for an integer out of range).
template <class T>
bool dict_value(PyObject* dict, const char* argument, const char* key, T& out) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr) return true;
  auto c = py::Convert<T>::from(v);
  if (!c) {
    py::raise_argument_error(std::string(argument) + "[\"" + key + "\"]", c.error());
    return false;
  }
  out = std::move(*c);
  return true;
}

// A matcher field: a present value must be a str (None included).
bool matcher_text(PyObject* dict, const char* key, std::optional<std::string>& field) {
  std::string text;
  if (PyDict_GetItemString(dict, key) == nullptr) return true;
  if (!dict_value(dict, "matcher", key, text)) return false;
  field = std::move(text);
  return true;
}

bool read_matcher(PyObject* dict, qavo::hooks::HookMatcher& m) {
  return matcher_text(dict, "tool", m.tool) && matcher_text(dict, "path_pattern", m.path_pattern) &&
         matcher_text(dict, "command_pattern", m.command_pattern) &&
         matcher_text(dict, "session_id", m.session_id) && matcher_text(dict, "skill", m.skill);
}

bool read_config(PyObject* dict, qavo::hooks::HookConfig& c) {
  if (PyObject* v = PyDict_GetItemString(dict, "async_execution"); v != nullptr && !PyBool_Check(v)) {
    py::raise_type_error("argument 'config[\"async_execution\"]': expected a bool");
    return false;
  }
  return dict_value(dict, "config", "priority", c.priority) &&
         dict_value(dict, "config", "timeout_ms", c.timeout_ms) &&
         dict_value(dict, "config", "async_execution", c.async_execution) &&
         dict_value(dict, "config", "max_retries", c.max_retries);
}

PyObject* register_hook(PySession& self, const py::Args& a) {
  std::string id;
  std::string type_name;
  std::optional<py::Dict> matcher;
  std::optional<py::Dict> config;
  if (!a.get(0, id) || !a.get(1, type_name) || !a.get(2, matcher) || !a.get(3, config) ||
      !py::check_os_text("hook_id", id))
    return nullptr;
  const auto type = parse_event_type(type_name);
  if (!type) return py::raise_value_error(fmt::format(kInvalidEventType, type_name));
  qavo::hooks::Hook hook{std::move(id), *type, std::nullopt, {}};
  if (matcher) {
    qavo::hooks::HookMatcher m;
    if (!read_matcher(matcher->obj, m)) return nullptr;
    hook = std::move(hook).with_matcher(std::move(m));
  }
  if (config && !read_config(config->obj, hook.config)) return nullptr;
  PyObject* handler = a.given(4) ? a.raw(4) : Py_None;
  const std::string key = hook.id;
  self.session->hooks().register_hook(std::move(hook));
  if (handler != Py_None)
    self.session->hooks().register_handler(key, std::make_shared<PythonCallbackHandler>(key, handler));
  Py_RETURN_NONE;
}

PyObject* unregister_hook(PySession& self, const py::Args& a) {
  std::string id;
  if (!a.get(0, id)) return nullptr;
  self.session->hooks().unregister_handler(id);
  return py::Convert<bool>::to(self.session->hooks().unregister_hook(id).has_value()).release();
}

PyObject* hook_count(PySession& self) {
  return py::Convert<std::uint64_t>::to(self.session->hooks().count()).release();
}

constexpr const char* kRegisterHookDoc =
    "Register a hook for lifecycle event interception.\n\n"
    "Args:\n"
    "    hook_id: Unique hook identifier (a second registration replaces the first)\n"
    "    event_type: One of pre_tool_use, post_tool_use, generate_start, generate_end,\n"
    "        session_start, session_end, skill_load, skill_unload, pre_prompt,\n"
    "        post_response, on_error\n"
    "    matcher: Optional dict with \"tool\", \"path_pattern\", \"command_pattern\",\n"
    "        \"session_id\" and \"skill\" (str each)\n"
    "    config: Optional dict with \"priority\" (int, lower first, default 100),\n"
    "        \"timeout_ms\" (int, default 30000), \"async_execution\" (bool, default False)\n"
    "        and \"max_retries\" (int, default 0)\n"
    "    handler: Optional callable taking the event dict {\"event_type\", \"payload\"} and\n"
    "        returning None or a dict: {\"action\": \"skip\"}, {\"action\": \"block\", \"reason\": str}\n"
    "        or {\"action\": \"retry\", \"delay_ms\": int}; anything else continues";

}  // namespace

py::ClassDef<PySession> add_hook_methods(py::ClassDef<PySession> def) {
  return std::move(def)
      .method<&register_hook>(
          "register_hook($self, hook_id, event_type, matcher=None, config=None, handler=None)",
          kRegisterHookDoc)
      .method<&unregister_hook>("unregister_hook($self, hook_id)",
                                "Unregister a hook by ID.\n\nReturns True if the hook was found and removed, "
                                "False otherwise.")
      .method<&hook_count>("hook_count($self)", "Get the number of registered hooks.");
}

}  // namespace binding::session
