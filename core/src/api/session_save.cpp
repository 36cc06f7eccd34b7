// The session's save: its record rebuilt from what the session holds now,
// with what only the stored record knows carried over.
#include <cstdint>
#include <utility>

#include "api/agent_session.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/ids/clock.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "store/session_store.hpp"

namespace qavo::api {
namespace {

// The permission policy a record keeps, so that a resumed session runs
// under it; a checker of another kind cannot be written down.
std::optional<permissions::PermissionPolicy> stored_policy(
    const std::shared_ptr<permissions::PermissionChecker>& checker) {
  if (const auto* policy = dynamic_cast<const permissions::PermissionPolicy*>(checker.get())) return *policy;
  return std::nullopt;
}

}  // namespace

rt::Task<Result<void>> AgentSession::save() const {
  if (!session_store) {
    trace::warn("Session {} has no session store — nothing saved", session_id);
    co_return Result<void>{};
  }
  const auto now = static_cast<std::int64_t>(ids::unix_seconds());
  UsageTotals spent = runs_.usage()->totals();
  // Every other field keeps the constant a save writes (the records' defaults).
  store::SessionData record{.id = session_id,
                            .config = {.workspace = text::to_utf8_lossy(workspace.native()),
                                       .system_prompt = SystemPromptSlots::build(config.prompt_slots),
                                       .permission_policy = stored_policy(config.permission_checker),
                                       .planning_enabled = config.planning_enabled,
                                       .goal_tracking = config.goal_tracking},
                            .messages = history_.snapshot(),
                            .total_usage = spent.usage,
                            .total_cost = spent.cost,
                            .cost_records = std::move(spent.records),
                            .tool_names = store::SessionData::tool_names_from_definitions(config.tools),
                            .created_at = now,
                            .updated_at = now};
  // The record is rebuilt on every save; what the session does not own,
  // such as when it was first saved and the tasks tracked in it, is carried
  // over from the stored one.
  auto earlier = co_await session_store->load(session_id);
  if (earlier && *earlier) {
    record.created_at = (*earlier)->created_at;
    record.tasks = std::move((*earlier)->tasks);
  } else if (!earlier) {
    // A stored record that cannot be read (damaged, or written by another
    // version) is kept beside the new one rather than replaced by it.
    auto setting_aside =
        session_store->set_aside(session_id);  // named: see run_to_result in agent_session.cpp
    auto aside = co_await std::move(setting_aside);
    if (!aside) co_return std::unexpected(CodeError(std::move(aside.error())));
    if (*aside) {
      trace::warn("Session {}: the stored record could not be read ({}); kept as {}", session_id,
                  earlier.error().to_string(), **aside);
    }
  }
  auto saving = session_store->save(std::move(record));  // named: see run_to_result in agent_session.cpp
  auto stored = co_await std::move(saving);
  if (!stored) co_return std::unexpected(CodeError(std::move(stored.error())));
  trace::debug("Session {} saved", session_id);
  co_return Result<void>{};
}

}  // namespace qavo::api
