#pragma once
// TeamTaskBoard: a team's tasks in posting order, shared by the runner, its
// worker and reviewer tasks and the host. Every operation holds the board's
// lock for its whole length, so a claim is atomic (two members never claim
// one task); none waits on the runtime. Reads hand out copies. Tasks are
// never removed. Idle members wait for the board's next change that could
// matter to them (next_change) rather than waking every polling period.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lock.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/cancellation.hpp"
#include "team/team_task.hpp"

namespace qavo::team {

// The five counts of `stats`, in status order.
struct BoardStats {
  std::size_t open = 0;
  std::size_t in_progress = 0;
  std::size_t in_review = 0;
  std::size_t done = 0;
  std::size_t rejected = 0;

  // Open, in progress, in review and rejected are all 0: nothing left to do.
  bool settled() const { return open == 0 && in_progress == 0 && in_review == 0 && rejected == 0; }
  bool operator==(const BoardStats&) const = default;
};

class TeamTaskBoard {
 public:
  explicit TeamTaskBoard(std::size_t capacity, std::shared_ptr<const ids::Clock> clock = ids::system_clock());

  // The new task's id, or nullopt when the board already holds `capacity`
  // tasks (no id is used up then). With an assignee the task starts in
  // progress, so no claim picks it up.
  std::optional<std::string> post(std::string description, std::string posted_by,
                                  std::optional<std::string> assigned_to = std::nullopt);
  // The first open or rejected task in board order, now in progress and
  // assigned to the member; its result is left as it was.
  std::optional<TeamTask> claim(const std::string& member_id);
  // Moves the task to review whatever its status, with the result; false
  // for an unknown id.
  bool complete(const std::string& task_id, std::string result);
  // A task in review becomes done; anything else is left alone (false).
  bool approve(const std::string& task_id);
  // A task in review becomes rejected, its result cleared, so that the next
  // claim hands it out again; anything else is left alone (false).
  bool reject(const std::string& task_id);

  std::optional<TeamTask> get(const std::string& task_id) const;
  std::vector<TeamTask> by_status(TeamTaskStatus status) const;
  std::vector<TeamTask> by_assignee(const std::string& member_id) const;
  BoardStats stats() const;
  std::size_t len() const;
  std::size_t capacity() const { return capacity_; }

  // A token cancelled at the next change that can give an idle worker a
  // task to claim or leave the board settled: a post without assignee, a
  // rejection, an approval. One token serves every waiter of that change.
  rt::CancellationToken next_change();

 private:
  struct State {
    std::vector<TeamTask> tasks;
    std::uint64_t next_id = 1;
    std::optional<rt::CancellationToken> change;  // made by the first waiter
  };
  std::int64_t now() const;
  // Applies `change` to the first task with the id for which `eligible`
  // holds, stamping it; false when there is none. `wakes`: the change is
  // one that next_change's waiters are told of.
  template <class Eligible, class Change>
  bool update(const std::string& task_id, bool wakes, Eligible eligible, Change change);

  const std::size_t capacity_;
  const std::shared_ptr<const ids::Clock> clock_;
  RwLock<State> state_;
};

}  // namespace qavo::team
