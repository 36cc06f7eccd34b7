// The frame of every turn around its model call: the turn counted and
// announced, the generation hooks, the attempts with their retries and the
// circuit breaker, and the accepted reply accounted and appended.

#include <chrono>
#include <utility>

#include "agent/run_state.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"
#include "telemetry/llm_telemetry.hpp"

namespace qavo::agent::detail {
namespace {

// An error as the give-up message shows it: the whole chain, less the
// attempt's own "LLM call failed" wrapper, so the provider's words remain
// and are not doubled.
std::string failure_detail(const Error& e) {
  const auto& chain = e.chain();
  std::size_t first = (chain.size() > 1 && chain.front() == "LLM call failed") ? 1 : 0;
  std::string out;
  for (std::size_t i = first; i < chain.size(); ++i) {
    if (!out.empty()) out += ": ";
    out += chain[i];
  }
  return out;
}

// A block refuses the model call and ends the run, as a pre-prompt block
// does: a supervisor is asked this as a pre-prompt request. Any other answer
// changes nothing.
rt::Task<Expected<void>> fire_generate_start(RunState& st) {
  if (!st.config.hook_engine) co_return Expected<void>();
  if (st.loop.hooks_idle()) {
    if (st.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
    co_return Expected<void>();
  }
  std::vector<std::string> names;
  // The settings' list as given, or the followed source's list of the moment.
  std::shared_ptr<const ToolSource::List> followed;
  if (st.config.tool_source) followed = st.config.tool_source->current();
  for (const auto& d : followed ? *followed : st.config.tools.list()) names.push_back(d.name);
  hooks::GenerateStartEvent payload{
      st.session_text(), st.effective_prompt, st.system_prompt.value_or(std::string()), "", "",
      std::move(names)};
  hooks::HookEvent event{std::move(payload)};
  auto fired = co_await st.fire_awaited(std::move(event));
  if (!fired) co_return std::unexpected(cancelled_error());
  if (const auto* block = fired->get<hooks::HookResult::Block>()) {
    Error err = co_await st.fail("Model call blocked by generate-start hook: " + block->reason);
    co_return std::unexpected(std::move(err));
  }
  co_return Expected<void>();
}

rt::Task<void> fire_generate_end(RunState& st, const llm::LlmResponse& reply, std::uint64_t duration_ms) {
  if (!st.config.hook_engine || st.loop.hooks_idle()) co_return;
  std::vector<hooks::ToolCallInfo> calls;
  for (auto& call : reply.tool_calls()) calls.push_back({std::move(call.name), std::move(call.args)});
  hooks::GenerateEndEvent payload{st.session_text(), st.effective_prompt,     reply.text(),
                                  std::move(calls),  hook_usage(reply.usage), duration_ms};
  hooks::HookEvent event{std::move(payload)};
  event.parent_session_id = st.config.parent_session_id;
  auto engine = st.config.hook_engine;
  co_await engine->fire(event);
}

// The pause before the next attempt; a cancellation cuts it short, and the
// next attempt then ends at once.
rt::Task<void> pause_before_retry(RunState& st, std::uint32_t attempt) {
  const auto pause = st.loop.timings.retry_pause_unit * attempt;
  (void)co_await rt::with_cancel(st.cancel, rt::sleep(pause));
}

rt::Task<Error> give_up(RunState& st, const Error& e, std::uint32_t attempt) {
  const std::string message =
      attempt == 1 ? "LLM call failed: " + failure_detail(e)
                   : fmt::format("LLM circuit breaker triggered: failed after {} attempt(s): {}", attempt,
                                 failure_detail(e));
  trace::error(message, {{"turn", st.turn}, {"attempt", attempt}});
  json::Value context = {{"turn", st.turn}, {"attempt", attempt}};
  st.loop.fire_on_error(st.session_text(), hooks::ErrorType::LlmFailure, message, std::move(context));
  co_return co_await st.fail(message);
}

// Usage, logs, hook, telemetry, history, turn_end. The reply is the
// caller's, borrowed and moved from: a reply is large, and this saves two
// moves of it per turn.
rt::Task<TurnReply> accept_reply(RunState& st, llm::LlmResponse& reply, ids::MonoTime started) {
  st.usage.prompt_tokens += reply.usage.prompt_tokens;
  st.usage.completion_tokens += reply.usage.completion_tokens;
  st.usage.total_tokens += reply.usage.total_tokens;
  const std::uint64_t duration_ms = ids::whole_millis(std::chrono::steady_clock::now() - started);
  const std::string stop_reason = reply.stop_reason.value_or("unknown");
  trace::info("LLM completion finished", {{"turn", st.turn},
                                          {"streaming", st.events.has_value()},
                                          {"prompt_tokens", reply.usage.prompt_tokens},
                                          {"completion_tokens", reply.usage.completion_tokens},
                                          {"total_tokens", reply.usage.total_tokens},
                                          {"stop_reason", stop_reason},
                                          {"duration_ms", duration_ms}});
  co_await fire_generate_end(st, reply, duration_ms);
  std::optional<std::string_view> reason;
  if (reply.stop_reason) reason = *reply.stop_reason;
  telemetry::record_llm_usage(reply.usage.prompt_tokens, reply.usage.completion_tokens,
                              reply.usage.total_tokens, reason);
  trace::info("Turn token usage", {{"turn", st.turn}, {"qavo.llm.total_tokens", reply.usage.total_tokens}});

  // A refusal may come without a word. It is still the run's answer, and an
  // assistant turn with no content is refused by the providers when sent back.
  if (reply.is_refusal() && reply.text().empty()) {
    reply.message.content.emplace_back(llm::ContentBlock::Text{
        fmt::format("The model declined to answer (stop reason: {}).", *reply.stop_reason)});
  }
  st.history.push_back(reply.message);
  TurnReply out{std::move(reply), {}};
  out.tool_calls = out.response.tool_calls();
  AgentEvent end{AgentEvent::TurnEnd{st.turn, out.response.usage}};
  co_await st.emit(std::move(end));
  co_return out;
}

}  // namespace

rt::Task<Expected<TurnReply>> run_turn_frame(RunState& st) {
  st.turn += 1;
  if (st.turn > st.config.max_tool_rounds) {
    Error err = co_await st.fail(fmt::format("Max tool rounds ({}) exceeded", st.config.max_tool_rounds));
    co_return std::unexpected(std::move(err));
  }
  AgentEvent start{AgentEvent::TurnStart{st.turn}};
  co_await st.emit(std::move(start));
  trace::info("Agent turn started", {{"turn", st.turn}, {"max_turns", st.config.max_tool_rounds}});
  trace::info("LLM completion started", {{"qavo.llm.streaming", st.events.has_value()}});
  if (auto admitted = co_await fire_generate_start(st); !admitted)
    co_return std::unexpected(std::move(admitted.error()));

  const ids::MonoTime started = std::chrono::steady_clock::now();
  const std::uint32_t threshold = std::max<std::uint32_t>(st.config.circuit_breaker_threshold, 1);
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto reply = co_await call_llm(st);
    if (reply) co_return co_await accept_reply(st, *reply, started);

    Error e = std::move(reply.error());
    if (st.cancel.is_cancelled()) co_return std::unexpected(std::move(e));
    // A streamed turn gets one retry at most: the first failure may be a
    // stream that broke off, the second is taken as the provider's answer.
    // A final failure (the request refused as such, or its retries spent
    // below) is not sent again.
    const bool gives_up =
        attempt >= threshold || (st.events && attempt != 1) || e.retry() == Error::Retry::final;
    if (gives_up) {
      Error err = co_await give_up(st, e, attempt);
      co_return std::unexpected(std::move(err));
    }
    trace::warn(
        "LLM call failed, will retry",
        {{"turn", st.turn}, {"attempt", attempt}, {"threshold", threshold}, {"error", failure_detail(e)}});
    co_await pause_before_retry(st, attempt);
  }
}

}  // namespace qavo::agent::detail
