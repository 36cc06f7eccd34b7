/*
 * Keeps a team's roster in two maps under the same member id, one for roles and one for mailboxes,
 * beside the task board that all members share.
 */
#include "team/agent_team.hpp"

#include <algorithm>

namespace qavo::team {

AgentTeam::AgentTeam(std::string name, TeamConfig config, std::shared_ptr<const ids::Clock> clock)
    : name_(std::move(name)),
      config_(config),
      board_(std::make_shared<TeamTaskBoard>(config.max_tasks, std::move(clock))) {}

void AgentTeam::add_member(const std::string& member_id, TeamRole role) {
  // A mailbox of capacity 0 could never take a message: 1 is the least.
  auto [sender, receiver] = rt::channel<TeamMessage>(std::max<std::size_t>(config_.channel_buffer, 1));
  members_[member_id] = role;
  mailboxes_.insert_or_assign(member_id, Mailbox{std::move(sender), std::move(receiver)});
}

bool AgentTeam::remove_member(const std::string& member_id) {
  mailboxes_.erase(member_id);
  // An unknown id erases nothing from either map and gives false.
  return members_.erase(member_id) > 0;
}

std::vector<std::string> AgentTeam::members_by_role(TeamRole role) const {
  std::vector<std::string> ids;
  // The map runs in string order, so worker-10 comes before worker-2.
  for (const auto& [id, r] : members_)
    if (r == role) ids.push_back(id);
  return ids;
}

}  // namespace qavo::team
