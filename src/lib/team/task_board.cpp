// TeamTask, a snapshot of one board task, and TeamTaskBoard, a live view of a
// team's board. Every board call is one core operation, run at once with the
// GIL held: the board's own lock orders it against a running team's work.
#include <string>

#include "lib/py/class_def.hpp"
#include "lib/py/gil.hpp"
#include "lib/team/records.hpp"
#include "lib/team/team.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace binding::team {

namespace core = qavo::team;

// Builds the message around the caller's name, so "Team.add_member" gives "Team.add_member cannot
// be called from a runtime thread: ...". The name is copied into a std::string first because a
// string_view cannot be joined to a literal with +. lock_here throws the returned nullptr away and
// answers nullopt; what counts there is the Python error left set.
PyObject* raise_on_runtime_thread(std::string_view who) {
  return py::raise_runtime_error(std::string(who) +
                                 " cannot be called from a runtime thread: it would wait for the team run "
                                 "that this thread serves");
}

// `wait` runs without the GIL, so it must not touch Python objects. In lock_here it fills the
// guard before it returns, so a waiting thread owns the mutex first and takes the GIL back second.
// Waiting for the mutex with the GIL held would block a run that needs Python to finish.
void wait_without_gil(const std::function<void()>& wait) {
  py::NoGil released;
  wait();
}

// The task is copied into the new object, so what the board does to the task later does not show
// in it. release() hands the one reference to the caller, and a failed creation comes out as
// nullptr with the error set.
PyObject* make_task(const core::TeamTask& task) {
  return py::Class<PyTeamTask>::create(PyTeamTask{task}).release();
}

PyObject* make_task_list(const std::vector<core::TeamTask>& tasks) {
  // PyList_New makes the list at its final length with empty slots, and each slot must be filled
  // before the list reaches Python code. No tasks gives an empty list, not None.
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(tasks.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    PyObject* item = make_task(tasks[i]);
    // On this early return `list` drops the partly filled list together with the items already in
    // it. Slots that are still empty are allowed when a list is freed.
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the reference to `item`, so it is not released here. It does not
    // release an old entry either, which is right only because each slot is new and filled once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The Python object shares ownership of the board, so it stays usable after the Team or TeamRunner
// that handed it out is gone. Each call makes a new Python object around the shared board.
PyObject* make_board(std::shared_ptr<core::TeamTaskBoard> board) {
  return py::Class<PyTeamTaskBoard>::create(PyTeamTaskBoard{std::move(board)}).release();
}

namespace {

// --- TeamTask -------------------------------------------------------------------

PyObject* task_id(PyTeamTask& t) { return py::to_py(t.task.id); }
PyObject* task_description(PyTeamTask& t) { return py::to_py(t.task.description); }
PyObject* task_posted_by(PyTeamTask& t) { return py::to_py(t.task.posted_by); }
PyObject* task_assigned_to(PyTeamTask& t) { return py::to_py(t.task.assigned_to); }
PyObject* task_status(PyTeamTask& t) { return py::to_py(std::string(core::to_text(t.task.status))); }
PyObject* task_result(PyTeamTask& t) { return py::to_py(t.task.result); }
PyObject* task_created_at(PyTeamTask& t) { return py::to_py(t.task.created_at); }
PyObject* task_updated_at(PyTeamTask& t) { return py::to_py(t.task.updated_at); }

PyObject* task_repr(PyTeamTask& t) {
  // The description is shortened before it is quoted. In the other order the cut could remove the
  // closing quote or split an escape.
  return py::to_py("TeamTask(id='" + t.task.id + "', status='" + std::string(core::to_text(t.task.status)) +
                   "', description=" + qavo::text::quote(qavo::text::preview(t.task.description, 60)) + ")");
}

// --- TeamTaskBoard --------------------------------------------------------------

PyObject* board_post(PyTeamTaskBoard& b, const py::Args& a) {
  std::string description, posted_by;
  std::optional<std::string> assign_to;
  // Arguments are read in the order of the signature, and the first one that fails stops the call
  // before the board is touched.
  if (!a.get(0, description) || !a.get(1, posted_by) || !a.get(2, assign_to)) return nullptr;
  // A full board is reported as None rather than by an exception, so the caller has to look at the
  // returned id. The strings are moved because nothing here uses them afterwards.
  return py::to_py(b.board->post(std::move(description), std::move(posted_by), std::move(assign_to)));
}

PyObject* board_claim(PyTeamTaskBoard& b, const py::Args& a) {
  std::string member_id;
  if (!a.get(0, member_id)) return nullptr;
  auto task = b.board->claim(member_id);
  // Having nothing to claim is a normal answer and becomes None. Otherwise the caller gets a
  // snapshot of the claimed task, and has to go back to the board by id to complete it.
  return task ? make_task(*task) : py::none();
}

PyObject* board_complete(PyTeamTaskBoard& b, const py::Args& a) {
  std::string task_id, result;
  if (!a.get(0, task_id) || !a.get(1, result)) return nullptr;
  return py::to_py(b.board->complete(task_id, std::move(result)));
}

// One wrapper serves approve and reject. The core method is a template argument, so each
// instantiation is an ordinary function that can itself be given to .method<>. A further operation
// fits only if it takes just a task id and returns bool.
template <bool (core::TeamTaskBoard::*Op)(const std::string&)>
PyObject* board_review(PyTeamTaskBoard& b, const py::Args& a) {
  std::string task_id;
  if (!a.get(0, task_id)) return nullptr;
  // The shared_ptr is dereferenced first because it has no ->* operator, and the outer parentheses
  // are needed because a call binds tighter than .*.
  return py::to_py(((*b.board).*Op)(task_id));
}

PyObject* board_get(PyTeamTaskBoard& b, const py::Args& a) {
  std::string task_id;
  if (!a.get(0, task_id)) return nullptr;
  auto task = b.board->get(task_id);
  // An id the board does not find gives None, not a KeyError.
  return task ? make_task(*task) : py::none();
}

PyObject* board_by_status(PyTeamTaskBoard& b, const py::Args& a) {
  std::string status;
  if (!a.get(0, status)) return nullptr;
  // The text is parsed before the board is asked, so a misspelt status such as "opened" raises
  // ValueError instead of looking like a status without tasks.
  auto parsed = core::status_from_text(status);
  if (!parsed) {
    return py::raise_value_error("Invalid task status '" + status +
                                 "'. Expected: open, in_progress, in_review, done, rejected");
  }
  return make_task_list(b.board->by_status(*parsed));
}

PyObject* board_by_assignee(PyTeamTaskBoard& b, const py::Args& a) {
  std::string member_id;
  if (!a.get(0, member_id)) return nullptr;
  // The member id goes to the board as it is. Nothing here checks that a team has such a member.
  return make_task_list(b.board->by_assignee(member_id));
}

PyObject* board_stats(PyTeamTaskBoard& b) {
  const auto s = b.board->stats();
  // Each "n" reads a Py_ssize_t from the variable arguments, where no conversion takes place, so
  // the casts are required. The order is part of the Python interface, since callers unpack the
  // tuple by position.
  return Py_BuildValue("(nnnnn)", static_cast<Py_ssize_t>(s.open), static_cast<Py_ssize_t>(s.in_progress),
                       static_cast<Py_ssize_t>(s.in_review), static_cast<Py_ssize_t>(s.done),
                       static_cast<Py_ssize_t>(s.rejected));
}

PyObject* board_len(PyTeamTaskBoard& b) { return py::to_py(b.board->len()); }

PyObject* board_repr(PyTeamTaskBoard& b) {
  const auto s = b.board->stats();
  const std::size_t total = b.board->len();
  return py::to_py("TeamTaskBoard(total=" + std::to_string(total) + ", open=" + std::to_string(s.open) +
                   ", in_progress=" + std::to_string(s.in_progress) +
                   ", in_review=" + std::to_string(s.in_review) + ", done=" + std::to_string(s.done) +
                   ", rejected=" + std::to_string(s.rejected) + ")");
}

}  // namespace

// The type has no .init, so its objects come from make_task. It offers properties only, each of
// which converts the stored copy again when it is read.
PyTypeObject* team_task_type() {
  return py::Class<PyTeamTask>::get_or_build([] {
    return py::ClassDef<PyTeamTask>("TeamTask", nullptr, "A task on the team board (read-only snapshot).")
        .property<&task_id>("id", nullptr)
        .property<&task_description>("description", nullptr)
        .property<&task_posted_by>("posted_by", nullptr)
        .property<&task_assigned_to>("assigned_to", nullptr)
        .property<&task_status>("status", nullptr)
        .property<&task_result>("result", nullptr)
        .property<&task_created_at>("created_at", nullptr)
        .property<&task_updated_at>("updated_at", nullptr)
        .repr<&task_repr>();
  });
}

// The parameter order in each signature string is the index order the handlers pass to a.get. For
// post, description is 0, posted_by is 1 and assign_to is 2, so a parameter moved in one place
// must be moved in the other.
PyTypeObject* team_task_board_type() {
  using core::TeamTaskBoard;
  return py::Class<PyTeamTaskBoard>::get_or_build([] {
    return py::ClassDef<PyTeamTaskBoard>("TeamTaskBoard", nullptr, "Shared task board for team coordination.")
        .process_bound()
        .method<&board_post>("post($self, description, posted_by, assign_to=None)",
                             "Post a new task. Returns the task ID, or None if the board is full.\n\n"
                             "Args:\n"
                             "    description: Task description\n"
                             "    posted_by: Member ID posting the task\n"
                             "    assign_to: Optional member ID to pre-assign the task to")
        .method<&board_claim>("claim($self, member_id)", "Claim the next open or rejected task for a member.")
        .method<&board_complete>("complete($self, task_id, result)",
                                 "Mark a task as complete with a result. Returns True if found.")
        .method<&board_review<&TeamTaskBoard::approve>>(
            "approve($self, task_id)",
            "Approve a task (reviewer action). Returns True if found in InReview state.")
        .method<&board_review<&TeamTaskBoard::reject>>(
            "reject($self, task_id)",
            "Reject a task (reviewer action): it becomes rejected with its result cleared, and the next "
            "claim hands it out again. Returns True if found in InReview state.")
        .method<&board_get>("get($self, task_id)", "Get a task by ID.")
        .method<&board_by_status>("by_status($self, status)",
                                  "Get all tasks with a given status string.\n\n"
                                  "Args:\n"
                                  "    status: One of \"open\", \"in_progress\", \"in_review\", \"done\", "
                                  "\"rejected\"")
        .method<&board_by_assignee>("by_assignee($self, member_id)", "Get all tasks assigned to a member.")
        .method<&board_stats>("stats($self)",
                              "Summary stats as (open, in_progress, in_review, done, rejected).")
        .len<&board_len>()
        .repr<&board_repr>();
  });
}

}  // namespace binding::team
