#include "api/agent_session.hpp"

#include "platform/ids/clock.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"

namespace qavo::api {

agent::AgentLoop AgentSession::build_agent_loop() const {
  agent::AgentConfig run = config;
  // The session's own hook engine joins here; until then only a host's executor fires.
  run.hook_engine = hook_executor;
  run.tools = tool_executor->registry()->definitions();
  return agent::AgentLoop(llm_client, tool_executor, tool_context, std::move(run), lane_queue);
}

rt::Task<Result<agent::AgentResult>> AgentSession::send(std::string prompt,
                                                        std::optional<std::vector<llm::Message>> history) {
  if (init_warning) trace::warn("Session init warning: {}", *init_warning);
  const agent::AgentLoop loop = build_agent_loop();
  const bool continues_session = !history;
  std::vector<llm::Message> run_history = history ? std::move(*history) : history_snapshot();

  // A token of this run's own, registered only while the run runs.
  rt::CancellationToken token;
  std::optional<std::string> id = session_id;
  std::optional<Expected<agent::AgentResult>> outcome;
  {
    RunTokens::Registration registered(active_runs, token);
    outcome = co_await loop.execute_with_session(std::move(run_history), std::move(prompt), std::move(id),
                                                 std::nullopt, token);
  }
  if (!*outcome) co_return std::unexpected(CodeError(std::move(outcome->error())));

  if (continues_session) {
    replace_history((*outcome)->messages);
    if (auto_save) {
      auto saved = co_await save();
      if (!saved) trace::warn("Auto-save failed for session {}: {}", session_id, saved.error().to_string());
    }
  }
  co_return std::move(**outcome);
}

bool AgentSession::cancel() { return active_runs.cancel_all(); }

rt::Task<Result<void>> AgentSession::save() const {
  if (!session_store) {
    trace::warn("Session {} has no session store — nothing saved", session_id);
    co_return Result<void>{};
  }
  const auto now = static_cast<std::int64_t>(ids::unix_seconds());
  session::SessionData record{.id = session_id,
                              .workspace = text::to_utf8_lossy(workspace.native()),
                              .messages = history_snapshot(),
                              .created_at = now,
                              .updated_at = now};
  // The record is rebuilt on every save; what the session does not own,
  // such as when it was first saved, is carried over from the stored one.
  auto earlier = co_await session_store->load(session_id);
  if (earlier && *earlier) record.created_at = (*earlier)->created_at;
  auto stored = co_await session_store->save(std::move(record));
  if (!stored) co_return std::unexpected(CodeError(std::move(stored.error())));
  trace::debug("Session {} saved", session_id);
  co_return Result<void>{};
}

}  // namespace qavo::api
