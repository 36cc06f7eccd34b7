/*
 * Holds a team's tasks and moves them from open through in progress and in review to done, or to
 * rejected, from where a claim takes them up again. Completing, approving and rejecting go through
 * update, which finds the task, applies the change and stamps the time. Waiters share one token
 * kept in the guarded state: next_change makes it on demand, and a change that matters to them
 * takes it out and cancels it.
 */
#include "team/task_board.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qavo::team {

// A null clock is replaced by the system clock, so now() needs no check.
TeamTaskBoard::TeamTaskBoard(std::size_t capacity, std::shared_ptr<const ids::Clock> clock)
    : capacity_(capacity), clock_(clock ? std::move(clock) : ids::system_clock()) {}

std::int64_t TeamTaskBoard::now() const {
  // Whole seconds: 1999 ms counts as 1, so changes close together can carry equal stamps.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

namespace {

// The waiters of one change, woken when this goes out of scope. Declared
// before the board's lock guard, it wakes them after the lock is let go.
struct Wake {
  std::optional<rt::CancellationToken> waiters;
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (waiters) waiters->cancel();
  }
};

}  // namespace

// Call this before looking for work. A token taken after a fruitless claim would miss a post made
// between the two, and the caller would sleep although a task is open.
rt::CancellationToken TeamTaskBoard::next_change() {
  auto state = state_.write();
  if (!state->change) state->change.emplace();
  return *state->change;
}

std::optional<std::string> TeamTaskBoard::post(std::string description, std::string posted_by,
                                               std::optional<std::string> assigned_to) {
  Wake wake;
  auto state = state_.write();
  // Done tasks count too: at capacity 50 the 51st post is refused whatever the statuses, and it
  // wakes nobody.
  if (state->tasks.size() >= capacity_) return std::nullopt;
  // Emptying the slot makes the next waiter get a fresh token, not one already cancelled.
  if (!assigned_to) wake.waiters = std::exchange(state->change, std::nullopt);
  std::string id = "task-" + std::to_string(state->next_id++);
  const std::int64_t at = now();
  const TeamTaskStatus status = assigned_to ? TeamTaskStatus::InProgress : TeamTaskStatus::Open;
  state->tasks.push_back(TeamTask{.id = id,
                                  .description = std::move(description),
                                  .posted_by = std::move(posted_by),
                                  .assigned_to = std::move(assigned_to),
                                  .status = status,
                                  .result = std::nullopt,
                                  .created_at = at,
                                  .updated_at = at});
  return id;
}

std::optional<TeamTask> TeamTaskBoard::claim(const std::string& member_id) {
  auto state = state_.write();
  // The search starts at the front, so a rejected task-1 is handed out before an open task-2.
  auto it = std::ranges::find_if(state->tasks, [](const TeamTask& t) {
    return t.status == TeamTaskStatus::Open || t.status == TeamTaskStatus::Rejected;
  });
  if (it == state->tasks.end()) return std::nullopt;
  it->assigned_to = member_id;
  it->status = TeamTaskStatus::InProgress;
  it->updated_at = now();
  return *it;
}

template <class Eligible, class Change>
bool TeamTaskBoard::update(const std::string& task_id, bool wakes, Eligible eligible, Change change) {
  Wake wake;
  auto state = state_.write();
  // Eligibility is tested under the same lock as the change, so of two verdicts on one task the
  // second finds it no longer in review and returns false.
  auto it =
      std::ranges::find_if(state->tasks, [&](const TeamTask& t) { return t.id == task_id && eligible(t); });
  if (it == state->tasks.end()) return false;
  if (wakes) wake.waiters = std::exchange(state->change, std::nullopt);
  change(*it);
  it->updated_at = now();
  return true;
}

bool TeamTaskBoard::complete(const std::string& task_id, std::string result) {
  // No wake here: a task in review can't be claimed and keeps the board unsettled.
  return update(
      task_id, false, [](const TeamTask&) { return true; },
      [&](TeamTask& t) {
        t.status = TeamTaskStatus::InReview;
        t.result = std::move(result);
      });
}

bool TeamTaskBoard::approve(const std::string& task_id) {
  return update(
      task_id, true, [](const TeamTask& t) { return t.status == TeamTaskStatus::InReview; },
      [](TeamTask& t) { t.status = TeamTaskStatus::Done; });
}

bool TeamTaskBoard::reject(const std::string& task_id) {
  return update(
      task_id, true, [](const TeamTask& t) { return t.status == TeamTaskStatus::InReview; },
      [](TeamTask& t) {
        t.status = TeamTaskStatus::Rejected;
        t.result.reset();
      });
}

std::optional<TeamTask> TeamTaskBoard::get(const std::string& task_id) const {
  auto state = state_.read();
  auto it = std::ranges::find(state->tasks, task_id, &TeamTask::id);
  if (it == state->tasks.end()) return std::nullopt;
  return *it;
}

std::vector<TeamTask> TeamTaskBoard::by_status(TeamTaskStatus status) const {
  auto state = state_.read();
  std::vector<TeamTask> out;
  for (const auto& t : state->tasks)
    if (t.status == status) out.push_back(t);
  return out;
}

std::vector<TeamTask> TeamTaskBoard::by_assignee(const std::string& member_id) const {
  auto state = state_.read();
  std::vector<TeamTask> out;
  // An unassigned task matches no id, while a rejected one still matches its last assignee until
  // it is claimed again.
  for (const auto& t : state->tasks)
    if (t.assigned_to == member_id) out.push_back(t);
  return out;
}

// One pass under one lock makes the counts add up to the board's size; separate by_status calls
// could miss a task moving between them.
BoardStats TeamTaskBoard::stats() const {
  auto state = state_.read();
  BoardStats s;
  for (const auto& t : state->tasks) {
    switch (t.status) {
      case TeamTaskStatus::Open: ++s.open; break;
      case TeamTaskStatus::InProgress: ++s.in_progress; break;
      case TeamTaskStatus::InReview: ++s.in_review; break;
      case TeamTaskStatus::Done: ++s.done; break;
      case TeamTaskStatus::Rejected: ++s.rejected; break;
    }
  }
  return s;
}

std::size_t TeamTaskBoard::len() const { return state_.read()->tasks.size(); }

}  // namespace qavo::team
