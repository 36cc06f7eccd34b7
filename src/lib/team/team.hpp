#pragma once
// The Python team classes: TeamConfig, TeamTask, TeamRunResult,
// TeamTaskBoard, Team and TeamRunner, over the core's teams (core/src/team).
// Board calls run at once with the GIL held; Team and TeamRunner keep their
// core object behind a mutex that a team run holds for its whole length.
#include "lib/py/python.hpp"

namespace binding::team {

// The types, built on first use (nullptr with the error set on failure).
PyTypeObject* team_config_type();
PyTypeObject* team_task_type();
PyTypeObject* team_run_result_type();
PyTypeObject* team_task_board_type();
PyTypeObject* team_type();
PyTypeObject* team_runner_type();

}  // namespace binding::team
