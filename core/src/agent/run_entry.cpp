// The run entry: the doors through which runs reach the turns. A prompt
// run and a message-list run differ in what they hand the turns; how a run
// is watched (logged, hooked or neither) is the caller's stated option, the
// same for both.
#include <chrono>
#include <string_view>
#include <utility>

#include "agent/loop.hpp"
#include "agent/run_state.hpp"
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

constexpr EntryLog kPromptLog{"qavo.agent.execute started", "qavo.agent.execute completed",
                              "qavo.agent.execute failed"};
constexpr EntryLog kMessagesLog{"qavo.agent.execute_from_messages started",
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
  } else if (outcome.error().message() == detail::cancelled_error().message()) {
    // The run was asked to stop: nothing went wrong.
    trace::debug(log.failed, {{"error", outcome.error().message()}});
  } else {
    trace::warn(log.failed, {{"error", outcome.error().message()}});
  }
}

std::uint64_t elapsed_ms(rt::Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - since).count());
}

// The turns' request; without the caller's token the run gets one that
// nobody else holds.
RunRequest request_of(llm::History history, std::string user_message, std::string prompt,
                      RunOptions& options) {
  return RunRequest{std::move(history),        std::move(user_message),
                    std::move(prompt),         options.session_id,
                    std::move(options.events), options.cancel.value_or(rt::CancellationToken())};
}

// An observed run: its start and outcome logged, and with Hooked the
// observing hook of its outcome fired detached on the way out.
rt::Task<Expected<AgentResult>> observed(const AgentLoop& loop, const EntryLog& log, RunObservation how,
                                         std::optional<std::string> session_id,
                                         rt::Task<Expected<AgentResult>> run) {
  const auto entered = rt::Clock::now();
  log_start(log, session_id, loop.config.max_tool_rounds);
  auto outcome = co_await std::move(run);
  log_outcome(log, outcome);
  if (how != RunObservation::Hooked) co_return outcome;

  std::string session = session_id.value_or(std::string());
  if (outcome) {
    loop.fire_post_response(std::move(session), outcome->text, outcome->tool_calls_count, outcome->usage,
                            elapsed_ms(entered));
  } else {
    loop.fire_on_error(std::move(session), hooks::ErrorType::Other, outcome.error().message(),
                       json::Value{{"phase", "execute"}});
  }
  co_return outcome;
}

// The path of an observed prompt run: planned when planning_enabled is set
// (the plan's steps take the run's cancellation with them), else the plain
// turns.
rt::Task<Expected<AgentResult>> prompt_path(const AgentLoop& loop, RunRequest request) {
  if (loop.config.planning_enabled) {
    // A planned run's steps work on the plain history.
    co_return co_await loop.execute_with_planning(std::move(request.history).take_all(),
                                                  std::move(request.prompt), std::move(request.events),
                                                  std::move(request.cancel));
  }
  co_return co_await loop.run_turns(std::move(request));
}

}  // namespace

rt::Task<Expected<AgentResult>> AgentLoop::run_prompt(llm::History history, std::string prompt,
                                                      RunOptions options) const {
  RunRequest request = request_of(std::move(history), prompt, prompt, options);
  if (options.observation == RunObservation::Quiet) co_return co_await run_turns(std::move(request));
  auto running = observed(*this, kPromptLog, options.observation, std::move(options.session_id),
                          prompt_path(*this, std::move(request)));
  co_return co_await std::move(running);
}

rt::Task<Expected<AgentResult>> AgentLoop::run_messages(llm::History messages, RunOptions options) const {
  std::string prompt;
  const llm::MessageList all = messages.view();
  for (std::size_t i = all.size(); i-- > 0;) {
    if (all[i].role == "user") {
      prompt = all[i].text();
      break;
    }
  }
  RunRequest request = request_of(std::move(messages), std::string(), std::move(prompt), options);
  if (options.observation == RunObservation::Quiet) co_return co_await run_turns(std::move(request));
  auto running = observed(*this, kMessagesLog, options.observation, std::move(options.session_id),
                          run_turns(std::move(request)));
  co_return co_await std::move(running);
}

}  // namespace qavo::agent
