// TeamRunner, which takes a Team's core team and binds its members to
// sessions, and TeamRunResult, what a run gives back. run_until_done holds
// the runner for the whole run with the GIL released; the runner's other
// methods wait for it without the GIL (records.hpp, lock_here).
#include <string>

#include "api/agent_session.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/class_def.hpp"
#include "lib/session/py_session.hpp"
#include "lib/team/records.hpp"
#include "lib/team/team.hpp"

namespace binding::team {

namespace core = qavo::team;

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
    return hold_->session->execute(std::move(prompt));
  }

 private:
  std::shared_ptr<const session::HostHold> hold_;
};

// --- TeamRunner -----------------------------------------------------------------

std::optional<PyTeamRunner> runner_new(const py::Args& a) {
  auto team = py::Class<PyTeam>::from(a.raw(0));
  if (!team) return py::raise_argument_error("team", team.error()), std::nullopt;
  auto slot = lock_here(*(*team)->slot, "TeamRunner");
  if (!slot) return std::nullopt;
  if (!**slot)
    return py::raise_runtime_error("Team has already been consumed by another TeamRunner"), std::nullopt;
  core::AgentTeam taken = std::move(***slot);
  (*slot)->reset();
  return PyTeamRunner{std::make_shared<RunnerSlot>(core::TeamRunner(std::move(taken)))};
}

PyObject* runner_bind_session(PyTeamRunner& r, const py::Args& a) {
  std::string member_id;
  if (!a.get(0, member_id)) return nullptr;
  auto session = py::Class<session::PySession>::from(a.raw(1));
  if (!session) return py::raise_argument_error("session", session.error());
  auto member = std::make_shared<SessionMember>((*session)->hold);
  auto runner = lock_here(*r.runner, "TeamRunner.bind_session");
  if (!runner) return nullptr;
  auto bound = (*runner)->bind_session(member_id, std::move(member));
  if (!bound) return py::raise_code_error(bound.error());
  return py::none();
}

PyObject* runner_task_board(PyTeamRunner& r) {
  auto runner = lock_here(*r.runner, "TeamRunner.task_board");
  if (!runner) return nullptr;
  return make_board((*runner)->task_board());
}

// The run, holding the runner until it ends.
qavo::rt::Task<qavo::Result<core::TeamRunResult>> run_locked(std::shared_ptr<RunnerSlot> slot,
                                                             std::string goal) {
  auto runner = co_await slot->lock();
  co_return co_await runner->run_until_done(std::move(goal));
}

PyObject* runner_run_until_done(PyTeamRunner& r, const py::Args& a) {
  std::string goal;
  if (!a.get(0, goal)) return nullptr;
  auto result =
      py::call_blocking_result("Team execution failed: ",
                               [slot = r.runner, goal = std::move(goal)] { return run_locked(slot, goal); });
  if (!result) return nullptr;
  return make_run_result(std::move(*result));
}

PyObject* runner_repr(PyTeamRunner&) { return py::to_py("TeamRunner(...)"); }

// --- TeamRunResult --------------------------------------------------------------

PyObject* result_done(PyTeamRunResult& r) { return make_task_list(r.result.done_tasks); }
PyObject* result_rejected(PyTeamRunResult& r) { return make_task_list(r.result.rejected_tasks); }
PyObject* result_rounds(PyTeamRunResult& r) { return py::to_py(r.result.rounds); }

PyObject* result_repr(PyTeamRunResult& r) {
  return py::to_py("TeamRunResult(done=" + std::to_string(r.result.done_tasks.size()) +
                   ", rejected=" + std::to_string(r.result.rejected_tasks.size()) +
                   ", rounds=" + std::to_string(r.result.rounds) + ")");
}

}  // namespace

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
        .init<&runner_new>()
        .method<&runner_bind_session>(
            "bind_session($self, member_id, session)",
            "Bind a `Session` to a team member.\n\n"
            "The session acts as the LLM executor for that member's role.\n\n"
            "Args:\n"
            "    member_id: Id of the team member to bind (e.g. \"lead\", \"worker-1\")\n"
            "    session: The `Session` that answers the member's prompts")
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
