// TeamRunner, which takes a Team's core team and binds its members to
// sessions, and TeamRunResult, what a run gives back. run_until_done holds
// the runner for the whole run with the GIL released; the runner's other
// methods wait for it without the GIL (records.hpp, lock_here).
#include <string>

#include "api/agent_session.hpp"
#include "api/team_members.hpp"
#include "lib/agent/agent.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/class_def.hpp"
#include "lib/session/py_session.hpp"
#include "lib/team/records.hpp"
#include "lib/team/team.hpp"
#include "subagents/agent_files.hpp"
#include "subagents/agent_registry.hpp"

namespace binding::team {

namespace core = qavo::team;

// The result is moved in, so its task lists are not copied at the end of a run. They are copied
// later, task by task, when Python reads done_tasks or rejected_tasks.
PyObject* make_run_result(core::TeamRunResult result) {
  return py::Class<PyTeamRunResult>::create(PyTeamRunResult{std::move(result)}).release();
}

namespace {

// A member answered by a Python Session: the team keeps the host's hold on
// it, so the session is not closed while the team can still send to it.
class SessionMember final : public core::AgentExecutor {
 public:
  explicit SessionMember(std::shared_ptr<const session::HostHold> hold) : hold_(std::move(hold)) {}
  qavo::rt::Task<qavo::Result<std::string>> execute(std::string prompt) override {
    // This is not a coroutine itself: it hands back the session's own task for the caller to
    // await. The prompt is moved along so that the session call receives the string itself and not
    // a reference into this call.
    return hold_->session->execute(std::move(prompt));
  }

 private:
  std::shared_ptr<const session::HostHold> hold_;
};

// --- TeamRunner -----------------------------------------------------------------

std::optional<PyTeamRunner> runner_new(const py::Args& a) {
  // The type check comes before any lock, so a wrong argument raises at once and leaves the team
  // alone.
  auto team = py::Class<PyTeam>::from(a.raw(0));
  if (!team) return py::raise_argument_error("team", team.error()), std::nullopt;
  // This is the Team's lock, not that of the new runner. It is held to the end of the function, so
  // of two threads making a runner from one team, the second finds the slot empty.
  auto slot = lock_here(*(*team)->slot, "TeamRunner");
  if (!slot) return std::nullopt;
  if (!**slot)
    return py::raise_runtime_error("Team has already been consumed by another TeamRunner"), std::nullopt;
  // Moving the team out leaves the optional still engaged, holding a moved-from team. The reset
  // that follows is what marks the Team as consumed, because the Team methods test whether the
  // slot is empty. Without it they would go on working with the hollow team.
  core::AgentTeam taken = std::move(***slot);
  (*slot)->reset();
  // The runner sits behind a shared pointer so that run_locked can own a share of it for the
  // length of a run.
  return PyTeamRunner{std::make_shared<RunnerSlot>(core::TeamRunner(std::move(taken)))};
}

PyObject* runner_bind_session(PyTeamRunner& r, const py::Args& a) {
  std::string member_id;
  if (!a.get(0, member_id)) return nullptr;
  auto session = py::Class<session::PySession>::from(a.raw(1));
  if (!session) return py::raise_argument_error("session", session.error());
  // The copy of the session's hold is made before the runner is locked, because lock_here may
  // release the GIL while it waits. From here on the member no longer depends on the Python
  // Session object staying alive.
  auto member = std::make_shared<SessionMember>((*session)->hold);
  auto runner = lock_here(*r.runner, "TeamRunner.bind_session");
  if (!runner) return nullptr;
  // The core reports a refusal as a value, not by throwing. It has to be turned into a Python
  // exception here, or the caller would take the failed binding for a success.
  auto bound = (*runner)->bind_session(member_id, std::move(member));
  if (!bound) return py::raise_code_error(bound.error());
  return py::none();
}

constexpr const char* kDoc_create =
    "Create a runner with a default agent context.\n"
    "\n"
    "The agent, workspace and agent directories are stored once; the later calls to\n"
    "`add_lead`, `add_worker` and `add_reviewer` open their member sessions from them.\n"
    "\n"
    "Args:\n"
    "    agent: The `Agent` whose sessions the members use\n"
    "    workspace: Default workspace directory for every member\n"
    "    agent_dirs: Optional list of directories with agent definitions";

// The keyword options every add_lead/add_worker/add_reviewer takes, joined
// to each docstring at compile time.
#define MEMBER_OPTIONS_DOC                                                                                  \
  "Keyword arguments that are omitted fall back to the agent definition file,\n"                            \
  "and then to the `Agent`'s configuration:\n"                                                              \
  "\n"                                                                                                      \
  "    keyword argument -> agent definition file -> configuration file\n"                                   \
  "\n"                                                                                                      \
  "Args:\n"                                                                                                 \
  "    agent_name: Name of the agent definition (built-in or from agent_dirs)\n"                            \
  "    workspace: Workspace directory (default: the runner's workspace)\n"                                  \
  "    model: Model override as \"provider/model\" (default: the definition's, then the configuration's)\n" \
  "    role: System prompt role (default: the definition's prompt)\n"                                       \
  "    guidelines: Guidelines (default: none)\n"                                                            \
  "    response_style: Response style (default: the built-in one)\n"                                        \
  "    extra: Text appended to the system prompt (default: the definition's prompt)\n"                      \
  "    max_tool_rounds: Step limit (default: the definition's, then the configuration's)"

constexpr const char* kDoc_add_lead =
    "Add a Lead member bound to the named agent definition.\n"
    "\n"
    "The runner must come from `TeamRunner.create`. The member id is fixed to\n"
    "`lead`. The Lead answers the goal with the JSON\n"
    "task list that the workers then claim.\n" MEMBER_OPTIONS_DOC;

constexpr const char* kDoc_add_worker =
    "Add a Worker member bound to the named agent definition.\n"
    "\n"
    "The runner must come from `TeamRunner.create`. Member ids are generated:\n"
    "`worker-1`, `worker-2` and so on. Call it once per concurrent worker you\n"
    "want, and give each worker its own git worktree as its workspace so that\n"
    "concurrent writes to the same files do not conflict.\n" MEMBER_OPTIONS_DOC;

constexpr const char* kDoc_add_reviewer =
    "Add a Reviewer member bound to the named agent definition.\n"
    "\n"
    "The runner must come from `TeamRunner.create`. The member id is fixed to\n"
    "`reviewer`.\n" MEMBER_OPTIONS_DOC;
#undef MEMBER_OPTIONS_DOC

constexpr const char* kDoc_bind_agent =
    "Bind a team member to a named agent definition.\n"
    "\n"
    "The definition is looked up among the built-in agents and the given agent\n"
    "directories, and a session is created on the workspace with the agent's\n"
    "permissions, system prompt, model and step limit applied.\n"
    "\n"
    "Args:\n"
    "    member_id: Id of the team member to bind (e.g. \"lead\", \"worker-1\")\n"
    "    agent: The `Agent` to open the session from\n"
    "    workspace: Workspace directory of the session\n"
    "    agent_name: Name of the agent definition\n"
    "    agent_dirs: Optional list of directories with agent definition files (.md, .yaml)";

// The registry TeamRunner.create and bind_agent look names up in: the
// built-in definitions, then each directory's files in order.
std::shared_ptr<qavo::subagents::AgentRegistry> registry_with(
    const std::optional<std::vector<std::string>>& dirs) {
  auto registry = std::make_shared<qavo::subagents::AgentRegistry>();
  // value_or returns a temporary vector, which the range-for keeps alive for the whole loop. With
  // no directories given the loop runs zero times and the registry stays as it was constructed.
  for (const auto& dir : dirs.value_or(std::vector<std::string>{}))
    for (auto& definition : qavo::subagents::load_agents_from_dir(dir))
      registry->register_agent(std::move(definition));
  return registry;
}

// A static method, so index 0 is the agent and not a runner. It is the second way to get a runner
// besides TeamRunner(team): it makes its own core team, so there is no Python Team to consume.
PyObject* runner_create(const py::Args& a) {
  std::string workspace;
  std::optional<std::vector<std::string>> agent_dirs;
  auto agent = binding::agent::core_agent(a.raw(0), "agent");
  // A null agent means core_agent has set the error already, and it is tested first so that no
  // later argument is read with an exception pending.
  if (!agent || !a.get(1, workspace) || !a.get(2, agent_dirs)) return nullptr;
  // The definition files are read here, once. The add methods later look names up in this stored
  // registry, so files changed after create are not picked up.
  auto sessions = std::make_shared<qavo::api::AgentMemberSessions>(agent, registry_with(agent_dirs));
  // The team always gets the name "team" and the core's default settings, as create has no
  // parameter for either. The workspace is stored with the sessions as the default for members
  // that name none.
  auto runner = core::TeamRunner::with_agent(core::AgentTeam("team", core::TeamConfig{}),
                                             {.sessions = std::move(sessions), .workspace = workspace});
  return py::Class<PyTeamRunner>::create(PyTeamRunner{std::make_shared<RunnerSlot>(std::move(runner))})
      .release();
}

// The keyword options of add_lead, add_worker and add_reviewer: none at all
// when every one is absent or None.
std::optional<std::optional<core::TeamMemberOptions>> member_options(const py::Args& a) {
  // The result has three states. An empty outer optional means a bad argument with the Python
  // error set, an empty inner one means the caller gave no options, and a full inner one carries
  // the options.
  std::optional<std::string> workspace, model, role, guidelines, response_style, extra;
  std::optional<std::size_t> max_tool_rounds;
  // Indexes start at 1 because index 0 is agent_name, which runner_add reads itself.
  if (!a.get(1, workspace) || !a.get(2, model) || !a.get(3, role) || !a.get(4, guidelines) ||
      !a.get(5, response_style) || !a.get(6, extra) || !a.get(7, max_tool_rounds))
    return std::nullopt;
  // Worked out before the strings are moved away below. The tests ask whether a value is present,
  // not whether it is empty or zero, so max_tool_rounds=0 counts as given.
  const bool slots = role || guidelines || response_style || extra;
  // The inner optional is spelled out on purpose. A bare std::nullopt would empty the outer one,
  // and runner_add would then return nullptr without any Python error set.
  if (!workspace && !model && !slots && !max_tool_rounds) return std::optional<core::TeamMemberOptions>();
  core::TeamMemberOptions options;
  // Assigned only when given, so that otherwise the options keep their own initial workspace
  // value. The model and the step limit can be assigned as they are, since they carry their
  // absence with them.
  if (workspace) options.workspace = *workspace;
  options.model = std::move(model);
  options.max_tool_rounds = max_tool_rounds;
  // One given slot is enough to create the whole set. With role="Tester" alone, prompt_slots holds
  // that role and three absent entries; with none of the four, prompt_slots is left unset.
  if (slots)
    options.prompt_slots = qavo::SystemPromptSlots{.role = std::move(role),
                                                   .guidelines = std::move(guidelines),
                                                   .response_style = std::move(response_style),
                                                   .extra = std::move(extra)};
  return std::optional<core::TeamMemberOptions>(std::move(options));
}

// One body for add_lead, add_worker and add_reviewer. The core method is a template argument, and
// `auto` takes its exact pointer type, so it need only accept a name and the optional options and
// return a result that can carry an error.
template <auto Add>
PyObject* runner_add(PyTeamRunner& r, const py::Args& a) {
  std::string agent_name;
  if (!a.get(0, agent_name)) return nullptr;
  // The arguments are parsed before the lock is asked for, so a wrong type is reported at once
  // even while a run holds the runner.
  auto options = member_options(a);
  if (!options) return nullptr;
  auto runner = lock_here(*r.runner, "TeamRunner.add_member");
  if (!runner) return nullptr;
  // `*options` is the inner optional and is passed on even when empty, so the core can tell "no
  // options" from a set of options.
  auto added = ((**runner).*Add)(agent_name, std::move(*options));
  if (!added) return py::raise_code_error(added.error());
  return py::none();
}

PyObject* runner_bind_agent(PyTeamRunner& r, const py::Args& a) {
  std::string member_id, workspace, agent_name;
  std::optional<std::vector<std::string>> agent_dirs;
  // The arguments are read in the order of the signature, with the agent taken from its raw object
  // in between. When several are wrong, the error is about the first.
  if (!a.get(0, member_id)) return nullptr;
  auto agent = binding::agent::core_agent(a.raw(1), "agent");
  if (!agent || !a.get(2, workspace) || !a.get(3, agent_name) || !a.get(4, agent_dirs)) return nullptr;
  // Reading the definition files can be slow, and done here it does not lengthen the time the lock
  // is held. Unlike in runner_create, these sessions are local: they serve this one bind_agent
  // call, and the next call reads its directories again.
  const qavo::api::AgentMemberSessions sessions(agent,
                                                registry_with(agent_dirs));  // before the runner is locked
  auto runner = lock_here(*r.runner, "TeamRunner.bind_agent");
  if (!runner) return nullptr;
  // `sessions` is passed while it is still owned by this function. It was declared before the
  // guard, so the lock is released first and the sessions are destroyed after it.
  auto bound = (*runner)->bind_agent(member_id, sessions, workspace, agent_name);
  if (!bound) return py::raise_code_error(bound.error());
  return py::none();
}

// Takes the runner's lock, so a call made during a run waits until that run ends, or raises on a
// runtime thread. To watch a run in progress, fetch the board before starting it: the board
// object's own methods do not use this lock.
PyObject* runner_task_board(PyTeamRunner& r) {
  auto runner = lock_here(*r.runner, "TeamRunner.task_board");
  if (!runner) return nullptr;
  return make_board((*runner)->task_board());
}

// The run, holding the runner until it ends.
qavo::rt::Task<qavo::Result<core::TeamRunResult>> run_locked(std::shared_ptr<RunnerSlot> slot,
                                                             std::string goal) {
  // The slot and the goal are taken by value, so they live in the coroutine's frame and not in the
  // caller's. The guard is a local of the same frame and is destroyed before the parameters, so
  // the mutex outlives its guard.
  auto runner = co_await slot->lock();
  // The inner run must be awaited here. Returning its task unawaited would end this coroutine, and
  // so release the lock, before the run had done its work.
  co_return co_await runner->run_until_done(std::move(goal));
}

// Does not use lock_here: the lock is awaited inside run_locked as part of the blocking call. A
// second run started on the same runner from another thread therefore waits there until the first
// is over.
PyObject* runner_run_until_done(PyTeamRunner& r, const py::Args& a) {
  std::string goal;
  if (!a.get(0, goal)) return nullptr;
  // The lambda captures a share of the slot rather than `r`, so the run does not depend on the
  // Python runner object. The lambda is not mutable, so its goal is const and run_locked receives
  // a copy of it. Errors of the run are raised with the prefix given here.
  auto result =
      py::call_blocking_result("Team execution failed: ",
                               [slot = r.runner, goal = std::move(goal)] { return run_locked(slot, goal); });
  // Empty means the call has already set a Python exception.
  if (!result) return nullptr;
  return make_run_result(std::move(*result));
}

// Fixed text, which needs no lock. Printing a runner therefore works at once during a run, unlike
// the repr of a Team.
PyObject* runner_repr(PyTeamRunner&) { return py::to_py("TeamRunner(...)"); }

// --- TeamRunResult --------------------------------------------------------------

PyObject* result_done(PyTeamRunResult& r) { return make_task_list(r.result.done_tasks); }
// Builds a new list with new task objects at each read, so changing the list in Python does not
// change the result. Code that reads it often does better to keep the list in a variable.
PyObject* result_rejected(PyTeamRunResult& r) { return make_task_list(r.result.rejected_tasks); }
PyObject* result_rounds(PyTeamRunResult& r) { return py::to_py(r.result.rounds); }

PyObject* result_repr(PyTeamRunResult& r) {
  // Uses the sizes of the stored vectors, so no Python task objects are made just to print the
  // counts.
  return py::to_py("TeamRunResult(done=" + std::to_string(r.result.done_tasks.size()) +
                   ", rejected=" + std::to_string(r.result.rejected_tasks.size()) +
                   ", rounds=" + std::to_string(r.result.rounds) + ")");
}

}  // namespace

// The seven keyword-only options have the indexes 1 to 7 that member_options reads, from
// workspace=1 to max_tool_rounds=7. The three add signatures must therefore stay alike, and a new
// option has to be added to all of them and to member_options.
PyTypeObject* team_runner_type() {
  return py::Class<PyTeamRunner>::get_or_build([] {
    return py::ClassDef<PyTeamRunner>(
               "TeamRunner", "(team)",
               "Binds an agent team to real `Session` executors and runs the workflow.\n\n"
               "The team is consumed on construction (it cannot be used after creating a runner).\n\n"
               "Example::\n\n"
               "    runner = TeamRunner(team)\n"
               "    runner.bind_session(\"lead\", agent.session(\".\"))\n"
               "    runner.bind_session(\"worker-1\", agent.session(\".\"))\n"
               "    runner.bind_session(\"reviewer\", agent.session(\".\"))\n"
               "    result = runner.run_until_done(\"Fix\")\n"
               "    for task in result.done_tasks:\n"
               "        print(task.id, task.result)")
        .process_bound()
        .init<&runner_new>()
        .static_method<&runner_create>("create(agent, workspace, agent_dirs=None)", kDoc_create)
        .method<&runner_add<&core::TeamRunner::add_lead>>(
            "add_lead($self, agent_name, *, workspace=None, model=None, role=None, guidelines=None, "
            "response_style=None, extra=None, max_tool_rounds=None)",
            kDoc_add_lead)
        .method<&runner_add<&core::TeamRunner::add_worker>>(
            "add_worker($self, agent_name, *, workspace=None, model=None, role=None, guidelines=None, "
            "response_style=None, extra=None, max_tool_rounds=None)",
            kDoc_add_worker)
        .method<&runner_add<&core::TeamRunner::add_reviewer>>(
            "add_reviewer($self, agent_name, *, workspace=None, model=None, role=None, guidelines=None, "
            "response_style=None, extra=None, max_tool_rounds=None)",
            kDoc_add_reviewer)
        .method<&runner_bind_session>(
            "bind_session($self, member_id, session)",
            "Bind a `Session` to a team member.\n\n"
            "The session acts as the LLM executor for that member's role.\n\n"
            "Args:\n"
            "    member_id: Id of the team member to bind (e.g. \"lead\", \"worker-1\")\n"
            "    session: The `Session` that answers the member's prompts")
        .method<&runner_bind_agent>(
            "bind_agent($self, member_id, agent, workspace, agent_name, agent_dirs=None)", kDoc_bind_agent)
        .method<&runner_task_board>("task_board($self)", "Get the shared task board for inspection.")
        .method<&runner_run_until_done>(
            "run_until_done($self, goal)",
            "Run the Lead \u2192 Worker \u2192 Reviewer workflow until all tasks are done.\n\n"
            "1. The Lead decomposes the goal into tasks (a JSON reply).\n"
            "2. Workers claim and execute the open tasks concurrently.\n"
            "3. The Reviewer approves or rejects each completed task.\n"
            "4. Rejected tasks go back to the queue for another round.\n\n"
            "Args:\n"
            "    goal: What the team should accomplish\n\n"
            "Returns:\n"
            "    `TeamRunResult` with the done and rejected tasks and the round count")
        .repr<&runner_repr>();
  });
}

// There is no .init: results are made by make_run_result at the end of a successful run. They hold
// their own copy of the data, so they can be read without the runner and without its lock.
PyTypeObject* team_run_result_type() {
  return py::Class<PyTeamRunResult>::get_or_build([] {
    return py::ClassDef<PyTeamRunResult>("TeamRunResult", nullptr,
                                         "Result returned by `TeamRunner.run_until_done()`.")
        .property<&result_done>("done_tasks", nullptr)
        .property<&result_rejected>("rejected_tasks", nullptr)
        .property<&result_rounds>("rounds", nullptr)
        .repr<&result_repr>();
  });
}

}  // namespace binding::team
