// Team rounds over scripted executors: the lead's list posted, workers at
// work side by side, approving and rejecting reviewers, failures of every
// member, a full board and a crashed worker reported, member binding. The
// teams poll ten minutes apart, so a run that waited out a single poll would
// outlast the bound of its wait: no member waits for work nobody of the team
// can give it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "team/team_runner.hpp"

namespace qavo::team {
namespace {
using namespace std::chrono_literals;

// An executor answering each prompt through `answer`; every prompt recorded.
class Scripted final : public AgentExecutor {
 public:
  using Answer = std::function<rt::Task<Result<std::string>>(std::string)>;
  explicit Scripted(Answer answer) : answer_(std::move(answer)) {}
  static std::shared_ptr<Scripted> replying(std::function<Result<std::string>(const std::string&)> fn) {
    return std::make_shared<Scripted>(
        [fn = std::move(fn)](std::string p) -> rt::Task<Result<std::string>> { co_return fn(p); });
  }

  rt::Task<Result<std::string>> execute(std::string prompt) override {
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
    }
    co_return co_await answer_(std::move(prompt));
  }
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::string> prompts_;
};

std::shared_ptr<Scripted> lead_listing(std::string json) {
  return Scripted::replying([json](const std::string&) -> Result<std::string> { return json; });
}
std::shared_ptr<Scripted> echo_worker() {
  return Scripted::replying([](const std::string& p) -> Result<std::string> { return "did " + p; });
}
std::shared_ptr<Scripted> verdict(const char* text) {
  return Scripted::replying([text](const std::string&) -> Result<std::string> { return std::string(text); });
}

constexpr std::uint64_t kLongPoll = 600'000;

// A team of a lead, `workers` workers and optionally a reviewer, all bound.
struct Team {
  explicit Team(TeamConfig config = {.poll_interval_ms = kLongPoll}) : runner(AgentTeam("t", config)) {}
  TeamRunner runner;
  std::vector<std::string> worker_ids;

  void add(const std::string& id, TeamRole role, std::shared_ptr<AgentExecutor> executor) {
    runner.team().add_member(id, role);
    if (executor) {
      ASSERT_TRUE(runner.bind_session(id, std::move(executor)).has_value());
    }
  }
  Result<TeamRunResult> run(std::string goal = "the goal") {
    auto out = rt::block_on(rt::timeout(60s, runner.run_until_done(std::move(goal))));
    EXPECT_TRUE(out.has_value()) << "the run did not end";
    if (!out) return std::unexpected(CodeError::session("did not end"));
    return std::move(*out);
  }
};

std::vector<std::string> descriptions(const std::vector<TeamTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.description);
  return out;
}

TEST(TeamRunner, ApprovingReviewerFinishesInOneRound) {
  Team team;
  auto lead = lead_listing(R"({"tasks": ["a", "b", "c"]})");
  auto reviewer = verdict("APPROVED: fine");
  team.add("lead", TeamRole::Lead, lead);
  team.add("worker-1", TeamRole::Worker, echo_worker());
  team.add("worker-2", TeamRole::Worker, echo_worker());
  team.add("reviewer", TeamRole::Reviewer, reviewer);
  auto out = team.run("ship it");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(descriptions(out->done_tasks), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(out->rejected_tasks.empty());
  EXPECT_EQ(out->rounds, 0u);
  EXPECT_EQ(out->done_tasks[1].result, "did b");
  EXPECT_EQ(out->done_tasks[1].posted_by, "lead");

  const std::string lead_prompt = lead->prompts().at(0);
  EXPECT_EQ(lead_prompt.size(), 361u - 6 + 7);  // the template with "{goal}" replaced by "ship it"
  EXPECT_TRUE(lead_prompt.starts_with("You are the lead agent in a team. Your goal is: ship it\n\n"));
  EXPECT_TRUE(lead_prompt.ends_with("No markdown, no explanation, just the JSON.\n"));
  const std::string review = reviewer->prompts().at(0);
  EXPECT_TRUE(review.starts_with("Review the following completed task:\n\nTask: a\nResult: did a\n\n"))
      << review;
  EXPECT_EQ(review.size(), 263u - 6 - 8 + 1 + 5);
}

TEST(TeamRunner, WorkersOfARoundRunSideBySide) {
  Team team;
  // Each worker's first execution waits until both are in flight: a runner
  // that ran them one after the other would time out here.
  std::atomic<int> in_flight = 0;
  rt::CancellationToken both;
  auto meeting = [&](std::string p) -> rt::Task<Result<std::string>> {
    if (++in_flight == 2) both.cancel();
    auto met = co_await rt::timeout(30s, both.cancelled());
    co_return met ? Result<std::string>("met on " + p) : std::unexpected(CodeError::session("alone"));
  };
  team.add("lead", TeamRole::Lead, lead_listing(R"({"tasks": ["x", "y"]})"));
  team.add("worker-1", TeamRole::Worker, std::make_shared<Scripted>(meeting));
  team.add("worker-2", TeamRole::Worker, std::make_shared<Scripted>(meeting));
  team.add("reviewer", TeamRole::Reviewer, verdict("APPROVED"));
  auto out = team.run();
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_EQ(out->done_tasks.size(), 2u);
  for (const auto& t : out->done_tasks) EXPECT_EQ(t.result, "met on " + t.description);
  EXPECT_NE(out->done_tasks[0].assigned_to, out->done_tasks[1].assigned_to);
}

TEST(TeamRunner, RejectingReviewerRetriesUntilTheRoundLimit) {
  Team team({.max_rounds = 3, .poll_interval_ms = kLongPoll});
  auto worker = echo_worker();
  team.add("lead", TeamRole::Lead, lead_listing(R"({"tasks": ["a", "b"]})"));
  team.add("worker-1", TeamRole::Worker, worker);
  // Lower-case "approved" is no approval.
  team.add("reviewer", TeamRole::Reviewer, verdict("REJECTED: not approved"));
  auto out = team.run();
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->done_tasks.empty());
  EXPECT_EQ(descriptions(out->rejected_tasks), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out->rounds, 9u);  // max_rounds rounds, each reviewer polling max_rounds times
  EXPECT_EQ(worker->prompts().size(), 6u);
  for (const auto& t : out->rejected_tasks) EXPECT_EQ(t.result, std::nullopt);
}

TEST(TeamRunner, ARejectedTaskIsWorkedAgainAndThenApproved) {
  Team team;
  std::atomic<int> reviews = 0;
  auto reviewer = Scripted::replying([&](const std::string& prompt) -> Result<std::string> {
    // The first verdict refuses though it names the other word after its own.
    if (reviews++ == 0) return std::string("REJECTED: this cannot be APPROVED yet");
    return prompt.find("Result: did a") != std::string::npos ? "I cannot say APPROVED enough" : "REJECTED";
  });
  auto worker = echo_worker();
  team.add("lead", TeamRole::Lead, lead_listing(R"({"tasks": ["a"]})"));
  team.add("worker-1", TeamRole::Worker, worker);
  team.add("reviewer", TeamRole::Reviewer, reviewer);
  auto out = team.run();
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(descriptions(out->done_tasks), std::vector<std::string>{"a"});
  EXPECT_EQ(worker->prompts(), (std::vector<std::string>{"a", "a"}));
  // The first round's reviewer polls to its limit, since the rejected task
  // waits for the next round; the second round's ends with a settled board.
  EXPECT_EQ(out->rounds, 10u);
}

TEST(TeamRunner, MemberFailuresAreAbsorbedOrEndTheRun) {
  auto failing = [](const char* why) {
    return Scripted::replying(
        [why](const std::string&) -> Result<std::string> { return std::unexpected(CodeError::llm(why)); });
  };
  {  // a worker's failure is its result; a reviewer's failure rejects
    Team team({.max_rounds = 1, .poll_interval_ms = kLongPoll});
    team.add("lead", TeamRole::Lead, lead_listing(R"({"tasks": ["a"]})"));
    team.add("worker-1", TeamRole::Worker, failing("no model"));
    auto reviewer = failing("reviewer down");
    team.add("reviewer", TeamRole::Reviewer, reviewer);
    auto out = team.run();
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(descriptions(out->rejected_tasks), std::vector<std::string>{"a"});
    EXPECT_NE(reviewer->prompts().at(0).find("Result: execution error: LLM error: no model"),
              std::string::npos)
        << reviewer->prompts().at(0);
  }
  struct Case {
    const char* name;
    bool lead_member;
    std::shared_ptr<Scripted> lead;
    const char* error;
  };
  const Case cases[] = {
      {"no lead", false, nullptr, "team has no Lead member"},
      {"lead unbound", true, nullptr, "no executor bound for lead member 'boss'"},
      {"lead fails", true, failing("quota"), "LLM error: quota"},
      {"lead prose", true, lead_listing("no tasks today"),
       "lead response contains no JSON object: no tasks today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team team;
    if (c.lead_member) team.add("boss", TeamRole::Lead, c.lead);
    auto worker = echo_worker();
    team.add("worker-1", TeamRole::Worker, worker);
    auto out = team.run();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), c.error);
    EXPECT_EQ(team.runner.task_board()->len(), 0u);
    EXPECT_TRUE(worker->prompts().empty());
  }
}

TEST(TeamRunner, MissingMembersAndLimitsEndQuietly) {
  struct Case {
    const char* name;
    std::size_t max_rounds;
    bool workers, reviewer;
    const char* tasks;
    BoardStats after;
    std::size_t rounds;
  };
  const Case cases[] = {
      {"nothing to do", 10, true, true, R"({"tasks": []})", {}, 0},
      {"no workers", 4, false, true, R"({"tasks": ["a"]})", {.open = 1}, 4},
      {"no reviewer", 4, true, false, R"({"tasks": ["a", "b"]})", {.in_review = 2}, 0},
      {"no rounds", 0, true, true, R"({"tasks": ["a"]})", {.open = 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team team({.max_rounds = c.max_rounds, .poll_interval_ms = kLongPoll});
    team.add("lead", TeamRole::Lead, lead_listing(c.tasks));
    if (c.workers) team.add("worker-1", TeamRole::Worker, echo_worker());
    team.add("worker-unbound", TeamRole::Worker, nullptr);  // left out without a word
    if (c.reviewer) team.add("reviewer", TeamRole::Reviewer, verdict("APPROVED"));
    auto out = team.run();
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(out->done_tasks.empty() && out->rejected_tasks.empty());
    EXPECT_EQ(out->rounds, c.rounds);
    EXPECT_EQ(team.runner.task_board()->stats(), c.after);
  }
}

TEST(TeamRunner, ALeadListTheBoardCannotHoldIsRefusedWhole) {
  Team team({.max_tasks = 3, .poll_interval_ms = kLongPoll});
  auto worker = echo_worker();
  team.add("lead", TeamRole::Lead, lead_listing(R"({"tasks": ["a", "b"]})"));
  team.add("worker-1", TeamRole::Worker, worker);
  team.runner.task_board()->post("earlier", "host");
  team.runner.task_board()->post("earlier too", "host");
  auto out = team.run();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "task board is full: 2 tasks from the lead, room for 1 (max_tasks 3)");
  EXPECT_EQ(team.runner.task_board()->len(), 2u);
  EXPECT_TRUE(worker->prompts().empty());
}

TEST(TeamRunner, ACrashedWorkersTaskGoesToReviewWithTheFailure) {
  Team team({.max_rounds = 2, .poll_interval_ms = kLongPoll});
  std::atomic<int> calls = 0;
  auto crashing = std::make_shared<Scripted>([&](std::string p) -> rt::Task<Result<std::string>> {
    if (calls++ == 0) throw std::runtime_error("boom");
    co_return "fixed " + p;
  });
  auto reviewer = Scripted::replying([](const std::string& prompt) -> Result<std::string> {
    return prompt.find("Result: fixed") != std::string::npos ? "APPROVED" : "REJECTED";
  });
  team.add("lead", TeamRole::Lead, lead_listing(R"({"tasks": ["a"]})"));
  team.add("worker-1", TeamRole::Worker, crashing);
  team.add("reviewer", TeamRole::Reviewer, reviewer);
  auto out = team.run();
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(descriptions(out->done_tasks), std::vector<std::string>{"a"});
  ASSERT_GE(reviewer->prompts().size(), 2u);
  EXPECT_NE(reviewer->prompts()[0].find("Result: execution error: worker 'worker-1' ended abnormally: boom"),
            std::string::npos)
      << reviewer->prompts()[0];
}

// True once the task is in review, polled for at most 30 s.
bool reaches_review(const TeamTaskBoard& board, const std::string& id) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(1ms))
    if (auto t = board.get(id); t && t->status == TeamTaskStatus::InReview) return true;
  return false;
}

// A team of two workers: one holds "hold" until released (or for two
// minutes), the other finishes "a" (task-2, in review) and then waits idle
// beside it, with nine idle polls of ten minutes ahead.
struct IdleWorkerRun {
  Team team;
  rt::CancellationToken release;
  std::shared_ptr<Scripted> worker =
      std::make_shared<Scripted>([this](std::string p) -> rt::Task<Result<std::string>> {
        if (p == "hold") co_await rt::timeout(120s, release.cancelled());
        co_return "did " + p;
      });
  std::shared_ptr<TeamTaskBoard> board = staffed();  // before the run starts
  rt::JoinHandle<Result<TeamRunResult>> running = rt::spawn(team.runner.run_until_done("goal"));

  std::shared_ptr<TeamTaskBoard> staffed() {
    team.add("lead", TeamRole::Lead, lead_listing(R"({"tasks": ["hold", "a"]})"));
    team.add("worker-1", TeamRole::Worker, worker);
    team.add("worker-2", TeamRole::Worker, worker);
    team.add("reviewer", TeamRole::Reviewer, verdict("APPROVED"));
    return team.runner.task_board();
  }
  std::vector<std::string> prompts() const {
    auto p = worker->prompts();
    std::ranges::sort(p);
    return p;
  }
};

TEST(TeamRunner, AnIdleWorkerWakesForTheBoardsChangesAndTheRoundEndsWithItsLastWorker) {
  IdleWorkerRun run;
  auto& board = run.board;
  ASSERT_TRUE(reaches_review(*board, "task-2"));
  // Claimed at once by the idle worker, not at its next poll.
  board->post("b", "host");
  EXPECT_TRUE(reaches_review(*board, "task-3"));
  // Once the held one is done nobody is at work and nothing is left to
  // claim: the round ends then, not when the idle worker's polls run out.
  run.release.cancel();
  auto out = rt::block_on(rt::timeout(30s, run.running.join()));
  ASSERT_TRUE(out.has_value()) << "the run did not end";
  ASSERT_TRUE(out->has_value() && out->value().has_value());
  EXPECT_EQ(descriptions(out->value()->done_tasks), (std::vector<std::string>{"hold", "a", "b"}));
  EXPECT_EQ(out->value()->rounds, 0u);
  EXPECT_EQ(run.prompts(), (std::vector<std::string>{"a", "b", "hold"}));
}

TEST(TeamRunner, AnAbortedRunEndsAWorkerThatIsWaitingIdle) {
  // Only the abort can end the run in time.
  IdleWorkerRun run;
  auto& board = run.board;
  ASSERT_TRUE(reaches_review(*board, "task-2"));
  run.running.abort();
  auto out = rt::block_on(rt::timeout(30s, run.running.join()));
  ASSERT_TRUE(out.has_value()) << "the idle worker outlived the abort";
  EXPECT_FALSE(out->has_value());  // cancelled, no result
  EXPECT_EQ(run.prompts(), (std::vector<std::string>{"a", "hold"}));
  EXPECT_EQ(board->get("task-2")->status, TeamTaskStatus::InReview);  // never reviewed
}

TEST(TeamRunner, AWorkerIdleBesideABusyPeerEndsOnItsOwnTime) {
  // Two workers with 1 ms of idle time: one holds "slow" until released and
  // then crashes; the other finishes "a" and goes idle meanwhile. A task the
  // host posts long after the idle one's time ran out is left alone by it,
  // and the crash, which leaves nobody at work, still ends the round.
  for (const bool host_posts : {false, true}) {
    SCOPED_TRACE(host_posts ? "the host posts late" : "nothing posted");
    Team team({.max_rounds = 2, .poll_interval_ms = 1});
    rt::CancellationToken release;
    auto worker = std::make_shared<Scripted>([&](std::string p) -> rt::Task<Result<std::string>> {
      if (p != "slow") co_return "did " + p;
      co_await rt::timeout(30s, release.cancelled());
      throw std::runtime_error("boom");
    });
    team.add("lead", TeamRole::Lead, lead_listing(R"({"tasks": ["slow", "a"]})"));
    team.add("worker-1", TeamRole::Worker, worker);
    team.add("worker-2", TeamRole::Worker, worker);
    team.add("reviewer", TeamRole::Reviewer, verdict("APPROVED"));
    auto board = team.runner.task_board();
    auto running = rt::spawn(team.runner.run_until_done("goal"));
    ASSERT_TRUE(reaches_review(*board, "task-2"));  // "a" done, "slow" still held
    std::this_thread::sleep_for(300ms);             // far past the idle worker's time
    if (host_posts) board->post("b", "host");
    release.cancel();
    auto out = rt::block_on(rt::timeout(30s, running.join()));
    ASSERT_TRUE(out.has_value()) << "the run did not end";
    ASSERT_TRUE(out->has_value() && out->value().has_value());
    EXPECT_EQ(descriptions(out->value()->done_tasks), (std::vector<std::string>{"slow", "a"}));
    EXPECT_EQ(board->len(), host_posts ? 3u : 2u);
    if (host_posts) {
      EXPECT_EQ(board->get("task-3")->status, TeamTaskStatus::Open);
    }
    EXPECT_EQ(worker->prompts(), (std::vector<std::string>{"slow", "a"}));
  }
}

// Opens scripted sessions; a name listed in `failing` fails to open.
class FakeSessions final : public MemberSessions {
 public:
  Result<std::shared_ptr<AgentExecutor>> open(
      const std::string& agent_name, const std::filesystem::path& workspace,
      const std::optional<TeamMemberOptions>& options) const override {
    opened.push_back(agent_name + "@" + workspace.string() + (options ? "+options" : ""));
    if (agent_name == "missing")
      return std::unexpected(CodeError(Error("agent '" + agent_name + "' not found in registry")));
    return std::shared_ptr<AgentExecutor>(echo_worker());
  }
  mutable std::vector<std::string> opened;
};

TEST(TeamRunner, MembersAreBoundByIdAndAddedFromTheDefaultContext) {
  TeamRunner bare(AgentTeam("plain", {}));
  EXPECT_EQ(bare.add_lead("general").error().to_string(),
            "no default agent context; use TeamRunner::with_agent");
  EXPECT_EQ(bare.bind_session("ghost", echo_worker()).error().to_string(),
            "member 'ghost' not found in team 'plain'");
  FakeSessions direct;
  EXPECT_EQ(bare.bind_agent("ghost", direct, "/ws", "missing").error().to_string(),
            "agent 'missing' not found in registry");
  EXPECT_EQ(bare.bind_agent("ghost", direct, "/ws", "general").error().to_string(),
            "member 'ghost' not found in team 'plain'");
  EXPECT_EQ(direct.opened.size(), 2u);  // the session is opened before the member is checked

  auto sessions = std::make_shared<FakeSessions>();
  auto runner = TeamRunner::with_agent(AgentTeam("team", {}), {.sessions = sessions, .workspace = "/ws"});
  ASSERT_TRUE(runner.add_worker("general").has_value());
  ASSERT_FALSE(runner.add_worker("missing").has_value());
  TeamMemberOptions own_tree;
  own_tree.workspace = "/tree-3";
  ASSERT_TRUE(runner.add_worker("explore", own_tree).has_value());
  ASSERT_TRUE(runner.add_lead("plan").has_value());
  ASSERT_TRUE(runner.add_lead("plan").has_value());  // the same id again
  EXPECT_EQ(runner.team().members_by_role(TeamRole::Worker),
            (std::vector<std::string>{"worker-1", "worker-3"}));
  EXPECT_EQ(runner.team().member_count(), 3u);
  EXPECT_EQ(sessions->opened[2], "explore@/tree-3+options");
  EXPECT_EQ(sessions->opened[3], "plan@/ws");
}

}  // namespace
}  // namespace qavo::team
