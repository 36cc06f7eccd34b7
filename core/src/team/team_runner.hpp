#pragma once
// TeamRunner: binds the members of an AgentTeam to executors and runs the
// workflow: the lead turns a goal into tasks on the board, every worker
// claims and executes tasks at the same time, then the reviewer approves or
// rejects each finished one; rejected tasks are worked again next round.
// No member waits out a poll that nobody of the team could answer: a
// round's workers end once none is at work and nothing is left to claim,
// and the reviewer's fruitless polls are counted, not slept through.
// Members come ready (bind_session), from an agent definition through a
// MemberSessions (bind_agent), or, on a runner with a default agent context,
// are added with their sessions in one step (add_lead, add_worker,
// add_reviewer). The runner's own errors are plain messages (Internal);
// errors of executors and sessions pass through unchanged.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/runtime/task.hpp"
#include "prompts/system_prompt_slots.hpp"
#include "team/agent_executor.hpp"
#include "team/agent_team.hpp"

namespace qavo::team {

// Per-member overrides of what the member's agent definition and the agent
// would give its session.
struct TeamMemberOptions {
  std::optional<std::filesystem::path> workspace;
  std::optional<std::string> model;  // "provider/model"
  std::optional<SystemPromptSlots> prompt_slots;
  std::optional<std::size_t> max_tool_rounds;
};

// Opens member sessions from named agent definitions: an agent and the
// registry its names are looked up in (the api layer implements it, so that
// the team knows nothing of agents).
class MemberSessions {
 public:
  virtual ~MemberSessions() = default;
  // A session on `workspace` with the definition applied; "agent '{}' not
  // found in registry" for an unknown name. Without `options`, or with none
  // of model, prompt slots and tool rounds set, the session gets no options.
  virtual Result<std::shared_ptr<AgentExecutor>> open(
      const std::string& agent_name, const std::filesystem::path& workspace,
      const std::optional<TeamMemberOptions>& options) const = 0;
};

// Where add_lead, add_worker and add_reviewer open their sessions.
struct DefaultAgentContext {
  std::shared_ptr<const MemberSessions> sessions;  // the agent and its registry
  std::filesystem::path workspace;                 // unless a member's options name another
};

struct TeamRunResult {
  std::vector<TeamTask> done_tasks;      // board order
  std::vector<TeamTask> rejected_tasks;  // board order
  std::size_t rounds = 0;                // the reviewer's polling counts, summed over the rounds
};

class TeamRunner {
 public:
  explicit TeamRunner(AgentTeam team);
  static TeamRunner with_agent(AgentTeam team, DefaultAgentContext context);

  // Fails with "member '{}' not found in team '{}'" for an id that is no
  // member; the executor is then dropped and nothing changes.
  Result<void> bind_session(const std::string& member_id, std::shared_ptr<AgentExecutor> executor);
  // Opens the session first, then binds it: an unknown member fails only
  // after the session was made (and dropped).
  Result<void> bind_agent(const std::string& member_id, const MemberSessions& sessions,
                          const std::filesystem::path& workspace, const std::string& agent_name);
  // Member ids "lead", "worker-{n}" (n counts every add_worker call, failed
  // ones too) and "reviewer". No member is added when the session cannot be
  // opened.
  Result<void> add_lead(const std::string& agent_name,
                        std::optional<TeamMemberOptions> options = std::nullopt);
  Result<void> add_worker(const std::string& agent_name,
                          std::optional<TeamMemberOptions> options = std::nullopt);
  Result<void> add_reviewer(const std::string& agent_name,
                            std::optional<TeamMemberOptions> options = std::nullopt);

  // Runs the workflow once on the team's board (tasks of earlier runs stay
  // and are worked too). Borrows the runner until the task has completed.
  // A lead list larger than the board's free room fails the run before
  // anything is posted; a worker that ends abnormally has its claimed task
  // completed with an execution error, so it goes to review.
  rt::Task<Result<TeamRunResult>> run_until_done(std::string goal);

  AgentTeam& team() { return team_; }
  const AgentTeam& team() const { return team_; }
  const std::shared_ptr<TeamTaskBoard>& task_board() const { return team_.task_board(); }

 private:
  Result<void> add_member_with_session(const std::string& member_id, TeamRole role,
                                       const std::string& agent_name,
                                       std::optional<TeamMemberOptions> options);

  AgentTeam team_;
  std::map<std::string, std::shared_ptr<AgentExecutor>> executors_;
  std::optional<DefaultAgentContext> default_context_;
  std::size_t worker_count_ = 0;
};

// The prompts the runner sends, with "{goal}", "{task}" and "{result}" in
// place.
extern const char* const kLeadPromptTemplate;
extern const char* const kReviewPromptTemplate;

}  // namespace qavo::team
