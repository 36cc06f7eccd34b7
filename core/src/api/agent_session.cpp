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

namespace {

// The run of one stream. `registered` keeps the run's token reachable by
// cancel until the run is over; the session is held for the same time.
rt::Task<void> run_streamed(std::shared_ptr<AgentSession> session,
                            std::shared_ptr<const agent::AgentLoop> loop,
                            std::shared_ptr<RunTokens::Registration> registered,
                            std::vector<llm::Message> history, std::string prompt, agent::EventSender events,
                            rt::CancellationToken token) {
  std::optional<std::string> id = session->session_id;
  std::optional<agent::EventSender> tx = std::move(events);
  // The outcome has reached the caller as events; the value adds nothing.
  auto outcome = co_await loop->execute_with_session(std::move(history), std::move(prompt), std::move(id),
                                                     std::move(tx), token);
  (void)outcome;
  registered.reset();
}

}  // namespace

StreamHandle AgentSession::stream(std::string prompt, std::optional<std::vector<llm::Message>> history) {
  auto loop = std::make_shared<const agent::AgentLoop>(build_agent_loop());
  std::vector<llm::Message> run_history = history ? std::move(*history) : history_snapshot();
  auto [tx, rx] = rt::channel<protocol::AgentEvent>(256);
  // Registered before the task starts, so a cancel right after this returns reaches the run.
  rt::CancellationToken token;
  auto registered = std::make_shared<RunTokens::Registration>(active_runs, token);
  auto done = rt::spawn(run_streamed(shared_from_this(), std::move(loop), std::move(registered),
                                     std::move(run_history), std::move(prompt), std::move(tx), token));
  return StreamHandle{std::move(rx), std::move(done)};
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
