#include "shell_test_support.hpp"

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::tools::testing {

namespace {
// A call that owns its tool, arguments and context, so it can run as a task.
rt::Task<Expected<ToolOutput>> execute_owned(std::shared_ptr<const Tool> tool, json::Value args,
                                             ToolContext ctx) {
  co_return co_await tool->execute(args, ctx);
}
}  // namespace

Expected<ToolOutput> run_call(const Tool& tool, const json::Value& args, const ToolContext& ctx) {
  return rt::block_on(tool.execute(args, ctx));
}

rt::Task<std::optional<std::string>> next_delta(const rt::Receiver<ToolStreamEvent>& rx) {
  auto event = co_await rt::timeout(kBound, rx.recv());
  if (!event || !*event) co_return std::nullopt;
  co_return std::get<ToolStreamEvent::OutputDelta>((**event).kind).text;
}

StreamedCall start_streamed(std::shared_ptr<const Tool> tool, json::Value args, ToolContext ctx,
                            std::size_t capacity) {
  auto [tx, rx] = rt::channel<ToolStreamEvent>(capacity);
  ctx.stream_tx = std::move(tx);
  auto task = execute_owned(std::move(tool), std::move(args), std::move(ctx));
  return {rt::spawn(std::move(task)), std::move(rx)};
}

}  // namespace qavo::tools::testing
