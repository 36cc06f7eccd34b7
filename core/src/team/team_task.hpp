#pragma once
// The records of a team's board: the roles members play, the lifecycle of a
// task and the task itself (a copyable snapshot; the board hands out copies).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qavo::team {

enum class TeamRole { Lead, Worker, Reviewer };

enum class TeamTaskStatus { Open, InProgress, InReview, Done, Rejected };

// "lead", "worker", "reviewer".
std::string_view to_text(TeamRole role);
// "open", "in_progress", "in_review", "done", "rejected".
std::string_view to_text(TeamTaskStatus status);
// The exact text forms above, nothing else (no case folding, no trimming).
std::optional<TeamRole> role_from_text(std::string_view text);
std::optional<TeamTaskStatus> status_from_text(std::string_view text);

struct TeamTask {
  std::string id;  // "task-{n}" with the board's counter at posting
  std::string description;
  std::string posted_by;
  std::optional<std::string> assigned_to;
  TeamTaskStatus status = TeamTaskStatus::Open;
  std::optional<std::string> result;  // set by complete, cleared by reject
  std::int64_t created_at = 0;        // Unix seconds
  std::int64_t updated_at = 0;

  bool operator==(const TeamTask&) const = default;
};

}  // namespace qavo::team
