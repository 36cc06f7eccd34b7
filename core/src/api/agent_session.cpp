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

namespace {

// What one run starts from: a prompt on a history (send, stream), or a
// ready message list that ends with the user's turn (the attachment
// variants, which run without the session id).
struct RunInput {
  std::vector<llm::Message> messages;
  std::optional<std::string> prompt;  // absent: the messages end with the prompt
  std::optional<std::string> session_id;
};

rt::Task<Expected<agent::AgentResult>> run_input(std::shared_ptr<const agent::AgentLoop> loop, RunInput in,
                                                 std::optional<agent::EventSender> events,
                                                 rt::CancellationToken token) {
  if (in.prompt) {
    co_return co_await loop->execute_with_session(std::move(in.messages), std::move(*in.prompt),
                                                  std::move(in.session_id), std::move(events), token);
  }
  co_return co_await loop->execute_from_messages(std::move(in.messages), std::move(in.session_id),
                                                 std::move(events), token);
}

// A run to its result; a successful run on the session's own history
// replaces it and auto-saves. The caller keeps `session` alive.
rt::Task<Result<agent::AgentResult>> run_to_result(AgentSession& session, RunInput in,
                                                   bool continues_session) {
  if (session.init_warning) trace::warn("Session init warning: {}", *session.init_warning);
  auto loop = std::make_shared<const agent::AgentLoop>(session.build_agent_loop());
  // A token of this run's own, registered only while the run runs.
  rt::CancellationToken token;
  std::optional<Expected<agent::AgentResult>> outcome;
  {
    RunTokens::Registration registered(session.active_runs, token);
    // The aggregate argument is moved into a named task first: g++ 12 frees
    // an aggregate that lives across a co_await of the same expression twice.
    auto run = run_input(std::move(loop), std::move(in), std::nullopt, token);
    outcome = co_await std::move(run);
  }
  if (!*outcome) co_return std::unexpected(CodeError(std::move(outcome->error())));

  if (continues_session) {
    session.replace_history((*outcome)->messages);
    if (session.auto_save) {
      auto saved = co_await session.save();
      if (!saved) {
        trace::warn("Auto-save failed for session {}: {}", session.session_id, saved.error().to_string());
      }
    }
  }
  co_return std::move(**outcome);
}

// The task of one stream. `registered` keeps the run's token reachable by
// cancel until the run is over; the session is held for the same time.
rt::Task<void> run_streamed(std::shared_ptr<AgentSession> session,
                            std::shared_ptr<const agent::AgentLoop> loop,
                            std::shared_ptr<RunTokens::Registration> registered, RunInput in,
                            agent::EventSender events, rt::CancellationToken token) {
  // The outcome has reached the caller as events; the value adds nothing.
  auto run = run_input(std::move(loop), std::move(in), std::move(events), token);
  auto outcome = co_await std::move(run);
  (void)outcome;
  registered.reset();
  session.reset();
}

StreamHandle start_stream(std::shared_ptr<AgentSession> session, RunInput in) {
  auto loop = std::make_shared<const agent::AgentLoop>(session->build_agent_loop());
  auto [tx, rx] = rt::channel<protocol::AgentEvent>(256);
  // Registered before the task starts, so a cancel right after this returns reaches the run.
  rt::CancellationToken token;
  auto registered = std::make_shared<RunTokens::Registration>(session->active_runs, token);
  auto done = rt::spawn(run_streamed(std::move(session), std::move(loop), std::move(registered),
                                     std::move(in), std::move(tx), token));
  return StreamHandle{std::move(rx), std::move(done)};
}

std::vector<llm::Message> with_attachments(std::vector<llm::Message> messages, std::string prompt,
                                           const std::vector<llm::Attachment>& attachments) {
  messages.push_back(llm::Message::user_with_attachments(std::move(prompt), attachments));
  return messages;
}

}  // namespace

rt::Task<Result<agent::AgentResult>> AgentSession::send(std::string prompt,
                                                        std::optional<std::vector<llm::Message>> history) {
  const bool continues_session = !history;
  RunInput in{history ? std::move(*history) : history_snapshot(), std::move(prompt), session_id};
  auto run = run_to_result(*this, std::move(in), continues_session);
  co_return co_await std::move(run);
}

rt::Task<Result<agent::AgentResult>> AgentSession::send_with_attachments(
    std::string prompt, std::vector<llm::Attachment> attachments,
    std::optional<std::vector<llm::Message>> history) {
  const bool continues_session = !history;
  RunInput in{
      with_attachments(history ? std::move(*history) : history_snapshot(), std::move(prompt), attachments),
      std::nullopt, std::nullopt};
  auto run = run_to_result(*this, std::move(in), continues_session);
  co_return co_await std::move(run);
}

StreamHandle AgentSession::stream(std::string prompt, std::optional<std::vector<llm::Message>> history) {
  RunInput in{history ? std::move(*history) : history_snapshot(), std::move(prompt), session_id};
  return start_stream(shared_from_this(), std::move(in));
}

StreamHandle AgentSession::stream_with_attachments(std::string prompt,
                                                   std::vector<llm::Attachment> attachments,
                                                   std::optional<std::vector<llm::Message>> history) {
  RunInput in{
      with_attachments(history ? std::move(*history) : history_snapshot(), std::move(prompt), attachments),
      std::nullopt, std::nullopt};
  return start_stream(shared_from_this(), std::move(in));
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
  auto saving = session_store->save(std::move(record));  // named: see run_to_result
  auto stored = co_await std::move(saving);
  if (!stored) co_return std::unexpected(CodeError(std::move(stored.error())));
  trace::debug("Session {} saved", session_id);
  co_return Result<void>{};
}

}  // namespace qavo::api
