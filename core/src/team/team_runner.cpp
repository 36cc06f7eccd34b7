#include "team/team_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/join_all.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"
#include "team/task_list.hpp"

namespace qavo::team {

const char* const kLeadPromptTemplate =
    "You are the lead agent in a team. Your goal is: {goal}\n"
    "\n"
    "Decompose this goal into concrete, self-contained tasks for your team workers.\n"
    "Each task should be independently executable by an AI coding agent.\n"
    "\n"
    "Respond with ONLY valid JSON in this exact format:\n"
    "{\"tasks\": [\"task description 1\", \"task description 2\", ...]}\n"
    "\n"
    "No markdown, no explanation, just the JSON.\n";

const char* const kReviewPromptTemplate =
    "Review the following completed task:\n"
    "\n"
    "Task: {task}\n"
    "Result: {result}\n"
    "\n"
    "If the result satisfactorily completes the task, respond with \"APPROVED: <brief reason>\".\n"
    "If the result is incomplete or incorrect, respond with \"REJECTED: <specific feedback for "
    "improvement>\".\n";

namespace {

CodeError plain(std::string message) { return CodeError(Error(std::move(message))); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The polling of worker and reviewer: both stop once the board has nothing
// left to do, or after `limit` idle polls.
struct Polling {
  std::size_t limit;
  std::chrono::milliseconds period;

  // What `limit` polls after a fruitless claim add up to: `limit - 1`
  // periods, held to a year so that huge settings cannot overflow the clock.
  rt::Clock::duration idle_window() const {
    constexpr std::chrono::milliseconds most = std::chrono::hours(24 * 365);
    if (limit <= 1 || period <= std::chrono::milliseconds::zero()) return rt::Clock::duration::zero();
    if (limit - 1 >= static_cast<std::size_t>(most / period)) return most;
    return static_cast<std::int64_t>(limit - 1) * period;
  }
};

// The idle waits of one round's workers, and the decision that ends the
// round. A claim comes up empty only for work that nobody of the round can
// hand out: workers post nothing, and the reviewer, who turns finished tasks
// back into work, starts once they have all ended. So once no worker is at
// work and none has been woken for a change it has yet to look at, every
// later poll of the round would find what the last one found: the round's
// end is decided, and the waiting workers are woken to end at once instead
// of waiting out their idle polls. Until then an idle worker waits for the
// board's change alone (a post or a review from outside the team), with no
// timer: a worker whose own idle time ran out while it waited claims
// nothing more and ends at its next wake-up, which nobody can tell from
// having ended on time.
class IdleWaits {
 public:
  explicit IdleWaits(std::size_t workers) : active_(workers) {}

  // Returns once the board changes (`changed` is cancelled), false, or once
  // the round's end is decided, true.
  rt::Task<bool> wait(rt::CancellationToken changed);
  // A worker of the round has ended, whichever way.
  void leave();

 private:
  struct Waiting {
    std::uint64_t id;
    rt::CancellationToken wake;
  };
  // Back at work however a wait ends, its cancellation included.
  struct Resumed {
    IdleWaits& waits;
    std::uint64_t id;
    ~Resumed();
  };
  // The wakes to cancel, once the lock is let go, when the round's end has
  // just been decided; none otherwise. Called with the lock held.
  std::vector<rt::CancellationToken> end_if_decided();

  std::mutex mu_;
  std::size_t active_;  // workers neither waiting nor ended
  std::vector<Waiting> waiting_;
  std::uint64_t next_id_ = 0;
  bool ended_ = false;
};

IdleWaits::Resumed::~Resumed() {
  std::lock_guard lock(waits.mu_);
  std::erase_if(waits.waiting_, [this](const Waiting& w) { return w.id == id; });
  ++waits.active_;
}

std::vector<rt::CancellationToken> IdleWaits::end_if_decided() {
  if (ended_ || active_ > 0) return {};
  // A waiter woken by a change is at work in all but name: it claims next.
  if (std::ranges::any_of(waiting_, [](const Waiting& w) { return w.wake.is_cancelled(); })) return {};
  ended_ = true;
  std::vector<rt::CancellationToken> wakes;
  for (const Waiting& w : waiting_) wakes.push_back(w.wake);
  return wakes;
}

rt::Task<bool> IdleWaits::wait(rt::CancellationToken changed) {
  // Cancelled already when the board changed since the caller's claim.
  rt::CancellationToken wake = changed.child_token();
  std::uint64_t id = 0;
  std::vector<rt::CancellationToken> wakes;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    waiting_.push_back(Waiting{.id = id, .wake = wake});
    --active_;
    wakes = end_if_decided();
  }
  for (const auto& w : wakes) w.cancel();
  const Resumed resumed{*this, id};
  co_await wake.cancelled();
  std::lock_guard lock(mu_);
  co_return ended_;
}

void IdleWaits::leave() {
  std::vector<rt::CancellationToken> wakes;
  {
    std::lock_guard lock(mu_);
    --active_;
    wakes = end_if_decided();
  }
  for (const auto& wake : wakes) wake.cancel();
}

// An idle worker ends `limit` polls after its last claim, that is
// `limit - 1` periods after the first fruitless one, unless the board
// settles or the round's end is decided first (IdleWaits). It waits on the
// board's change signal, not a poll every period: only a post, a rejection
// or an approval can give it something to claim or settle the board, and
// those wake it at once.
rt::Task<void> run_worker(std::shared_ptr<TeamTaskBoard> board, std::string member_id,
                          std::shared_ptr<AgentExecutor> executor, Polling polling,
                          std::shared_ptr<IdleWaits> idle) {
  struct Leave {
    IdleWaits& idle;
    ~Leave() { idle.leave(); }
  } const leave{*idle};
  std::optional<rt::Clock::time_point> idle_until;
  while (true) {
    // Taken before the claim, so a change made after a fruitless claim
    // ends the wait below at once.
    rt::CancellationToken changed = board->next_change();
    if (auto task = board->claim(member_id)) {
      idle_until.reset();
      auto reply = co_await executor->execute(task->description);
      board->complete(task->id, reply ? std::move(*reply) : "execution error: " + reply.error().to_string());
      continue;
    }
    if (board->stats().settled()) co_return;
    if (polling.limit <= 1) co_return;
    const auto now = rt::Clock::now();
    if (!idle_until) idle_until = now + polling.idle_window();
    if (now >= *idle_until) co_return;
    if (co_await idle->wait(std::move(changed))) co_return;
    // Its time ran out while it waited for a peer: ended, as far as anyone
    // can tell, so it claims nothing more.
    if (rt::Clock::now() >= *idle_until) co_return;
  }
}

// The verdict is the first of the two words the reply holds: "REJECTED:
// this cannot be APPROVED yet" rejects. A reply with neither rejects.
bool approves(std::string_view verdict) {
  const std::size_t approved = verdict.find("APPROVED");
  return approved != std::string_view::npos && approved < verdict.find("REJECTED");
}

// Reviews what is in review, again while tasks reach review, and counts its
// polls as one that polled every period would. It runs after the round's
// workers have ended, so once a pass leaves nothing in review and the board
// unsettled, nobody of the team can give it more to review or settle the
// board before the next round: each remaining poll would find what this one
// found. Its count then runs to the limit at once rather than period by
// period; a task put in review from outside meanwhile is reviewed at once.
rt::Task<std::size_t> run_reviewer(std::shared_ptr<TeamTaskBoard> board,
                                   std::shared_ptr<AgentExecutor> executor, std::size_t limit) {
  std::size_t count = 0;
  while (true) {
    for (const TeamTask& task : board->by_status(TeamTaskStatus::InReview)) {
      std::string prompt = replace_all(kReviewPromptTemplate, "{task}", task.description);
      prompt = replace_all(std::move(prompt), "{result}", task.result.value_or(""));
      auto reply = co_await executor->execute(std::move(prompt));
      const std::string verdict = reply ? std::move(*reply) : std::string("REJECTED: execution error");
      if (approves(verdict))
        board->approve(task.id);
      else
        board->reject(task.id);
      // Lets the other tasks on the runtime in: a post to the own strand,
      // which costs no timer.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    const BoardStats stats = board->stats();
    if (stats.settled()) co_return count;
    if (++count >= limit) co_return count;
    if (stats.in_review == 0) co_return limit;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A worker that ended abnormally would leave the task it held in progress
// for good, counted nowhere: it is finished with the failure instead, so the
// reviewer sees it and a rejection puts it back in the queue.
void report_crashed_worker(TeamTaskBoard& board, const std::string& member_id,
                           const std::exception_ptr& error) {
  const std::string why = describe(error);
  trace::warn("Team worker ended abnormally", {{"member_id", member_id}, {"error", why}});
  for (const TeamTask& task : board.by_assignee(member_id))
    if (task.status == TeamTaskStatus::InProgress)
      board.complete(task.id,
                     fmt::format("execution error: worker '{}' ended abnormally: {}", member_id, why));
}

}  // namespace

TeamRunner::TeamRunner(AgentTeam team) : team_(std::move(team)) {}

TeamRunner TeamRunner::with_agent(AgentTeam team, DefaultAgentContext context) {
  TeamRunner runner(std::move(team));
  runner.default_context_ = std::move(context);
  return runner;
}

Result<void> TeamRunner::bind_session(const std::string& member_id, std::shared_ptr<AgentExecutor> executor) {
  if (!team_.has_member(member_id))
    return std::unexpected(plain(fmt::format("member '{}' not found in team '{}'", member_id, team_.name())));
  executors_[member_id] = std::move(executor);
  return {};
}

Result<void> TeamRunner::bind_agent(const std::string& member_id, const MemberSessions& sessions,
                                    const std::filesystem::path& workspace, const std::string& agent_name) {
  auto session = sessions.open(agent_name, workspace, std::nullopt);
  if (!session) return std::unexpected(std::move(session.error()));
  return bind_session(member_id, std::move(*session));
}

Result<void> TeamRunner::add_member_with_session(const std::string& member_id, TeamRole role,
                                                 const std::string& agent_name,
                                                 std::optional<TeamMemberOptions> options) {
  if (!default_context_)
    return std::unexpected(plain("no default agent context; use TeamRunner::with_agent"));
  const std::filesystem::path workspace =
      options && options->workspace ? *options->workspace : default_context_->workspace;
  auto session = default_context_->sessions->open(agent_name, workspace, options);
  if (!session) return std::unexpected(std::move(session.error()));
  team_.add_member(member_id, role);
  executors_[member_id] = std::move(*session);
  return {};
}

Result<void> TeamRunner::add_lead(const std::string& agent_name, std::optional<TeamMemberOptions> options) {
  return add_member_with_session("lead", TeamRole::Lead, agent_name, std::move(options));
}

Result<void> TeamRunner::add_worker(const std::string& agent_name, std::optional<TeamMemberOptions> options) {
  const std::string id = "worker-" + std::to_string(++worker_count_);
  return add_member_with_session(id, TeamRole::Worker, agent_name, std::move(options));
}

Result<void> TeamRunner::add_reviewer(const std::string& agent_name,
                                      std::optional<TeamMemberOptions> options) {
  return add_member_with_session("reviewer", TeamRole::Reviewer, agent_name, std::move(options));
}

rt::Task<Result<TeamRunResult>> TeamRunner::run_until_done(std::string goal) {
  const auto leads = team_.members_by_role(TeamRole::Lead);
  if (leads.empty()) co_return std::unexpected(plain("team has no Lead member"));
  const std::string lead_id = leads.front();
  auto lead = executors_.find(lead_id);
  if (lead == executors_.end())
    co_return std::unexpected(plain(fmt::format("no executor bound for lead member '{}'", lead_id)));

  std::shared_ptr<AgentExecutor> lead_executor = lead->second;
  std::string lead_prompt = replace_all(kLeadPromptTemplate, "{goal}", goal);
  auto reply = co_await lead_executor->execute(std::move(lead_prompt));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto tasks = parse_task_list(*reply);
  if (!tasks) co_return std::unexpected(std::move(tasks.error()));

  // Tasks the board cannot take would be lost without a word: the run is
  // refused instead, before anything is posted.
  const auto& board = team_.task_board();
  const std::size_t room = board->capacity() - std::min(board->capacity(), board->len());
  if (tasks->size() > room)
    co_return std::unexpected(
        plain(fmt::format("task board is full: {} tasks from the lead, room for {} (max_tasks {})",
                          tasks->size(), room, board->capacity())));
  std::size_t refused = 0;
  for (auto& description : *tasks)
    if (!board->post(std::move(description), lead_id)) ++refused;
  if (refused > 0)  // someone else filled the board meanwhile
    co_return std::unexpected(plain(
        fmt::format("task board is full: {} of {} tasks from the lead could not be posted (max_tasks {})",
                    refused, tasks->size(), board->capacity())));

  const Polling polling{team_.config().max_rounds,
                        std::chrono::milliseconds(team_.config().poll_interval_ms)};
  std::vector<std::pair<std::string, std::shared_ptr<AgentExecutor>>> workers;
  for (const auto& id : team_.members_by_role(TeamRole::Worker))
    if (auto it = executors_.find(id); it != executors_.end()) workers.emplace_back(id, it->second);
  std::shared_ptr<AgentExecutor> reviewer;
  if (const auto reviewers = team_.members_by_role(TeamRole::Reviewer); !reviewers.empty())
    if (auto it = executors_.find(reviewers.front()); it != executors_.end()) reviewer = it->second;

  std::size_t rounds = 0;
  for (std::size_t round = 0; round < polling.limit; ++round) {
    std::vector<rt::Task<void>> runs;
    auto idle = std::make_shared<IdleWaits>(workers.size());
    for (const auto& [id, executor] : workers) runs.push_back(run_worker(board, id, executor, polling, idle));
    auto ended = co_await rt::join_all(std::move(runs));
    for (std::size_t i = 0; i < ended.size(); ++i)
      if (!ended[i]) report_crashed_worker(*board, workers[i].first, ended[i].error());
    if (reviewer) rounds += co_await run_reviewer(board, reviewer, polling.limit);
    if (board->stats().rejected == 0) break;
  }
  co_return TeamRunResult{.done_tasks = board->by_status(TeamTaskStatus::Done),
                          .rejected_tasks = board->by_status(TeamTaskStatus::Rejected),
                          .rounds = rounds};
}

}  // namespace qavo::team
