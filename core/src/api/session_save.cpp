// The session's save: its record rebuilt from what the session holds now,
// with what only the stored record knows carried over.
#include <cstdint>
#include <utility>

#include "api/agent_session.hpp"
#include "platform/ids/clock.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"

namespace qavo::api {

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
                                       .planning_enabled = config.planning_enabled,
                                       .goal_tracking = config.goal_tracking},
                            .messages = history_snapshot(),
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
  }
  auto saving = session_store->save(std::move(record));  // named: see run_to_result
  auto stored = co_await std::move(saving);
  if (!stored) co_return std::unexpected(CodeError(std::move(stored.error())));
  trace::debug("Session {} saved", session_id);
  co_return Result<void>{};
}

}  // namespace qavo::api
