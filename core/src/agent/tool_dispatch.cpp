// Running one admitted tool call: through the session's lane queue or
// directly through the tool executor under the tool time limit.
//
// A queued call runs locally as well only when the queue never started it.
// Once it started, the queue's answer stands even when it is a failure: a
// host may have refused the call on purpose, and a write that ran must not
// be applied a second time.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "agent/loop.hpp"
#include "agent/tool_command.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent {
namespace {

// The reply's "exit_code": 0 when absent; a 32-bit integer as it is.
// Anything else (a text, a fraction, null, an integer beyond 32 bits) says
// nothing trustworthy, and reading it as success could hide a failure.
std::int32_t reply_exit_code(const std::string& tool_name, const json::Value& reply) {
  const auto it = reply.find("exit_code");
  if (it == reply.end()) return 0;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= lo && v <= hi) return static_cast<std::int32_t>(v);
  }
  trace::warn("Queue result for tool '{}' has an exit_code that is not a 32-bit integer ({}); taking it as 1",
              tool_name, it->type_name());
  return 1;
}

// A reply object made into the call's result: "output" must be a text;
// "metadata" is carried unless absent or null.
Expected<tools::ToolResult> result_of_reply(const std::string& tool_name, const json::Value& reply) {
  const auto output = reply.is_object() ? reply.find("output") : reply.end();
  if (output == reply.end() || !output->is_string())
    return std::unexpected(
        Error(fmt::format("Queue result missing 'output' field for tool '{}'", tool_name)));
  tools::ToolResult result;
  result.name = tool_name;
  result.output = output->get<std::string>();
  result.exit_code = reply_exit_code(tool_name, reply);
  if (const auto metadata = reply.find("metadata"); metadata != reply.end() && !metadata->is_null())
    result.metadata = *metadata;
  return result;
}

// The queue route. Nothing when the command never started, so that the
// caller runs it directly; else its result or its error. The references are
// the dispatch's own arguments, alive while it awaits this.
rt::Task<std::optional<Expected<tools::ToolResult>>> run_queued(const AgentLoop& loop,
                                                                const std::string& tool_name,
                                                                const json::Value& args,
                                                                const tools::ToolContext& ctx) {
  auto command =
      std::make_unique<ToolCommand>(tool_name, args, loop.tool_executor, ctx, loop.config.skill_registry);
  const auto began = command->started();
  // However this wait ends (a cancelled run included), the queue may drop
  // the command: nobody reads its answer after this.
  struct Withdraw {
    rt::CancellationToken token;
    ~Withdraw() { token.cancel(); }
  } const withdraw{command->withdrawal_token};
  auto reply = co_await loop.lane_queue->submit_by_tool(tool_name, std::move(command));
  auto outcome = co_await reply.recv();
  const bool started = began->load(std::memory_order_acquire);

  if (!outcome) {
    if (!started) {
      trace::warn("Queue channel closed for tool '{}', falling back to direct", tool_name);
      co_return std::nullopt;
    }
    trace::warn("Queue channel closed for tool '{}' after its command started; not run again", tool_name);
    co_return std::unexpected(
        Error(fmt::format("Queue channel closed for tool '{}' after its command started", tool_name)));
  }
  if (*outcome) co_return result_of_reply(tool_name, **outcome);

  const session_lane_queue::CommandFailure& failure = outcome->error();
  if (!failure.started && !started) {
    trace::warn("Queue execution failed for tool '{}', falling back to direct: {}", tool_name,
                failure.message);
    co_return std::nullopt;
  }
  trace::warn("Queue execution failed for tool '{}', not run again: {}", tool_name, failure.message);
  co_return std::unexpected(Error(failure.message));
}

// The queue route, then the direct one when the queue never started the
// call. The references are the dispatch's own arguments.
rt::Task<Expected<tools::ToolResult>> dispatch_queued(const AgentLoop& loop, const std::string& tool_name,
                                                      const json::Value& args,
                                                      const tools::ToolContext& ctx) {
  auto queued = co_await run_queued(loop, tool_name, args, ctx);
  if (queued) co_return std::move(*queued);
  co_return co_await loop.execute_tool_timed(tool_name, args, ctx);
}

// The whole route of one call, queue first when there is one; without one,
// the direct call itself, in no frame of its own.
rt::Task<Expected<tools::ToolResult>> dispatch(const AgentLoop& loop, const std::string& tool_name,
                                               const json::Value& args, const tools::ToolContext& ctx) {
  if (loop.lane_queue) return dispatch_queued(loop, tool_name, args, ctx);
  return loop.execute_tool_timed(tool_name, args, ctx);
}

}  // namespace

rt::Task<Expected<tools::ToolResult>> AgentLoop::execute_tool_queued_or_direct(
    const std::string& tool_name, const json::Value& args, const tools::ToolContext& ctx,
    std::optional<rt::CancellationToken> cancel) const {
  if (!cancel) co_return co_await dispatch(*this, tool_name, args, ctx);
  // A cancelled wait for the queue leaves the command there; a direct call
  // is cancelled where it waits and ends its work (a shell's process group
  // is killed and reaped) before this returns.
  auto outcome = co_await rt::with_cancel(*cancel, dispatch(*this, tool_name, args, ctx));
  // A tool that ends its work on cancellation may report that as an error
  // of its own; a result it still completed stands.
  if (!outcome || (!*outcome && cancel->is_cancelled()))
    co_return std::unexpected(Error(fmt::format("Tool '{}' cancelled", tool_name)));
  co_return std::move(*outcome);
}

rt::Task<Expected<tools::ToolResult>> AgentLoop::execute_tool_timed(const std::string& tool_name,
                                                                    const json::Value& args,
                                                                    const tools::ToolContext& ctx) const {
  // A limit the clock cannot reach is no limit.
  constexpr auto kUnreachableMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::duration::max()).count() / 2);
  if (!config.tool_timeout_ms || *config.tool_timeout_ms >= kUnreachableMs)
    co_return co_await tool_executor->execute_with_context(tool_name, args, ctx);
  const std::uint64_t limit_ms = *config.tool_timeout_ms;
  const auto deadline = rt::Clock::now() + std::chrono::milliseconds(limit_ms);
  // The call is cancelled at the limit and awaited to its end, so what it
  // started is gone before the time-out is reported. A tool that ends its
  // work on cancellation may give that as an error of its own (a shell does);
  // past the deadline that is the time-out. A result it completed stands.
  auto outcome = co_await rt::timeout(std::chrono::milliseconds(limit_ms),
                                      tool_executor->execute_with_context(tool_name, args, ctx));
  if (!outcome || (!*outcome && rt::Clock::now() >= deadline))
    co_return std::unexpected(Error(fmt::format("Tool '{}' timed out after {}ms", tool_name, limit_ms)));
  co_return std::move(*outcome);
}

}  // namespace qavo::agent
