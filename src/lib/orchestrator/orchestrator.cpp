// Orchestrator: one core AgentOrchestrator driven from Python. Calls on one
// object take turns through its lock, held for the core operation; wait_all
// alone takes no turn, so that it never holds up the object's other calls
// (a cancel_subagent from another thread among them) while it polls.
#include "lib/orchestrator/orchestrator.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/agent/agent.hpp"
#include "lib/orchestrator/records.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/json.hpp"
#include "lib/py/raise.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/team/records.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace binding::orchestrator {
namespace {

namespace core = qavo::orchestrator;
namespace rt = qavo::rt;
using SharedOrchestrator = std::shared_ptr<core::AgentOrchestrator>;

constexpr const char* kCreateDoc =
    "Create a new orchestrator.\n\nArgs:\n    agent: Optional `Agent` instance. When provided, spawned "
    "SubAgents\n"
    "           execute real LLM calls using the agent's configuration.\n"
    "           When omitted, SubAgents run in placeholder mode.";
constexpr const char* kSpawnDoc =
    "Spawn a subagent from a unified `AgentSlot` declaration.\n\n"
    "Convenience wrapper over `spawn_subagent` that accepts the unified slot\n"
    "type.  The `role` field is ignored for standalone spawning \u2014 use\n"
    "`run_team` for team-based workflows.";
constexpr const char* kRunTeamDoc =
    "Run a goal through a Lead \u2192 Worker \u2192 Reviewer team built from AgentSlots.\n\n"
    "Requires the orchestrator to be created with `create(agent=...)` \u2014 returns\n"
    "an error if no backing Agent is configured.  Each slot's `role` field\n"
    "determines its position in the team; slots without a role default to Worker.\n\n"
    "Returns a `TeamRunResult` with `done_tasks`, `rejected_tasks`, and `rounds`.";
constexpr const char* kPendingDoc =
    "Return any external tasks currently waiting for the given SubAgent.\n\n"
    "Each item is a dict with keys: `task_id`, `command_type`, `payload` (JSON string), `lane`.\n"
    "Returns an empty list when no tasks are pending or the SubAgent is not found.";
constexpr const char* kCompleteDoc =
    "Complete an external task dispatched to a remote worker.\n\n"
    "Returns `True` if the task was found and completed, `False` if no\n"
    "session with the given `subagent_id` is currently registered.\n\n"
    "`result` should be a JSON-serializable object or `None`.";

// Runs `op(orchestrator)` in the object's turn.
template <class Op>
auto in_turn(const OrchestratorRecord& self, Op op) {
  using Task = decltype(op(std::declval<core::AgentOrchestrator&>()));
  // The shared pointers are copied out of the record, so the orchestrator and its lock live on
  // even if the record goes first. This is a coroutine lambda: its captures sit in the closure and
  // not in the coroutine frame, so the closure must stay alive until the task it made has
  // finished.
  return [core = self.core, lock = self.lock, op = std::move(op)]() mutable -> Task {
    auto turn = co_await lock->lock();
    // `op` only makes a task; it is awaited here, while `turn` is still in scope. Handing that
    // task back without awaiting it would release the lock before the core operation had run.
    co_return co_await op(*core);
  };
}

// Static factory. An omitted `agent` and an explicit None take the same path and leave
// `core_agent` empty, which selects the core's default constructor below.
PyObject* create(const py::Args& a) {
  PyObject* agent = a.raw(0);
  std::shared_ptr<const qavo::api::Agent> core_agent;
  if (agent != nullptr && agent != Py_None) {
    core_agent = agent::core_agent(agent);
    // An empty pointer here means the object is not an Agent. It is refused, so that a wrong
    // argument never quietly gives an orchestrator without one.
    if (!core_agent) return py::raise_argument_error("agent", py::mismatch(agent, "Agent"));
  }
  if (orchestrator_type() == nullptr) return nullptr;
  auto orch = core_agent ? std::make_shared<core::AgentOrchestrator>(std::move(core_agent))
                         : std::make_shared<core::AgentOrchestrator>();
  // Each object gets a mutex of its own, so calls on two orchestrators never wait for each other,
  // even when both were created from the same agent.
  return py::Class<OrchestratorRecord>::create(
             OrchestratorRecord{std::move(orch), std::make_shared<rt::Mutex<>>()})
      .release();
}

// Points `out` at the record inside argument `i` without copying it. The pointer is borrowed from
// the Python object, so it is good only while the caller's arguments are held; the spawn methods
// copy `core` out of it before they start a task. On false the Python error is set and `out` is
// untouched.
template <class Record>
bool read_record(const py::Args& a, std::size_t i, const char* name, Record*& out) {
  auto r = py::Class<Record>::from(a.raw(i));
  if (!r) {
    py::raise_argument_error(name, r.error());
    return false;
  }
  out = *r;
  return true;
}

PyObject* spawn_subagent(OrchestratorRecord& self, const py::Args& a) {
  SubAgentConfigRecord* config = nullptr;
  if (!read_record(a, 0, "config", config)) return nullptr;
  runtime::end_children_at_exit();  // the subagent's tools must not outlive the interpreter
  // The lambda owns a copy of the config, so the task never reads the Python object's record. A
  // failure reaches Python with the prefix in front of it, and `handle` is then empty with the
  // error already set.
  auto handle = py::call_blocking_result(
      "Spawn failed: ",
      in_turn(self, [c = config->core](core::AgentOrchestrator& o) { return o.spawn_subagent(c); }));
  if (!handle) return nullptr;
  return make_handle(std::move(*handle));
}

// Takes the same route as spawn_subagent, but copies an AgentSlot and calls the core's `spawn`
// with it.
PyObject* spawn(OrchestratorRecord& self, const py::Args& a) {
  AgentSlotRecord* slot = nullptr;
  if (!read_record(a, 0, "slot", slot)) return nullptr;
  runtime::end_children_at_exit();
  auto handle = py::call_blocking_result(
      "Spawn failed: ", in_turn(self, [s = slot->core](core::AgentOrchestrator& o) { return o.spawn(s); }));
  if (!handle) return nullptr;
  return make_handle(std::move(*handle));
}

// Copies of the slots' records, in sequence order.
bool read_slots(PyObject* obj, std::vector<core::AgentSlot>& out) {
  // `items` owns the fast sequence behind the raw item pointer taken below, so it has to stay in
  // scope for the whole loop. An empty sequence is accepted and leaves `out` empty; it is then up
  // to the core what a run without slots does.
  auto items = py::sequence_items(obj);
  // The comma expression throws away the null pointer from raise_argument_error and returns false,
  // with the error set.
  if (!items) return py::raise_argument_error("slots", items.error()), false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items->get());
  PyObject** all = PySequence_Fast_ITEMS(items->get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto slot = py::Class<AgentSlotRecord>::from(all[i]);
    // One wrong element refuses the whole argument. Slots read before it stay in `out`, so a
    // caller must not use the vector after false.
    if (!slot) return py::raise_argument_error("slots", slot.error()), false;
    out.push_back((*slot)->core);
  }
  return true;
}

// Holds the orchestrator's turn for the whole team run.
PyObject* run_team(OrchestratorRecord& self, const py::Args& a) {
  std::string goal, workspace;
  std::vector<core::AgentSlot> slots;
  // The conversions run left to right and stop at the first failure, so only one Python error is
  // ever set and no later argument is looked at.
  if (!a.get(0, goal) || !a.get(1, workspace) || !read_slots(a.raw(2), slots)) return nullptr;
  runtime::end_children_at_exit();
  // As the turn is kept until the run ends, another thread's call on this object, cancel_subagent
  // included, waits that long; wait_all does not, since it takes no turn.
  auto result = py::call_blocking_result("Team run failed: ",
                                         in_turn(self, [goal, workspace, slots](core::AgentOrchestrator& o) {
                                           return o.run_team(goal, workspace, slots);
                                         }));
  if (!result) return nullptr;
  return binding::team::make_run_result(std::move(*result));
}

PyObject* active_count(OrchestratorRecord& self) {
  // This core call gives a bare count and has no error of its own to prefix, hence call_blocking
  // and not call_blocking_result. An empty `n` means that the call itself failed, with the Python
  // error set.
  auto n = py::call_blocking(in_turn(self, [](core::AgentOrchestrator& o) { return o.active_count(); }));
  if (!n) return nullptr;
  return py::Convert<std::uint64_t>::to(*n).release();
}

PyObject* list_subagents(OrchestratorRecord& self) {
  auto infos =
      py::call_blocking(in_turn(self, [](core::AgentOrchestrator& o) { return o.list_subagents(); }));
  if (!infos) return nullptr;
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& info : *infos) {
    py::Ref item = py::Ref::steal(make_info(std::move(info)));
    // PyList_Append takes a reference of its own, so `item` can drop its one at the end of each
    // round. On an early return `list` frees what was gathered so far, and Python never sees a
    // partial list.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* get_subagent_info(OrchestratorRecord& self, const py::Args& a) {
  std::string id;
  if (!a.get(0, id)) return nullptr;
  auto info =
      py::call_blocking(in_turn(self, [id](core::AgentOrchestrator& o) { return o.get_subagent_info(id); }));
  if (!info) return nullptr;
  // There are two layers to tell apart: an empty `info` is a failed call with the error set, while
  // an empty `*info` means the core has nothing for this id, which becomes None and raises
  // nothing.
  if (!*info) Py_RETURN_NONE;
  return make_info(std::move(**info));
}

// A list of (id, value) tuples, in the map's order.
template <class Map, class Make>
PyObject* pairs(const Map& map, Make make) {
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [id, value] : map) {
    py::Ref key = py::Convert<std::string>::to(id);
    py::Ref v = py::Ref::steal(make(value));
    if (!key || !v) return nullptr;
    // PyTuple_Pack adds its own references to both objects, so `key` and `v` still release theirs.
    py::Ref tuple = py::Ref::steal(PyTuple_Pack(2, key.get(), v.get()));
    if (!tuple || PyList_Append(list.get(), tuple.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* get_active_activities(OrchestratorRecord& self) {
  auto map =
      py::call_blocking(in_turn(self, [](core::AgentOrchestrator& o) { return o.get_active_activities(); }));
  if (!map) return nullptr;
  return pairs(*map, [](const core::SubAgentActivity& a) { return make_activity(a); });
}

PyObject* get_all_states(OrchestratorRecord& self) {
  auto map = py::call_blocking(in_turn(self, [](core::AgentOrchestrator& o) { return o.get_all_states(); }));
  if (!map) return nullptr;
  return pairs(*map,
               [](const core::SubAgentState& s) { return py::Convert<std::string>::to(s.text()).release(); });
}

// The core method is a template argument, so pause, resume and cancel share one body and differ
// only in `Op` and the error prefix. Success carries no value and becomes None. The request goes
// through in_turn, so it waits behind a call that holds this object's turn.
template <qavo::rt::Task<qavo::Result<void>> (core::AgentOrchestrator::*Op)(std::string)>
PyObject* control(OrchestratorRecord& self, const py::Args& a, const char* prefix) {
  std::string id;
  if (!a.get(0, id)) return nullptr;
  auto sent = py::call_blocking_result(
      prefix, in_turn(self, [id](core::AgentOrchestrator& o) { return (o.*Op)(id); }));
  if (!sent) return nullptr;
  Py_RETURN_NONE;
}

PyObject* pause_subagent(OrchestratorRecord& self, const py::Args& a) {
  return control<&core::AgentOrchestrator::pause_subagent>(self, a, "Pause failed: ");
}
PyObject* resume_subagent(OrchestratorRecord& self, const py::Args& a) {
  return control<&core::AgentOrchestrator::resume_subagent>(self, a, "Resume failed: ");
}
PyObject* cancel_subagent(OrchestratorRecord& self, const py::Args& a) {
  return control<&core::AgentOrchestrator::cancel_subagent>(self, a, "Cancel failed: ");
}

// Every active subagent is sent a cancel.
rt::Task<void> cancel_all(SharedOrchestrator core) {
  for (const auto& [id, state] : co_await core->get_all_states())
    if (state.is_active()) (void)co_await core->cancel_subagent(id);
}

// Returns once no subagent is initializing or running. Paused subagents are
// not waited for (nothing would resume them while this call waits): they
// are named in a RuntimeWarning instead. Ctrl-C cancels every subagent (see
// InterruptedWait).
PyObject* wait_all(OrchestratorRecord& self) {
  // Its token links the two callables below: the wait runs under it, and the interrupt handler
  // cancels it after starting cancel_all.
  InterruptedWait interrupted;
  auto paused = py::call_blocking(
      [token = interrupted.token, core = self.core] {
        // The empty vector is the value given once interrupted, so no pause warning is made on
        // that path. This lambda is no coroutine: it hands its arguments to `run`, whose frame
        // then owns the token and the wait task.
        return InterruptedWait::run(token, core->wait_all(), std::vector<std::string>{});
      },
      interrupted.on_interrupt([core = self.core] { return cancel_all(core); }));
  if (!paused) return nullptr;
  if (!paused->empty()) {
    std::string names;
    for (const auto& id : *paused) names += (names.empty() ? "" : ", ") + id;
    std::string text = "wait_all returned with paused subagents still waiting for resume or cancel: " + names;
    // PyErr_WarnEx returns a negative value when the warnings filter turns the warning into an
    // exception; wait_all then raises although the wait itself succeeded.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// Returns an empty Ref with the Python error set on failure. Only writing the payload is guarded
// against C++ exceptions, so one payload that cannot be written does not lose the whole list of
// tasks.
py::Ref task_dict(const qavo::session_lane_queue::ExternalTask& t) {
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) return d;
  std::string payload;
  try {
    payload = qavo::json::dump(t.payload);
  } catch (...) {
    payload.clear();  // a payload that cannot be written shows as ""
  }
  const std::pair<const char*, std::string> entries[] = {
      {"task_id", t.task_id},
      {"command_type", t.command_type},
      {"payload", payload},
      {"lane", std::string(qavo::json::enum_name(t.lane))},
  };
  for (const auto& [key, value] : entries) {
    py::Ref v = py::Convert<std::string>::to(value);
    // PyDict_SetItemString does not steal the value, so `v` keeps and later drops its own
    // reference.
    if (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0) return {};
  }
  return d;
}

PyObject* pending_external_tasks_for(OrchestratorRecord& self, const py::Args& a) {
  std::string id;
  if (!a.get(0, id)) return nullptr;
  auto tasks = py::call_blocking(
      in_turn(self, [id](core::AgentOrchestrator& o) { return o.pending_external_tasks_for(id); }));
  if (!tasks) return nullptr;
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& t : *tasks) {
    py::Ref d = task_dict(t);
    if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

// The host's result as JSON: a str is JSON text, which must parse (text
// that does not is refused rather than delivered as null); any other object
// must be JSON-serialisable (a dict, a list, a number ...); None is null.
// Any JSON value: a str holding JSON text gives the value it writes (what a
// remote worker usually hands back), any other str the text itself, and a
// dict, list, number or bool the value it converts to.
bool read_result(PyObject* v, qavo::json::Value& out) {
  // None and an omitted argument both leave `out` as the caller built it.
  if (v == nullptr || v == Py_None) return true;
  if (PyUnicode_Check(v)) {
    auto text = py::Convert<std::string>::from(v);
    if (!text) {
      py::raise_argument_error("result", text.error());
      return false;
    }
    // The last argument turns exceptions off, so text that is not JSON gives a discarded value.
    // `text` is moved from only after parsing, as the fallback still needs it.
    auto parsed = qavo::json::Value::parse(*text, nullptr, false);
    // So the str '{"a": 1}' arrives as an object and '42' as the number 42, while 'done' does not
    // parse and arrives as the JSON string "done".
    out = parsed.is_discarded() ? qavo::json::Value(std::move(*text)) : std::move(parsed);
    return true;
  }
  auto value = py::to_json(v, PyExc_ValueError, "argument 'result': ");
  if (!value) return false;
  out = std::move(*value);
  return true;
}

PyObject* complete_external_task(OrchestratorRecord& self, const py::Args& a) {
  std::string subagent_id, task_id;
  std::optional<std::string> error;
  if (!a.get(0, subagent_id) || !a.get(1, task_id)) return nullptr;
  // Only a real bool passes: 1, 0 or None is refused, not judged by truthiness. `success` has no
  // default in the signature, so the parser has already made sure that this slot is not null.
  if (!PyBool_Check(a.raw(2))) return py::raise_argument_error("success", py::mismatch(a.raw(2), "bool"));
  qavo::session_lane_queue::ExternalTaskResult result;
  // True is a singleton, so after the type check comparing pointers is enough.
  result.success = a.raw(2) == Py_True;
  if (!read_result(a.raw(3), result.result) || !a.get(4, error)) return nullptr;
  result.error = std::move(error);
  auto done = py::call_blocking(in_turn(self, [subagent_id, task_id, result](core::AgentOrchestrator& o) {
    return o.complete_external_task(subagent_id, task_id, result);
  }));
  if (!done) return nullptr;
  // A false `*done` is an ordinary answer and is returned as Python's False; only an empty `done`,
  // handled above, raises.
  return py::Convert<bool>::to(*done).release();
}

PyObject* orchestrator_repr(OrchestratorRecord&) {
  return py::Convert<std::string>::to("Orchestrator(...)").release();
}

}  // namespace

PyTypeObject* orchestrator_type() {
  return py::Class<OrchestratorRecord>::get_or_build([] {
    // The order of names in these signatures fixes the indexes the methods pass to Args. `$self`
    // is not counted, so in complete_external_task `success` is 2 and `error` is 4; moving a
    // parameter means changing its index in the method too.
    return py::ClassDef<OrchestratorRecord>("Orchestrator", nullptr,
                                            "Agent Orchestrator for main-sub agent coordination.")
        .process_bound()
        .static_method<&create>("create(agent=None)", kCreateDoc)
        .method<&spawn_subagent>("spawn_subagent($self, config)", "Spawn a new SubAgent.")
        .method<&spawn>("spawn($self, slot)", kSpawnDoc)
        .method<&run_team>("run_team($self, goal, workspace, slots)", kRunTeamDoc)
        .method<&active_count>("active_count($self)", "Get active SubAgent count.")
        .method<&list_subagents>("list_subagents($self)", "Get all SubAgent information list.")
        .method<&get_subagent_info>("get_subagent_info($self, id)", "Get specific SubAgent information.")
        .method<&get_active_activities>("get_active_activities($self)", "Get all active SubAgent activities.")
        .method<&get_all_states>("get_all_states($self)", "Get all SubAgent states.")
        .method<&pause_subagent>("pause_subagent($self, id)", "Pause a SubAgent.")
        .method<&resume_subagent>("resume_subagent($self, id)", "Resume a SubAgent.")
        .method<&cancel_subagent>("cancel_subagent($self, id)", "Cancel a SubAgent.")
        .method<&wait_all>("wait_all($self)", "Wait for all SubAgents to complete.")
        .method<&pending_external_tasks_for>("pending_external_tasks_for($self, subagent_id)", kPendingDoc)
        .method<&complete_external_task>(
            "complete_external_task($self, subagent_id, task_id, success, result=None, error=None)",
            kCompleteDoc)
        .repr<&orchestrator_repr>();
  });
}

}  // namespace binding::orchestrator
