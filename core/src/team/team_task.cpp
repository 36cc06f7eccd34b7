/*
 * Maps team roles and task statuses to their text forms and back. Both directions scan one table
 * per enum, so the spelling that is written is also the only one accepted.
 */
#include "team/team_task.hpp"

#include <array>
#include <utility>

namespace qavo::team {
namespace {

constexpr std::array<std::pair<TeamRole, std::string_view>, 3> kRoles{{
    {TeamRole::Lead, "lead"},
    {TeamRole::Worker, "worker"},
    {TeamRole::Reviewer, "reviewer"},
}};

constexpr std::array<std::pair<TeamTaskStatus, std::string_view>, 5> kStatuses{{
    {TeamTaskStatus::Open, "open"},
    {TeamTaskStatus::InProgress, "in_progress"},
    {TeamTaskStatus::InReview, "in_review"},
    {TeamTaskStatus::Done, "done"},
    {TeamTaskStatus::Rejected, "rejected"},
}};

// The scan compares values, so the order of the rows does not matter. A new enumerator needs a row
// in its table as well.
template <class E, std::size_t N>
std::string_view text_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [e, text] : table)
    if (e == value) return text;
  // A value without a row gives an empty view, not an error.
  return {};
}

template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [e, name] : table)
    if (name == text) return e;
  // Text is compared byte for byte: "Open" yields nullopt, "open" a status.
  return std::nullopt;
}

}  // namespace

std::string_view to_text(TeamRole role) { return text_of(kRoles, role); }
std::string_view to_text(TeamTaskStatus status) { return text_of(kStatuses, status); }
std::optional<TeamRole> role_from_text(std::string_view text) { return value_of(kRoles, text); }
std::optional<TeamTaskStatus> status_from_text(std::string_view text) { return value_of(kStatuses, text); }

}  // namespace qavo::team
