#pragma once
// The records behind the team classes, shared by the files that define them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/py/python.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/runtime.hpp"
#include "team/agent_team.hpp"
#include "team/task_board.hpp"
#include "team/team_runner.hpp"

namespace binding::team {

struct PyTeamConfig {
  std::size_t max_tasks = 50;
  std::size_t channel_buffer = 128;
  std::size_t max_rounds = 10;
  std::uint64_t poll_interval_ms = 200;
};

struct PyTeamTask {
  qavo::team::TeamTask task;
};

struct PyTeamTaskBoard {
  std::shared_ptr<qavo::team::TeamTaskBoard> board;
};

struct PyTeamRunResult {
  qavo::team::TeamRunResult result;
};

// The team until a TeamRunner takes it out; empty for good afterwards.
using TeamSlot = qavo::rt::Mutex<std::optional<qavo::team::AgentTeam>>;
struct PyTeam {
  std::shared_ptr<TeamSlot> slot;
};

using RunnerSlot = qavo::rt::Mutex<qavo::team::TeamRunner>;
struct PyTeamRunner {
  std::shared_ptr<RunnerSlot> runner;
};

// New objects (nullptr with the error set).
PyObject* make_task(const qavo::team::TeamTask& task);
PyObject* make_task_list(const std::vector<qavo::team::TeamTask>& tasks);
PyObject* make_board(std::shared_ptr<qavo::team::TeamTaskBoard> board);
PyObject* make_run_result(qavo::team::TeamRunResult result);

// RuntimeError for a synchronous team call on a runtime thread; nullptr.
PyObject* raise_on_runtime_thread(std::string_view who);
// Runs `wait` with the GIL released.
void wait_without_gil(const std::function<void()>& wait);

// Takes `mutex` on the calling thread for a synchronous call. The GIL is
// held when the lock is free at once; otherwise it is released while waiting,
// so that the run holding the lock can call into Python meanwhile. A lock
// that is held, met on a runtime thread (a hook handler's, say), raises
// RuntimeError instead of waiting, since the run holding it may itself be
// waiting on that thread (nullopt with the error set).
template <class T>
std::optional<typename qavo::rt::Mutex<T>::Guard> lock_here(const qavo::rt::Mutex<T>& mutex,
                                                            std::string_view who) {
  if (auto guard = mutex.try_lock()) return guard;
  if (qavo::rt::on_runtime_thread()) return raise_on_runtime_thread(who), std::nullopt;
  std::optional<typename qavo::rt::Mutex<T>::Guard> guard;
  wait_without_gil([&] { guard.emplace(qavo::rt::block_on_here(mutex.lock())); });
  return guard;
}

}  // namespace binding::team
