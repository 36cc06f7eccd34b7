// SessionOptions: a plain mutable record of per-session overrides. Setting a
// property checks only the Python type; nothing is connected or read until a
// session is opened from it.
#include "lib/options/session_options.hpp"

#include <string>

#include "lib/options/conversion.hpp"
#include "lib/options/supervisor.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/raise.hpp"
#include "lib/settings/fields.hpp"
#include "lib/settings/settings.hpp"
#include "platform/base/debug_form.hpp"

namespace binding::options {
namespace {

using R = SessionOptionsRecord;
using settings::get_f32;
using settings::set_f32;
using settings::switch_text;

// Implements the Python class SessionOptions as a record that callers fill in step by step.
// Assignments go through setters that check and store a value, and the two add methods append
// inline skills in call order. Nothing is acted on here: to_core_session_options later reads the
// same record under a shared borrow and decides what the stored objects mean. The setters written
// here return false with the Python error set and leave the old value in place on failure. Store
// and provider objects are kept by reference, whereas queue settings and the plugin list are
// copied in and out.
std::optional<R> options_new(const py::Args&) { return R{}; }

// The object properties: whatever was assigned, or None.
template <py::Ref R::*Member>
PyObject* get_object(R& rec) {
  // An empty Ref stands for "not set" and reads as None. Otherwise the caller gets a reference of
  // its own, since the record keeps the one it holds.
  const py::Ref& obj = rec.*Member;
  return obj ? Py_NewRef(obj.get()) : py::none();
}
// Accepts an object of whatever class and cannot fail. The class is looked at only during
// conversion, where a store or provider of another class is ignored. So a wrong object assigned to
// session_store raises nothing, and the session simply gets no store from it.
template <py::Ref R::*Member>
bool set_object(R& rec, PyObject* value) {
  // None is stored as an empty Ref, not as a reference to None, because the conversion and the
  // repr test the Ref itself to see whether something was set.
  rec.*Member = value == Py_None ? py::Ref() : py::Ref::borrow(value);
  return true;
}

// Only a transport object or None: any other object would leave the session
// unsupervised without a word.
bool set_vtq_transport(R& rec, PyObject* value) {
  // None skips the class check and goes on to set_object, which clears the field. The check comes
  // before the store, so after a TypeError the earlier transport is still in place.
  if (value != Py_None && !is_supervisor_transport(value)) {
    py::raise_type_error(
        "argument 'value': expected a StdioTransport, HttpTransport, WebSocketTransport or "
        "UnixSocketTransport (or None), got '" +
        py::type_name(value) + "'");
    return false;
  }
  return set_object<&R::vtq_transport>(rec, value);
}

// Returns a new list on each read, holding the same plugin objects. Changing that list does not
// reach the record: opts.plugins.append(p) has no effect on the session, while opts.plugins = [p]
// does.
PyObject* get_plugins(R& rec) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(rec.plugins.size())));
  if (!list) return nullptr;
  // PyList_SET_ITEM takes over one reference per slot, so each entry gets a new one; without
  // Py_NewRef the list and the record would both release the same reference.
  for (std::size_t i = 0; i < rec.plugins.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(rec.plugins[i].get()));
  return list.release();
}
// Replaces the whole list or nothing. Only the container is converted here; the class of the
// entries is not checked, and the conversion to core options later skips an unknown one with a
// warning.
bool set_plugins(R& rec, PyObject* value) {
  auto items = py::Convert<std::vector<PyObject*>>::from(value);
  if (!items) {
    py::raise_argument_error("value", items.error());
    return false;
  }
  // The converted items are raw pointers, so they are wrapped in Refs that the record can keep
  // once the caller's sequence is gone. Collecting them in a local vector first leaves the old
  // plugins untouched until the new set is complete.
  std::vector<py::Ref> plugins;
  plugins.reserve(items->size());
  for (PyObject* item : *items) plugins.push_back(py::Ref::borrow(item));
  rec.plugins = std::move(plugins);
  return true;
}

// The queue settings are copied in and out, so neither side sees the other's changes.
PyObject* get_queue_config(R& rec) {
  if (!rec.queue_config) return py::none();
  // Makes a new Python object from a copy of the settings, so opts.queue_config is a different
  // object on each read. To change a setting, edit the object and assign it back. The class it
  // needs is built by session_options_type before SessionOptions itself.
  return py::Class<settings::QueueConfig>::create(settings::QueueConfig{*rec.queue_config}).release();
}
// None removes the settings, and the conversion then does not call with_queue_config at all. An
// object of another class raises a TypeError that names the argument "value", and the stored
// settings stay.
bool set_queue_config(R& rec, PyObject* value) {
  if (value == Py_None) {
    rec.queue_config.reset();
    return true;
  }
  auto config = to_core_queue_config(value, "value");
  if (!config) return false;
  // config is the optional result of the conversion; once it is known to be filled, its content is
  // moved into the record's own optional.
  rec.queue_config = std::move(*config);
  return true;
}

// One body for add_persona and add_instruction: the template argument is the function that gives
// the entry its kind. Both arguments are read before anything is appended, so a bad one leaves the
// list unchanged. Names are not compared here. Adding "a" twice stores two entries; on conversion
// the later one replaces the earlier in the skill registry, but both are added to prompt_skills,
// in order.
template <InlineSkill (*Make)(std::string, std::string)>
PyObject* add_inline_skill(R& rec, const py::Args& a) {
  std::string name, content;
  if (!a.get(0, name) || !a.get(1, content)) return nullptr;
  rec.inline_skills.push_back(Make(std::move(name), std::move(content)));
  return py::none();
}
// The kind text must stay exactly "persona": with_inline_skills compares against it and treats any
// other text as an instruction, so a changed spelling would turn personas into instructions
// without an error.
InlineSkill persona(std::string name, std::string content) {
  return {std::move(name), "persona", std::move(content)};
}
// This text is not compared anywhere in the conversion; it becomes an instruction because it
// differs from "persona".
InlineSkill instruction(std::string name, std::string content) {
  return {std::move(name), "instruction", std::move(content)};
}

// Shows only whether a value is set, which keeps the contents of stores, providers and queue
// settings out of the repr.
std::string some_or_none(bool set) { return set ? "Some(...)" : "None"; }

// Shows a selection of the fields, so two records with equal text may still differ, for instance
// in temperature or plugins. Inline skills appear as a count: after one add_persona and two
// add_instruction calls the form ends with "inline_skills=3)".
PyObject* options_repr(R& rec) {
  return py::to_py("SessionOptions(model=" + qavo::debug_text(rec.model) +
                   ", builtin_skills=" + std::string(switch_text(rec.builtin_skills)) +
                   ", queue_config=" + some_or_none(rec.queue_config.has_value()) +
                   ", auto_compact=" + std::string(switch_text(rec.auto_compact)) +
                   ", memory_store=" + some_or_none(bool(rec.memory_store)) +
                   ", session_store=" + some_or_none(bool(rec.session_store)) +
                   ", security_provider=" + some_or_none(bool(rec.security_provider)) +
                   ", inline_skills=" + std::to_string(rec.inline_skills.size()) + ")");
}

}  // namespace

// Fails before building anything if the queue class cannot be built, so get_queue_config can count
// on that class whenever a SessionOptions object exists. The conversion also calls this getter
// first, before it looks at the object it was given.
PyTypeObject* session_options_type() {
  using B = py::Borrow;
  // Reading queue_config makes a SessionQueueConfig.
  if (settings::session_queue_config_type() == nullptr) return nullptr;
  return py::Class<R>::get_or_build([] {
    // Registering init is what lets Python construct this class, unlike the result classes. The
    // two add methods borrow the record exclusively because they change its list, while the
    // conversion holds a shared borrow as it reads. Plain values are bound as fields; properties
    // are used where a value needs its own getter and setter, as for held objects, copied
    // settings, f32 numbers, session_id and workspace. A new option must also be copied in the
    // conversion, or setting it has no effect on the session.
    return py::ClassDef<R>("SessionOptions", "()",
                           "Per-session configuration options.\n\n"
                           "Pass to `agent.session(workspace, options)` to override defaults.")
        .init<&options_new>()
        .method<&add_inline_skill<&persona>, B::Exclusive>(
            "add_persona($self, name, content)",
            "Register a persona skill programmatically.\n\n"
            "Personas replace the default role section of the system prompt.\n"
            "Only one persona is active at a time (last registered wins).\n\n"
            "Args:\n"
            "    name: Unique skill name (kebab-case recommended, e.g. \"python-expert\")\n"
            "    content: System prompt content for this persona")
        .method<&add_inline_skill<&instruction>, B::Exclusive>(
            "add_instruction($self, name, content)",
            "Register an instruction skill programmatically.\n\n"
            "Instructions are injected into the system prompt at session start.\n"
            "Use this instead of skill files for simple, one-off guidance.\n\n"
            "Args:\n"
            "    name: Unique skill name (kebab-case recommended, e.g. \"type-hints\")\n"
            "    content: Markdown content describing the instruction")
        .field<&R::model>("model", "Override the default model. Format: \"provider/model\".")
        .field<&R::builtin_skills>("builtin_skills", "Enable built-in skills.")
        .field<&R::skill_dirs>("skill_dirs", "Extra directories to scan for skill files.")
        .field<&R::agent_dirs>("agent_dirs", "Extra directories to scan for agent files.")
        .property<&get_queue_config, &set_queue_config>(
            "queue_config", "Optional queue configuration for lane-based tool execution.")
        .field<&R::auto_compact>("auto_compact", "Enable auto-compaction when context window fills up.")
        .property<&get_f32<&R::auto_compact_threshold>, &set_f32<&R::auto_compact_threshold>>(
            "auto_compact_threshold", "Context usage threshold (0.0–1.0) to trigger auto-compaction.")
        .property<&get_object<&R::memory_store>, &set_object<&R::memory_store>>(
            "memory_store",
            "Long-term memory store backend.\n\n"
            "Assign a ``FileMemoryStore`` instance:\n\n"
            ".. code-block:: python\n\n"
            "    opts.memory_store = FileMemoryStore('./memory')")
        .property<&get_object<&R::session_store>, &set_object<&R::session_store>>(
            "session_store",
            "Session persistence store backend.\n\n"
            "Assign a ``FileSessionStore`` or ``MemorySessionStore`` instance:\n\n"
            ".. code-block:: python\n\n"
            "    opts.session_store = FileSessionStore('./sessions')  # persists to disk\n"
            "    opts.session_store = MemorySessionStore()           # ephemeral")
        .property<&get_object<&R::security_provider>, &set_object<&R::security_provider>>(
            "security_provider",
            "Security provider.\n\n"
            "Assign a ``DefaultSecurityProvider`` to enable taint tracking and output sanitisation:\n\n"
            ".. code-block:: python\n\n"
            "    opts.security_provider = DefaultSecurityProvider()")
        .property<&get_plugins, &set_plugins>(
            "plugins", "Plugins to mount onto this session (``AgenticSearch``, ``AgenticParse``).")
        .field<&R::role>("role",
                         "Custom role/identity prepended before the core agentic prompt.\n"
                         "Example: \"You are a senior Python developer specializing in FastAPI.\"")
        .field<&R::guidelines>("guidelines",
                               "Custom coding guidelines appended after the core prompt.\n"
                               "Example: \"Always use type hints. Follow PEP 8.\"")
        .field<&R::response_style>("response_style",
                                   "Custom response style (replaces default Response Format section).")
        .field<&R::extra>("extra", "Freeform extra instructions appended at the end.")
        .field<&R::max_tool_rounds>("max_tool_rounds",
                                    "Override maximum number of tool-call rounds for this session.")
        .field<&R::planning>("planning", "Enable planning mode (default: False).")
        .field<&R::goal_tracking>("goal_tracking", "Enable goal tracking (default: False).")
        .field<&R::max_parse_retries>("max_parse_retries",
                                      "Max consecutive parse errors before abort (default: 2).")
        .field<&R::tool_timeout_ms>("tool_timeout_ms", "Per-tool execution timeout in milliseconds.")
        .field<&R::circuit_breaker_threshold>("circuit_breaker_threshold",
                                              "Max LLM API failures before abort (default: 3).")
        .property<&get_f32<&R::temperature>, &set_f32<&R::temperature>>(
            "temperature",
            "Sampling temperature (0.0–1.0). Overrides the provider default.\n"
            "Only applied when ``model`` is also set.")
        .field<&R::thinking_budget>("thinking_budget",
                                    "Extended thinking token budget. Enables chain-of-thought reasoning.\n"
                                    "Only applied when ``model`` is also set.")
        .field<&R::continuation_enabled>("continuation_enabled",
                                         "Enable or disable continuation injection (default: True).")
        .field<&R::max_continuation_turns>("max_continuation_turns",
                                           "Maximum continuation injections per execution (default: 3).")
        .property<&settings::get_member<&R::session_id>, &settings::set_os_text<&R::session_id, "value">>(
            "session_id", "Session ID (auto-generated if not set). Set to save and resume sessions by name.")
        .property<&settings::get_member<&R::workspace>, &settings::set_os_text<&R::workspace, "value">>(
            "workspace",
            "Workspace a resumed session must have been saved on: resume_session refuses a stored\n"
            "session whose workspace is another directory.")
        .field<&R::auto_save>("auto_save", "Automatically save the session after each turn (default: False).")
        .property<&get_object<&R::vtq_transport>, &set_vtq_transport>(
            "vtq_transport", "VTQ transport configuration for external agent supervision.")
        .repr<&options_repr>();
  });
}

}  // namespace binding::options
