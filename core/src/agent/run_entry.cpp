// The run entry: the doors through which runs reach the turn loop. The
// session-level door logs the run, chooses its path and fires the observing
// hook of its outcome; the others hand over to the loop more plainly.
#include <chrono>
#include <string_view>
#include <utility>

#include "agent/loop.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent {
namespace {

// The three log messages of one door.
struct EntryLog {
  std::string_view started;
  std::string_view completed;
  std::string_view failed;
};

constexpr EntryLog kExecuteLog{"qavo.agent.execute started", "qavo.agent.execute completed",
                               "qavo.agent.execute failed"};
constexpr EntryLog kFromMessagesLog{"qavo.agent.execute_from_messages started",
                                    "qavo.agent.execute_from_messages completed",
                                    "qavo.agent.execute_from_messages failed"};

void log_start(const EntryLog& log, const std::optional<std::string>& session_id, std::uint64_t max_turns) {
  const std::string_view id = session_id ? std::string_view(*session_id) : std::string_view("none");
  trace::info(log.started, {{"qavo.session.id", id}, {"qavo.agent.max_turns", max_turns}});
}

void log_outcome(const EntryLog& log, const Expected<AgentResult>& outcome) {
  if (outcome) {
    trace::info(log.completed, {{"qavo.agent.tool_calls_count", outcome->tool_calls_count},
                                {"qavo.llm.total_tokens", outcome->usage.total_tokens}});
  } else {
    trace::warn(log.failed, {{"error", outcome.error().message()}});
  }
}

// The path of a session run. The planned run (planning_enabled) joins here
// with planning, given only the history, the prompt and the events; until
// then every run takes the plain path.
rt::Task<Expected<AgentResult>> run_path(const AgentLoop& loop, std::vector<llm::Message> history,
                                         std::string prompt, std::optional<std::string> session_id,
                                         std::optional<EventSender> events, rt::CancellationToken cancel) {
  co_return co_await loop.execute_loop(std::move(history), std::move(prompt), std::move(session_id),
                                       std::move(events), std::move(cancel));
}

std::uint64_t elapsed_ms(rt::Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - since).count());
}

}  // namespace

rt::Task<Expected<AgentResult>> AgentLoop::execute_with_session(
    std::vector<llm::Message> history, std::string prompt, std::optional<std::string> session_id,
    std::optional<EventSender> events, std::optional<rt::CancellationToken> cancel) const {
  const auto entered = rt::Clock::now();
  // Without the caller's token the run gets one that nobody else holds.
  rt::CancellationToken token = cancel ? std::move(*cancel) : rt::CancellationToken();
  log_start(kExecuteLog, session_id, config.max_tool_rounds);

  auto outcome = co_await run_path(*this, std::move(history), std::move(prompt), session_id,
                                   std::move(events), std::move(token));
  log_outcome(kExecuteLog, outcome);

  std::string session = session_id.value_or(std::string());
  if (outcome) {
    fire_post_response(std::move(session), outcome->text, outcome->tool_calls_count, outcome->usage,
                       elapsed_ms(entered));
  } else {
    fire_on_error(std::move(session), hooks::ErrorType::Other, outcome.error().message(),
                  json::Value{{"phase", "execute"}});
  }
  co_return outcome;
}

rt::Task<Expected<AgentResult>> AgentLoop::execute(std::vector<llm::Message> history, std::string prompt,
                                                   std::optional<EventSender> events) const {
  co_return co_await execute_with_session(std::move(history), std::move(prompt), std::nullopt,
                                          std::move(events), std::nullopt);
}

rt::Task<Expected<AgentResult>> AgentLoop::execute_loop(std::vector<llm::Message> history, std::string prompt,
                                                        std::optional<std::string> session_id,
                                                        std::optional<EventSender> events,
                                                        rt::CancellationToken cancel) const {
  RunRequest request{std::move(history), prompt,           prompt, std::move(session_id),
                     std::move(events),  std::move(cancel)};
  co_return co_await execute_loop_inner(std::move(request));
}

rt::Task<Expected<AgentResult>> AgentLoop::execute_from_messages(
    std::vector<llm::Message> messages, std::optional<std::string> session_id,
    std::optional<EventSender> events, std::optional<rt::CancellationToken> cancel) const {
  log_start(kFromMessagesLog, session_id, config.max_tool_rounds);
  std::string prompt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") {
      prompt = it->text();
      break;
    }
  }
  RunRequest request{std::move(messages),   std::string(),     std::move(prompt),
                     std::move(session_id), std::move(events), cancel.value_or(rt::CancellationToken())};
  auto outcome = co_await execute_loop_inner(std::move(request));
  log_outcome(kFromMessagesLog, outcome);
  co_return outcome;
}

}  // namespace qavo::agent
