#pragma once
// AgentTeam: a named group of members, each with a role, sharing one task
// board. The team has a single owner (its runner during a run), so its member
// maps have no lock of their own; the board is shared and locks itself.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "team/task_board.hpp"
#include "team/team_task.hpp"

namespace qavo::team {

struct TeamConfig {
  std::size_t max_tasks = 50;        // board capacity
  std::size_t channel_buffer = 128;  // each member's mailbox (0 is taken as 1)
  std::size_t max_rounds = 10;       // the runner's round and polling limit
  std::uint64_t poll_interval_ms = 200;
};

// A message between members. Mailboxes exist for every member, but nothing
// sends on them yet.
struct TeamMessage {
  std::string from;
  std::string content;
};

class AgentTeam {
 public:
  AgentTeam(std::string name, TeamConfig config,
            std::shared_ptr<const ids::Clock> clock = ids::system_clock());

  // Records the role and a fresh mailbox under the id, replacing (and so
  // closing) an earlier member's.
  void add_member(const std::string& member_id, TeamRole role);
  // True when the member had a role; its mailbox is closed.
  bool remove_member(const std::string& member_id);
  // In id order.
  std::vector<std::string> members_by_role(TeamRole role) const;
  bool has_member(const std::string& member_id) const { return members_.contains(member_id); }

  const std::string& name() const { return name_; }
  const TeamConfig& config() const { return config_; }
  std::size_t member_count() const { return members_.size(); }
  const std::shared_ptr<TeamTaskBoard>& task_board() const { return board_; }

 private:
  struct Mailbox {
    rt::Sender<TeamMessage> sender;
    rt::Receiver<TeamMessage> receiver;
  };
  std::string name_;
  TeamConfig config_;
  std::map<std::string, TeamRole> members_;
  std::map<std::string, Mailbox> mailboxes_;
  std::shared_ptr<TeamTaskBoard> board_;
};

}  // namespace qavo::team
