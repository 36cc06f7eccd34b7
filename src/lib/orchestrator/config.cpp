// SubAgentConfig and AgentSlot: what a subagent runs, as records Python builds.
#include <optional>
#include <string>
#include <vector>

#include "lib/orchestrator/orchestrator.hpp"
#include "lib/orchestrator/records.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/raise.hpp"
#include "lib/settings/settings.hpp"
#include "platform/base/debug_form.hpp"

namespace binding::orchestrator {
namespace {

using Core = qavo::orchestrator::SubAgentConfig;

// Reads the arguments from `first` on (description, permissive, ...) into
// `c`, in signature order; false with the error set.
bool read_fields(const py::Args& a, std::size_t first, Core& c) {
  // Every argument is first read into a local, and `c` is written only after the last one has
  // converted. A bad argument therefore leaves `c` as it was.
  std::optional<std::string> description, parent_id, workspace;
  bool permissive = false;
  std::optional<std::vector<std::string>> deny, agent_dirs, skill_dirs;
  std::optional<std::uint64_t> max_steps, timeout_ms;
  if (!a.get(first, description)) return false;
  // A null pointer keeps the default of false, and integers such as 0 and 1 are refused along with
  // None.
  if (PyObject* v = a.raw(first + 1); v != nullptr) {
    if (!PyBool_Check(v)) {  // True or False only, not None
      py::raise_argument_error("permissive", py::mismatch(v, "bool"));
      return false;
    }
    // Comparing pointers is enough here, since Python has a single True object and the check above
    // has ruled out other types.
    permissive = v == Py_True;
  }
  // The offsets follow the signature strings in the type definitions below. With first = 2,
  // permissive_deny is argument 4 and skill_dirs is argument 10; with first = 3 both move up by
  // one. A parameter added or moved there must be moved here too. The chain stops at the first
  // failure, so the error set is that of the earliest bad argument.
  if (!a.get(first + 2, deny) || !a.get(first + 3, max_steps) || !a.get(first + 4, timeout_ms) ||
      !a.get(first + 5, parent_id) || !a.get(first + 6, workspace) || !a.get(first + 7, agent_dirs) ||
      !a.get(first + 8, skill_dirs))
    return false;
  std::optional<qavo::session_lane_queue::SessionQueueConfig> lane;
  // An omitted lane_config and an explicit None both leave the lane unset; anything else has to
  // convert to a QueueConfig record.
  if (PyObject* v = a.raw(first + 9); v != nullptr && v != Py_None) {
    auto rec = py::Class<settings::QueueConfig>::from(v);
    if (!rec) {
      py::raise_argument_error("lane_config", rec.error());
      return false;
    }
    lane = (*rec)->core;
  }
  // Description and workspace are assigned only when given, so otherwise the values from make
  // stay. The optional fields max_steps, timeout_ms and parent_id are assigned as they are, empty
  // or not.
  if (description) c.description = std::move(*description);
  c.permissive = permissive;
  // The with_ functions consume the config and return the changed one, hence the move out of `c`
  // and the assignment back.
  if (deny) c = std::move(c).with_permissive_deny(std::move(*deny));
  c.max_steps = max_steps;
  c.timeout_ms = timeout_ms;
  c.parent_id = std::move(parent_id);
  if (workspace) c.workspace = std::move(*workspace);
  if (agent_dirs) c = std::move(c).with_agent_dirs(std::move(*agent_dirs));
  if (skill_dirs) c = std::move(c).with_skill_dirs(std::move(*skill_dirs));
  if (lane) c = std::move(c).with_lane_config(std::move(*lane));
  return true;
}

// A limit of 5 gives Some(5) and an absent one gives None, so a limit of 0 stays distinct from no
// limit.
std::string steps_text(const std::optional<std::uint64_t>& steps) {
  return steps ? "Some(" + std::to_string(*steps) + ")" : "None";
}

// --- SubAgentConfig ---

std::optional<SubAgentConfigRecord> config_new(const py::Args& a) {
  std::string agent_type, prompt;
  // Both are plain strings rather than optionals, and the shared fields start right after them, at
  // argument 2.
  if (!a.get(0, agent_type) || !a.get(1, prompt)) return std::nullopt;
  SubAgentConfigRecord r{Core::make(std::move(agent_type), std::move(prompt))};
  if (!read_fields(a, 2, r.core)) return std::nullopt;
  return r;
}

// Booleans appear as lower-case true or false and the step limit as Some(5) or None, so the text
// is for reading and is not a Python expression that rebuilds the object.
PyObject* config_repr(SubAgentConfigRecord& r) {
  std::string text = "SubAgentConfig(agent_type=" + qavo::debug_quote(r.core.agent_type) +
                     ", permissive=" + (r.core.permissive ? "true" : "false") +
                     ", max_steps=" + steps_text(r.core.max_steps) + ")";
  return py::Convert<std::string>::to(text).release();
}

// A read-write property over a field of the core record, converted with Convert<T>.
template <auto Member>
struct CoreField {
  using T = decltype(std::declval<Core&>().*Member);

  // T is an lvalue reference, because decltype of a `.*` expression on an lvalue yields one; it is
  // stripped to select the right Convert. The value is converted anew on each read, so changing a
  // returned list does not change the record. Python code has to assign the whole list back.
  static PyObject* get(SubAgentConfigRecord& r) {
    return py::Convert<std::remove_cvref_t<T>>::to(r.core.*Member).release();
  }
  static bool set(SubAgentConfigRecord& r, PyObject* value) {
    // Conversion comes before the assignment, so a refused value leaves the field unchanged.
    auto v = py::Convert<std::remove_cvref_t<T>>::from(value);
    if (!v) {
      py::raise_argument_error("value", v.error());
      return false;
    }
    r.core.*Member = std::move(*v);
    return true;
  }
};

// Takes the place of CoreField's setter for this one field, so that assignment follows the same
// strict rule as the constructor: True or False, with an argument error for anything else.
bool set_permissive(SubAgentConfigRecord& r, PyObject* value) {
  if (!PyBool_Check(value)) {
    py::raise_argument_error("value", py::mismatch(value, "bool"));
    return false;
  }
  r.core.permissive = value == Py_True;
  return true;
}

// Wraps a copy of the stored config in a new Python object on each read, so edits to the returned
// object reach this record only when it is assigned back.
PyObject* get_lane(SubAgentConfigRecord& r) {
  if (!r.core.lane_config) Py_RETURN_NONE;
  // The Python type is requested before an instance is created, and a null type is passed on as a
  // failed read.
  if (settings::session_queue_config_type() == nullptr) return nullptr;
  return py::Class<settings::QueueConfig>::create(settings::QueueConfig{*r.core.lane_config}).release();
}

// None clears the lane, matching the constructor, where None means no lane. Another object must
// convert first, so a refused one leaves the old lane in place.
bool set_lane(SubAgentConfigRecord& r, PyObject* value) {
  if (value == Py_None) {
    r.core.lane_config.reset();
    return true;
  }
  auto rec = py::Class<settings::QueueConfig>::from(value);
  if (!rec) {
    py::raise_argument_error("value", rec.error());
    return false;
  }
  r.core.lane_config = (*rec)->core;
  return true;
}

// --- AgentSlot ---

constexpr const char* kSlotDoc =
    "Unified agent slot \u2014 used for both standalone subagents and team members.\n\n"
    "When `role` is None the slot describes a standalone subagent.\n"
    "Valid role values: \"lead\", \"worker\", \"reviewer\".";

std::optional<AgentSlotRecord> slot_new(const py::Args& a) {
  std::string agent_type, prompt;
  std::optional<std::string> role;
  if (!a.get(0, agent_type) || !a.get(1, prompt) || !a.get(2, role)) return std::nullopt;
  AgentSlotRecord r{qavo::orchestrator::AgentSlot::make(std::move(agent_type), std::move(prompt))};
  if (role) {
    // An unknown role is refused here, as Team.add_member refuses it, rather
    // than turning a misspelt "Lead" into a silent worker.
    r.core.role = qavo::team::role_from_text(*role);
    // The empty role has already been written to `r`, but `r` is local and is dropped with this
    // return.
    if (!r.core.role) {
      py::raise_value_error("Invalid role '" + *role + "'. Expected: lead, worker, reviewer");
      return std::nullopt;
    }
  }
  // Role takes argument 2, so the shared fields start at 3 and lane_config is argument 12, against
  // 11 for SubAgentConfig.
  if (!read_fields(a, 3, r.core.config)) return std::nullopt;
  return r;
}

// Reads everything but the role from the nested config. A role is quoted inside Some(...), while a
// standalone slot shows a bare None.
PyObject* slot_repr(AgentSlotRecord& r) {
  const auto& c = r.core.config;
  std::string role = r.core.role
                         ? "Some(" + qavo::debug_quote(std::string(qavo::team::to_text(*r.core.role))) + ")"
                         : "None";
  std::string text = "AgentSlot(agent_type=" + qavo::debug_quote(c.agent_type) + ", role=" + role +
                     ", permissive=" + (c.permissive ? "true" : "false") +
                     ", max_steps=" + steps_text(c.max_steps) + ")";
  return py::Convert<std::string>::to(text).release();
}

}  // namespace

// The order of names in the signature string fixes the argument indexes used by config_new and
// read_fields. Most properties go through CoreField; permissive has its own setter, and
// lane_config its own getter and setter, because its Python form is a wrapped record.
PyTypeObject* subagent_config_type() {
  return py::Class<SubAgentConfigRecord>::get_or_build([] {
    return py::ClassDef<SubAgentConfigRecord>(
               "SubAgentConfig",
               "(agent_type, prompt, description=None, permissive=False, permissive_deny=None, "
               "max_steps=None, "
               "timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, skill_dirs=None, "
               "lane_config=None)",
               "SubAgent configuration for orchestrator.")
        .init<&config_new>()
        .property<&CoreField<&Core::agent_type>::get, &CoreField<&Core::agent_type>::set>("agent_type",
                                                                                          nullptr)
        .property<&CoreField<&Core::description>::get, &CoreField<&Core::description>::set>("description",
                                                                                            nullptr)
        .property<&CoreField<&Core::prompt>::get, &CoreField<&Core::prompt>::set>("prompt", nullptr)
        .property<&CoreField<&Core::permissive>::get, &set_permissive>("permissive", nullptr)
        .property<&CoreField<&Core::permissive_deny>::get, &CoreField<&Core::permissive_deny>::set>(
            "permissive_deny", nullptr)
        .property<&CoreField<&Core::max_steps>::get, &CoreField<&Core::max_steps>::set>("max_steps", nullptr)
        .property<&CoreField<&Core::timeout_ms>::get, &CoreField<&Core::timeout_ms>::set>("timeout_ms",
                                                                                          nullptr)
        .property<&CoreField<&Core::parent_id>::get, &CoreField<&Core::parent_id>::set>("parent_id", nullptr)
        .property<&CoreField<&Core::workspace>::get, &CoreField<&Core::workspace>::set>("workspace", nullptr)
        .property<&CoreField<&Core::agent_dirs>::get, &CoreField<&Core::agent_dirs>::set>("agent_dirs",
                                                                                          nullptr)
        .property<&CoreField<&Core::skill_dirs>::get, &CoreField<&Core::skill_dirs>::set>("skill_dirs",
                                                                                          nullptr)
        .property<&get_lane, &set_lane>("lane_config", nullptr)
        .repr<&config_repr>();
  });
}

// Registers a constructor and a repr but no properties, so Python code supplies a slot's values
// when it builds one. The signature is SubAgentConfig's with role inserted third, which is why
// slot_new passes a different starting index.
PyTypeObject* agent_slot_type() {
  return py::Class<AgentSlotRecord>::get_or_build([] {
    return py::ClassDef<AgentSlotRecord>(
               "AgentSlot",
               "(agent_type, prompt, role=None, description=None, permissive=False, permissive_deny=None, "
               "max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, "
               "skill_dirs=None, lane_config=None)",
               kSlotDoc)
        .init<&slot_new>()
        .repr<&slot_repr>();
  });
}

}  // namespace binding::orchestrator
