#pragma once
// Running the shell tools against a temporary workspace: one call to its
// end, a call started as a task of its own, and the live output it streams.
// The bodies are in shell_test_support.cpp.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "cpp/core/tools/temp_workspace.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"
#include "tools/tool.hpp"

namespace qavo::tools::testing {

using namespace std::chrono_literals;

// Bound on every wait of these tests; reached only when something is broken.
inline constexpr auto kBound = 20s;

// The result of one call, run to its end.
Expected<ToolOutput> run_call(const Tool& tool, const json::Value& args, const ToolContext& ctx);

// The next piece of streamed output; nullopt when the channel closed or
// nothing came within the bound.
rt::Task<std::optional<std::string>> next_delta(const rt::Receiver<ToolStreamEvent>& rx);

// A tool call running as a task, with the receiving end of its live output.
struct StreamedCall {
  rt::JoinHandle<Expected<ToolOutput>> handle;
  rt::Receiver<ToolStreamEvent> output;
};

// Starts `tool` on `args` in `ctx` with a fresh output channel of `capacity`
// events as its stream_tx; the call holds the only sender, so the channel
// closes when the call has ended.
StreamedCall start_streamed(std::shared_ptr<const Tool> tool, json::Value args, ToolContext ctx,
                            std::size_t capacity = 64);

}  // namespace qavo::tools::testing
