// TeamConfig, the settings a Team copies, and Team, a core team that a
// TeamRunner takes out when it is made from it.
#include <string>

#include "lib/py/class_def.hpp"
#include "lib/team/records.hpp"
#include "lib/team/team.hpp"

namespace binding::team {
namespace {

namespace core = qavo::team;

// Raised where a consumed team has no sensible answer, in add_member and task_board. The other
// methods do not fail on a consumed team: remove_member gives False, member_count gives 0 and repr
// gives "Team(consumed)".
constexpr const char* kConsumed = "Team has been consumed by a TeamRunner";

// --- TeamConfig -----------------------------------------------------------------

std::optional<PyTeamConfig> config_new(const py::Args& a) {
  // Starts from the defaults in the struct, so an omitted argument keeps its value there.
  // TeamConfig(max_rounds=3) ends up as 50, 128, 3 and 200.
  PyTeamConfig c;
  if (!a.get(0, c.max_tasks) || !a.get(1, c.channel_buffer) || !a.get(2, c.max_rounds) ||
      !a.get(3, c.poll_interval_ms))
    return std::nullopt;
  return c;
}

PyObject* config_repr(PyTeamConfig& c) {
  return py::to_py("TeamConfig(max_tasks=" + std::to_string(c.max_tasks) +
                   ", max_rounds=" + std::to_string(c.max_rounds) +
                   ", poll_interval_ms=" + std::to_string(c.poll_interval_ms) + ")");
}

// --- Team -----------------------------------------------------------------------

std::optional<PyTeam> team_new(const py::Args& a) {
  std::string name;
  if (!a.get(0, name)) return std::nullopt;
  // Without a config the team runs on the core's own defaults, not on those of PyTeamConfig. They
  // are two separate structs, so a default changed in one does not reach the other.
  core::TeamConfig settings;
  // An explicit None means the same as leaving the argument out. Anything else must be a
  // TeamConfig, or the call fails with an error that names the argument.
  if (a.given(1) && a.raw(1) != Py_None) {
    auto config = py::Class<PyTeamConfig>::from(a.raw(1));
    if (!config) return py::raise_argument_error("config", config.error()), std::nullopt;
    // The values are copied one by one, so the team keeps no link to the Python config object.
    settings = {.max_tasks = (*config)->max_tasks,
                .channel_buffer = (*config)->channel_buffer,
                .max_rounds = (*config)->max_rounds,
                .poll_interval_ms = (*config)->poll_interval_ms};
  }
  // in_place builds the team directly inside the optional. The slot therefore starts full, and
  // stays so until runner_new moves the team out.
  return PyTeam{
      std::make_shared<TeamSlot>(std::optional<core::AgentTeam>(std::in_place, std::move(name), settings))};
}

PyObject* team_add_member(PyTeam& t, const py::Args& a) {
  std::string member_id, role;
  if (!a.get(0, member_id) || !a.get(1, role)) return nullptr;
  // The role is checked before the team is touched, consumed or not.
  auto parsed = core::role_from_text(role);
  if (!parsed) return py::raise_value_error("Invalid role '" + role + "'. Expected: lead, worker, reviewer");
  // The result has three layers: the optional from lock_here, the guard inside it, and the slot's
  // own optional. `!team` means no lock was taken, `!**team` means the team was consumed, and
  // `(**team)->` reaches the core team.
  auto team = lock_here(*t.slot, "Team.add_member");
  // lock_here has already set the Python error, so there is nothing to raise here.
  if (!team) return nullptr;
  // This has to be tested under the lock. While lock_here waits the GIL is released, and another
  // thread may make a TeamRunner from this team in that time.
  if (!**team) return py::raise_runtime_error(kConsumed);
  (**team)->add_member(member_id, *parsed);
  return py::none();
}

PyObject* team_remove_member(PyTeam& t, const py::Args& a) {
  std::string member_id;
  if (!a.get(0, member_id)) return nullptr;
  auto team = lock_here(*t.slot, "Team.remove_member");
  if (!team) return nullptr;
  // The && keeps an empty slot from being dereferenced, so a consumed team answers False as if the
  // member was not found.
  return py::to_py(**team && (**team)->remove_member(member_id));
}

PyObject* team_member_count(PyTeam& t) {
  auto team = lock_here(*t.slot, "Team.member_count");
  if (!team) return nullptr;
  return py::to_py(**team ? (**team)->member_count() : std::size_t{0});
}

PyObject* team_task_board(PyTeam& t) {
  auto team = lock_here(*t.slot, "Team.task_board");
  if (!team) return nullptr;
  if (!**team) return py::raise_runtime_error(kConsumed);
  // The lock is given up on return while the board lives on through its shared pointer. Later
  // calls on that board object do not take the team's lock, and they still work once the team has
  // been consumed.
  return make_board((**team)->task_board());
}

PyObject* team_repr(PyTeam& t) {
  // Even repr needs the lock, since it reads the name and the member count. It can therefore wait,
  // or raise RuntimeError on a runtime thread, when the slot is locked.
  auto team = lock_here(*t.slot, "Team.__repr__");
  if (!team) return nullptr;
  if (!**team) return py::to_py("Team(consumed)");
  return py::to_py("Team(name='" + (**team)->name() +
                   "', members=" + std::to_string((**team)->member_count()) + ")");
}

}  // namespace

// The defaults in the signature text repeat the initialisers of PyTeamConfig, and config_new reads
// the arguments by position in the same order. A changed default or a new setting has to be
// carried through all of these, and through the copy in team_new.
PyTypeObject* team_config_type() {
  return py::Class<PyTeamConfig>::get_or_build([] {
    return py::ClassDef<PyTeamConfig>(
               "TeamConfig", "(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)",
               "Team configuration.\n\n"
               "Args:\n"
               "    max_tasks: Maximum concurrent tasks on the board (default: 50)\n"
               "    channel_buffer: Message channel buffer size (default: 128)\n"
               "    max_rounds: Maximum coordinator rounds before run_until_done exits (default: 10)\n"
               "    poll_interval_ms: Worker/Reviewer polling interval in ms (default: 200)")
        .init<&config_new>()
        .field<&PyTeamConfig::max_tasks>("max_tasks", nullptr)
        .field<&PyTeamConfig::channel_buffer>("channel_buffer", nullptr)
        .field<&PyTeamConfig::max_rounds>("max_rounds", nullptr)
        .field<&PyTeamConfig::poll_interval_ms>("poll_interval_ms", nullptr)
        .repr<&config_repr>();
  });
}

// Python sees a role as plain text, which team_add_member parses. The parameter order in the
// signature strings must match the indexes read by team_new and the method handlers.
PyTypeObject* team_type() {
  return py::Class<PyTeam>::get_or_build([] {
    return py::ClassDef<PyTeam>("Team", "(name, config=None)",
                                "Multi-agent team coordinator.\n\n"
                                "Create the team, add members, then pass it to `TeamRunner` to execute.\n\n"
                                "Args:\n"
                                "    name: Team name\n"
                                "    config: Optional `TeamConfig` (uses defaults if not provided)\n\n"
                                "Example::\n\n"
                                "    team = Team(\"refactor-auth\")\n"
                                "    team.add_member(\"lead\", \"lead\")\n"
                                "    team.add_member(\"worker-1\", \"worker\")\n"
                                "    team.add_member(\"reviewer\", \"reviewer\")\n"
                                "    runner = TeamRunner(team)\n"
                                "    runner.bind_session(\"lead\", agent.session(\".\"))\n"
                                "    result = runner.run_until_done(\"Refactor auth code\")")
        .process_bound()
        .init<&team_new>()
        .method<&team_add_member>("add_member($self, member_id, role)",
                                  "Add a member to the team.\n\n"
                                  "Args:\n"
                                  "    member_id: Unique member identifier\n"
                                  "    role: One of \"lead\", \"worker\", \"reviewer\"")
        .method<&team_remove_member>("remove_member($self, member_id)",
                                     "Remove a member from the team. Returns True if the member was found.")
        .method<&team_member_count>("member_count($self)", "Number of registered members.")
        .method<&team_task_board>("task_board($self)",
                                  "Get the shared task board (can be used to inspect tasks after creation).")
        .repr<&team_repr>();
  });
}

}  // namespace binding::team
