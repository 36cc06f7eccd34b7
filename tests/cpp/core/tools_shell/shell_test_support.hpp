#pragma once
// Running the shell tools against a temporary workspace: one call to its
// end, a call started as a task of its own, and the live output it streams.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cpp/core/tools/temp_workspace.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "tools/tool.hpp"

namespace qavo::tools::testing {

using namespace std::chrono_literals;

// Bound on every wait of these tests; reached only when something is broken.
inline constexpr auto kBound = 20s;

// A call that owns its tool, arguments and context, so it can run as a task.
inline rt::Task<Expected<ToolOutput>> execute_owned(std::shared_ptr<const Tool> tool, json::Value args,
                                                    ToolContext ctx) {
  co_return co_await tool->execute(args, ctx);
}

// The result of one call, run to its end.
inline Expected<ToolOutput> run_call(const Tool& tool, const json::Value& args, const ToolContext& ctx) {
  return rt::block_on(tool.execute(args, ctx));
}

// The next piece of streamed output; nullopt when the channel closed or
// nothing came within the bound.
inline rt::Task<std::optional<std::string>> next_delta(const rt::Receiver<ToolStreamEvent>& rx) {
  auto event = co_await rt::timeout(kBound, rx.recv());
  if (!event || !*event) co_return std::nullopt;
  co_return std::get<ToolStreamEvent::OutputDelta>((**event).kind).text;
}

// A tool call running as a task, with the receiving end of its live output.
struct StreamedCall {
  rt::JoinHandle<Expected<ToolOutput>> handle;
  rt::Receiver<ToolStreamEvent> output;
};

// Starts `tool` on `args` in `ctx` with a fresh output channel of `capacity`
// events as its stream_tx; the call holds the only sender, so the channel
// closes when the call has ended.
inline StreamedCall start_streamed(std::shared_ptr<const Tool> tool, json::Value args, ToolContext ctx,
                                   std::size_t capacity = 64) {
  auto [tx, rx] = rt::channel<ToolStreamEvent>(capacity);
  ctx.stream_tx = std::move(tx);
  auto task = execute_owned(std::move(tool), std::move(args), std::move(ctx));
  return {rt::spawn(std::move(task)), std::move(rx)};
}

}  // namespace qavo::tools::testing
